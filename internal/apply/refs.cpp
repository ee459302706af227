/*
 * Finds the refs left at commits that an apply replaces, builds new tag objects for the annotated
 * tags among them, and works out the ref updates and the undo record that go with the moves.
 * FindStaleRefs sorts the refs; RewriteTags reads their tag chains, has TagWriter rebuild the
 * changed objects from the innermost outwards, and returns the updates. RecordUpdates then turns a
 * list of moves into a record tag and refs that keep the old values. The functions in detail work
 * on the raw bytes of tag objects alone. Updates are returned to the caller, not carried out here.
 */
#include "internal/apply/refs.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "internal/platform/format.h"
#include "internal/platform/log.h"

namespace chronoset::apply {

using platform::Errorf;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kTags = "refs/tags/";
constexpr std::string_view kHeads = "refs/heads/";
constexpr std::string_view kRemotes = "refs/remotes/";

// The dry run lists this many tags, then how many more would move.
constexpr std::size_t kListedTags = 10;
// The Warn line names this many references of each kind.
constexpr std::size_t kNamedRefs = 5;

// Cuts the prefix for log output, so refs/heads/main becomes main and refs/remotes/origin/main
// becomes origin/main. A name under none of the three prefixes comes back whole. The result is a
// view into name and lives no longer than it.
std::string_view shortName(std::string_view name) {
  for (const std::string_view prefix : {kTags, kHeads, kRemotes}) {
    if (name.starts_with(prefix))
      return name.substr(prefix.size());
  }
  return name;
}

// Lines that open a signature at the end of a tag's message, as git recognises them.
bool opensSignature(std::string_view line) {
  for (const std::string_view marker :
       {"-----BEGIN PGP SIGNATURE-----", "-----BEGIN PGP MESSAGE-----",
        "-----BEGIN SSH SIGNATURE-----", "-----BEGIN SIGNED MESSAGE-----"}) {
    if (line.starts_with(marker))
      return true;
  }
  return false;
}

// Every tag object on the way from the annotated tags among refs to their commits, by name, read
// a level at a time: all the tags that references name, then all the tags those name, and so on.
using TagObjects = std::unordered_map<std::string, gitrepo::RawObject>;
// Works breadth first, so a chain of three tags costs three batched reads however many refs lead
// into it. The set asked holds each name once requested, which keeps an object shared by several
// refs or outer tags from being read twice. Reading fails as a whole if one object is not a tag or
// lacks its object or type header.
Result<TagObjects> readTagChains(gitrepo::ObjectReader& objects, const StaleRefs& refs) {
  TagObjects tags;
  std::vector<std::string> level;
  std::unordered_set<std::string> asked;
  // Lightweight tags are passed over: they name the commit directly and have no tag object to
  // read.
  for (const std::vector<StaleRef>* list : {&refs.Tags, &refs.KeptTags}) {
    for (const StaleRef& tag : *list) {
      if (tag.Ref.Type == "tag" && asked.insert(tag.Ref.Object).second)
        level.push_back(tag.Ref.Object);
    }
  }
  while (!level.empty()) {
    TRY_ASSIGN(std::vector<gitrepo::RawObject> read, objects.ReadMany(level));
    std::vector<std::string> next;
    for (std::size_t i = 0; i < level.size(); ++i) {
      if (read[i].Type != "tag")
        return Fail(Errorf("read tag %s: a %s, not a tag", level[i], read[i].Type));
      // This check also serves later code: an object that gets into the map has a target that
      // parses, and when that target is a tag it is in the map too, so TagWriter can look both up
      // with at().
      TRY_ASSIGN(const detail::TagTarget target, detail::tagTarget(read[i].Bytes));
      if (target.Type == "tag" && asked.insert(target.Object).second)
        next.push_back(target.Object);
      tags.emplace(level[i], std::move(read[i]));
    }
    level = std::move(next);
  }
  return tags;
}

// Rewrites annotated tags, each tag object once however many references name it: a tag object
// changes when its target is replaced, when the tag it names changes, or when its tagger is an
// identity that taggers replaces. Inner tags are written before the tags that name them, each
// level in one batch.
class TagWriter {
 public:
  // The maps and the signer are held by reference or pointer, so they must outlive the writer.
  TagWriter(const TagObjects& tags, const gitrepo::Signer* signer,
            const Replacements& replacements, const IdentityMap& taggers)
      : tags_(tags), signer_(signer), replacements_(replacements), taggers_(taggers) {}

  // Writes every changed tag object on the way from roots, each signed when there is a signer;
  // with no writer (a dry run), each is named by empty text and none is signed.
  platform::Status WriteAll(gitrepo::ObjectWriter* writer, const std::vector<std::string>& roots) {
    // Sorting by height comes first because a rebuilt tag contains the name of its target. If v2
    // names v1 and v1 names a replaced commit, v1 has height 0 and v2 height 1, so v1 is written
    // and its new name known before v2 is built.
    std::vector<std::vector<std::string>> byHeight;
    for (const std::string& root : roots)
      collect(root, byHeight);
    for (const std::vector<std::string>& level : byHeight) {
      std::vector<std::string> rebuilt;
      for (const std::string& tag : level) {
        const std::string& bytes = tags_.at(tag).Bytes;
        const detail::TagTarget target = detail::tagTarget(bytes).value_or(detail::TagTarget{});
        // NewName finds the inner tag's new name because that tag sits in a lower level, already
        // entered in written_. A target that did not change keeps its name, as when just the
        // tagger is replaced.
        const std::string newTarget = target.Type == "tag" ? NewName(target.Object)
                                                           : replacementOf(target.Object);
        detail::RebuiltTag tagged = detail::rebuildTag(bytes, newTarget, taggerOf(bytes));
        // A lost signature counts only where no signer is given, since with one the tag is signed
        // again. The count is kept in a dry run too.
        dropped_ += tagged.SignatureDropped && signer_ == nullptr ? 1 : 0;
        ++newObjects_;
        if (writer != nullptr && signer_ != nullptr) {
          // The signature must cover the exact bytes stored ahead of it, so the text is first put
          // into its signing form, then signed, then joined with the signature. This comes after
          // the rebuild because the new target and tagger are part of what is signed.
          tagged.Object = gitrepo::TagToSign(tagged.Object);
          auto signature = signer_->Sign(tagged.Object);
          if (!signature) {
            // The flag lets RewriteTags tell a signing failure, whose text already names the tag,
            // from a failed write. Levels below this one have been written by then, but no ref
            // names those objects yet.
            signFailed_ = true;
            return Fail(Errorf("sign tag %s: %w", detail::tagName(bytes), signature.error()));
          }
          tagged.Object = gitrepo::SignedTag(tagged.Object, *signature);
        }
        rebuilt.push_back(std::move(tagged.Object));
      }
      // Sized to the level up front, so that a dry run leaves one empty name for each tag and the
      // loop below works the same way in both cases.
      std::vector<std::string> names(level.size());
      if (writer != nullptr) {
        TRY_ASSIGN(names, writer->WriteMany(rebuilt));
      }
      for (std::size_t i = 0; i < level.size(); ++i)
        written_[level[i]] = std::move(names[i]);
    }
    return {};
  }

  // The tag object that stands for tag after the apply: tag itself when nothing on its way
  // changes.
  std::string NewName(const std::string& tag) const {
    // A tag missing from written_ is unchanged, while one present with an empty name would change
    // in a dry run. Callers can therefore compare the result with the old name to see a change in
    // either mode. It is meaningful only after WriteAll.
    const auto found = written_.find(tag);
    return found == written_.end() ? tag : found->second;
  }

  std::size_t Dropped() const { return dropped_; }
  std::size_t NewObjects() const { return newObjects_; }
  bool SignFailed() const { return signFailed_; }

 private:
  // Whether tag changes, noting each changed tag object under its height (0 for one that names a
  // commit) the first time it is seen.
  bool collect(const std::string& tag, std::vector<std::vector<std::string>>& byHeight) {
    // The stored height answers for a tag reached again through another ref or outer tag, so it
    // enters byHeight once and is neither written nor counted twice.
    if (const auto seen = height_.find(tag); seen != height_.end())
      return seen->second >= 0;
    const std::string& bytes = tags_.at(tag).Bytes;
    const detail::TagTarget target = detail::tagTarget(bytes).value_or(detail::TagTarget{});
    int height = -1;  // unchanged
    if (target.Type == "tag") {
      // The recursion settles the inner tag's height before it is read here. When the inner tag
      // stays, height remains -1 and the tagger test below decides.
      if (collect(target.Object, byHeight))
        height = height_.at(target.Object) + 1;
    } else if (target.Type == "commit" && replacements_.contains(target.Object)) {
      height = 0;
    }
    // Reached only if the target gave no reason to change. An inner tag then has height -1, so
    // this tag gets height 0: it waits for no other rewritten object.
    if (height < 0 && taggerOf(bytes) != nullptr)
      height = target.Type == "tag" ? std::max(0, height_.at(target.Object) + 1) : 0;
    height_.emplace(tag, height);
    if (height < 0)
      return false;
    if (byHeight.size() <= static_cast<std::size_t>(height))
      byHeight.resize(height + 1);
    byHeight[height].push_back(tag);
    return true;
  }

  std::string replacementOf(const std::string& commit) const {
    const std::optional<std::string_view> found = replacements_.Find(commit);
    return found ? std::string(*found) : commit;
  }

  // Returns a pointer into taggers_, or null when the tag has no readable tagger or its identity
  // is not in the map. rebuildTag takes null to mean that the tagger line stays as it is.
  const Identity* taggerOf(const std::string& bytes) const {
    if (const std::optional<Identity> old = detail::taggerOf(bytes)) {
      if (const auto found = taggers_.find(*old); found != taggers_.end())
        return &found->second;
    }
    return nullptr;
  }

  const TagObjects& tags_;
  const gitrepo::Signer* signer_;
  const Replacements& replacements_;
  const IdentityMap& taggers_;
  std::unordered_map<std::string, int> height_;  // -1 for a tag object that stays
  std::unordered_map<std::string, std::string> written_;
  std::size_t dropped_ = 0;
  std::size_t newObjects_ = 0;
  bool signFailed_ = false;
};

// Adds two attributes, the full count and up to kNamedRefs short names, or none for an empty list.
// With 7 refs the count is 7 and five names are joined by spaces. The second attribute is a view
// of joined, so the caller must keep that string alive and unchanged until the attributes are
// logged.
void addNames(std::vector<platform::log::Attr>& attrs, std::string_view count,
              std::string_view names, const std::vector<StaleRef>& refs, std::string& joined) {
  if (refs.empty())
    return;
  for (std::size_t i = 0; i < refs.size() && i < kNamedRefs; ++i) {
    if (i != 0)
      joined += ' ';
    joined += shortName(refs[i].Ref.Name);
  }
  attrs.emplace_back(count, refs.size());
  attrs.emplace_back(names, std::string_view(joined));
}

}  // namespace

// Makes two passes over one listing: the first finds the commit behind each ref, the second sorts
// by whether that commit is replaced. An entry of commits left empty means the ref is skipped in
// the second pass, which covers undo record refs, symbolic refs, the named branch, and tags of
// other kinds of object.
Result<StaleRefs> FindStaleRefs(std::stop_token stop, const gitrepo::Repo& repo,
                                const std::string& branch, const Replacements& replacements,
                                const gitrepo::NameIndex& listed,
                                bool keptTags) {
  TRY_ASSIGN(
      std::vector<gitrepo::RefInfo> refs,
      repo.ListRefs(stop, {"refs/heads", "refs/tags", "refs/remotes", std::string(kRecordPrefix)}));
  // What each ref stands for: a commit it names, or the one its tag names; a tag of a tag is
  // followed to its end by one rev-parse for all of them.
  std::vector<std::string> commits(refs.size());
  std::vector<std::size_t> nested;
  StaleRefs stale;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const gitrepo::RefInfo& ref = refs[i];
    if (ref.Name.starts_with(kRecordPrefix)) {
      stale.Record.push_back(ref);
      continue;
    }
    // A symbolic ref such as refs/remotes/origin/HEAD has no value of its own; it follows the
    // branch it names, which is listed separately.
    if (ref.Symbolic || ref.Name == branch)
      continue;
    if (ref.Type == "commit") {
      commits[i] = ref.Object;
    } else if (ref.Type == "tag" && ref.TargetType == "commit") {
      commits[i] = ref.Target;
    } else if (ref.Type == "tag" && ref.TargetType == "tag") {
      nested.push_back(i);
    }
  }
  if (!nested.empty()) {
    std::vector<std::string> names;
    for (const std::size_t i : nested)
      names.push_back(refs[i].Name);
    // The results are matched to nested by position, so names must be built in the same order.
    TRY_ASSIGN(std::vector<std::string> peeled, repo.Peel(stop, names));
    for (std::size_t k = 0; k < nested.size(); ++k)
      commits[nested[k]] = std::move(peeled[k]);
  }

  for (std::size_t i = 0; i < refs.size(); ++i) {
    const std::string_view name = refs[i].Name;
    if (commits[i].empty())
      continue;
    if (!replacements.contains(commits[i])) {
      if (name.starts_with(kHeads)) {
        // The tip is at a commit that is not replaced. Remote-tracking branches in the same
        // position are not gathered.
        stale.OtherBranches.push_back(refs[i]);
      } else if (keptTags && name.starts_with(kTags) && refs[i].Type == "tag" &&
                 listed.Find(commits[i]) != gitrepo::NameIndex::kAbsent) {
        stale.KeptTags.push_back({refs[i], std::move(commits[i])});
      }
      continue;
    }
    // The last case can be taken as a remote-tracking branch because the listing covers just
    // heads, tags, remotes and the undo record, and the record refs have an empty commit by now.
    std::vector<StaleRef>* kind = name.starts_with(kTags)    ? &stale.Tags
                                  : name.starts_with(kHeads) ? &stale.Branches
                                                             : &stale.Remotes;
    kind->push_back({refs[i], std::move(commits[i])});
  }
  return stale;
}

void ReportRefMoves(const std::vector<StaleRef>& branches, const std::vector<StaleRef>& tags,
                    const Replacements& replacements) {
  const auto report = [&](std::string_view what, std::string_view key, const StaleRef& ref) {
    const std::string message = platform::Sprintf("would move %s", what);
    // A tag that moves only for its tagger stands at a kept commit, which has no replacement, so
    // the same commit is reported as old and new target. An empty replacement name means that the
    // new commit has no name yet, and the new_target attribute is left out.
    const std::optional<std::string_view> found = replacements.Find(ref.Commit);
    const std::string_view newTarget = found ? *found : std::string_view(ref.Commit);
    if (newTarget.empty()) {
      platform::log::Info(message, {{key, shortName(ref.Ref.Name)}, {"old_target", ref.Commit}});
    } else {
      platform::log::Info(message, {{key, shortName(ref.Ref.Name)},
                                    {"old_target", ref.Commit},
                                    {"new_target", newTarget}});
    }
  };
  for (const StaleRef& branch : branches)
    report("branch", "branch", branch);
  for (std::size_t i = 0; i < tags.size() && i < kListedTags; ++i)
    report("tag", "tag", tags[i]);
  // With 13 tags, ten are listed and this line says that 3 more would move. Branches are listed
  // without a limit.
  if (tags.size() > kListedTags)
    platform::log::Info(
        platform::Sprintf("and %d more tags would move", tags.size() - kListedTags));
}

void WarnStaleRefs(const StaleRefs& refs, bool tagsMoved, bool branchesMoved) {
  // Static so that the references below can bind to an empty list without a copy. A kind that has
  // been moved is replaced by it and so drops out of the warning; remote-tracking branches stay in
  // whatever the flags say.
  static const std::vector<StaleRef> none;
  const std::vector<StaleRef>& tags = tagsMoved ? none : refs.Tags;
  const std::vector<StaleRef>& branches = branchesMoved ? none : refs.Branches;
  if (tags.empty() && branches.empty() && refs.Remotes.empty())
    return;
  std::vector<platform::log::Attr> attrs;
  // One string for each kind, all alive until Emit returns, because the attributes hold views of
  // them.
  std::string tagNames, branchNames, remoteNames;
  addNames(attrs, "tags", "tag_names", tags, tagNames);
  addNames(attrs, "branches", "branch_names", branches, branchNames);
  addNames(attrs, "remote_branches", "remote_branch_names", refs.Remotes, remoteNames);
  platform::log::Emit(platform::log::Level::Warn,
                      "refs still point at replaced commits; -tags moves tags, git rebase --onto "
                      "moves branches",
                      attrs);
}

Result<TagMoves> RewriteTags(gitrepo::ObjectReader& objects, gitrepo::ObjectWriter* writer,
                             const gitrepo::Signer* signer, const StaleRefs& refs,
                             const Replacements& replacements, const IdentityMap& taggers) {
  TRY_ASSIGN(const TagObjects tags, readTagChains(objects, refs));
  TagWriter rewriter(tags, signer, replacements, taggers);
  // Several refs may give the same root; the writer handles repeats, so they are not filtered
  // here.
  std::vector<std::string> roots;
  for (const std::vector<StaleRef>* list : {&refs.Tags, &refs.KeptTags}) {
    for (const StaleRef& tag : *list) {
      if (tag.Ref.Type == "tag")
        roots.push_back(tag.Ref.Object);
    }
  }
  if (platform::Status written = rewriter.WriteAll(writer, roots); !written) {
    if (rewriter.SignFailed())
      return Fail(written.error());
    return Fail(Errorf("rewrite tags: %w", written.error()));
  }
  TagMoves moves;
  // Works per ref, where the writer worked per object: two refs at one tag object give two updates
  // with the same new target.
  for (const std::vector<StaleRef>* list : {&refs.Tags, &refs.KeptTags}) {
    for (const StaleRef& tag : *list) {
      std::string target;
      if (tag.Ref.Type == "tag") {
        target = rewriter.NewName(tag.Ref.Object);
        if (target == tag.Ref.Object)
          continue;  // a kept commit's tag that names no replaced identity
      } else {
        // The lookup cannot come up empty: KeptTags holds annotated tags only, so a lightweight
        // tag comes from Tags, where FindStaleRefs puts a ref only if its commit has a
        // replacement.
        target = *replacements.Find(tag.Commit);
      }
      // The old value is what the ref itself holds, which for an annotated tag is the tag object
      // and not the commit behind it. In a dry run the new value of an annotated tag is empty.
      moves.Updates.push_back({tag.Ref.Name, std::move(target), tag.Ref.Object});
      moves.Moved.push_back(tag);
    }
  }
  moves.DroppedSignatures = rewriter.Dropped();
  moves.NewObjects = rewriter.NewObjects();
  return moves;
}

// Counts tag objects, not refs: an object that two refs share counts once, and a tag of a tag with
// a matching tagger at both levels counts twice.
Result<std::size_t> CountStaleTaggers(gitrepo::ObjectReader& objects, const StaleRefs& refs,
                                      const std::function<bool(const Identity&)>& replaced) {
  TRY_ASSIGN(const TagObjects tags, readTagChains(objects, refs));
  std::size_t stale = 0;
  for (const auto& [name, object] : tags) {
    const std::optional<Identity> tagger = detail::taggerOf(object.Bytes);
    stale += tagger && replaced(*tagger) ? 1 : 0;
  }
  return stale;
}

// Writes the new record tag, then points the record ref at it and one numbered keep ref at each
// move's old value, so that the objects needed for an undo stay reachable and git does not prune
// them. Neither moves nor oldTypes may be empty, since the first entry of each goes into the tag
// header.
Result<std::vector<gitrepo::RefUpdate>> RecordUpdates(
    gitrepo::ObjectWriter& writer, const std::vector<gitrepo::RefUpdate>& moves,
    const std::vector<std::string>& oldTypes, const std::vector<gitrepo::RefInfo>& lastRecord) {
  std::unordered_map<std::string, std::string> last;
  for (const gitrepo::RefInfo& ref : lastRecord)
    last.emplace(ref.Name, ref.Object);
  // Each ref from where the last record left it, or created.
  std::vector<gitrepo::RefUpdate> updates;
  const auto set = [&](std::string name, std::string value) {
    std::string old;
    // Taking the name out of last marks it as reused. An empty old value is left for a ref that
    // the last record did not have.
    if (const auto found = last.find(name); found != last.end()) {
      old = found->second;
      last.erase(found);
    }
    updates.push_back({std::move(name), std::move(value), std::move(old)});
  };
  TRY_ASSIGN(std::string record,
             writer.Write(detail::recordTag(moves, oldTypes.front(), std::time(nullptr))));
  set(std::string(kRecordRef), std::move(record));
  for (std::size_t i = 0; i < moves.size(); ++i)
    set(platform::Sprintf("%skeep/%d", kRecordPrefix, i + 1), moves[i].Old);
  // Refs of the last record that this one did not reuse get an empty new value along with their
  // old one. After a record of three moves, a record of one reuses keep/1 and clears keep/2 and
  // keep/3. Going over lastRecord instead of the map keeps the order of the updates stable.
  for (const gitrepo::RefInfo& ref : lastRecord) {
    if (last.contains(ref.Name))
      updates.push_back({ref.Name, "", ref.Object});
  }
  return updates;
}

namespace detail {

namespace {

// The value of a tag object's first header line that starts with key and a space; none when the
// header has no such line.
std::optional<std::string_view> headerField(std::string_view object, std::string_view key) {
  std::string_view rest = object;
  while (!rest.empty() && !rest.starts_with('\n')) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    // The space after the key is checked so that asking for "tag" does not match a "tagger" line.
    // A line that ends right after the key does not count as the field.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ')
      return line.substr(key.size() + 1);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  return std::nullopt;
}

}  // namespace

Result<TagTarget> tagTarget(std::string_view object) {
  TagTarget target;
  target.Object = headerField(object, "object").value_or("");
  target.Type = headerField(object, "type").value_or("");
  if (target.Object.empty() || target.Type.empty())
    return Fail(platform::Error("not a tag object"));
  return target;
}

// Copies the tag line by line, changing only the object and tagger lines and leaving out
// signatures, so unknown headers survive byte for byte. Signatures go because they cover the old
// bytes and would not verify against the new ones.
RebuiltTag rebuildTag(std::string_view object, std::string_view target, const Identity* tagger) {
  RebuiltTag rebuilt;
  const std::size_t blank = object.find("\n\n");
  // The header keeps the newline that ends its last line, and the message part starts with the
  // blank line's newline, so joining the two parts again restores the separator. Without a blank
  // line the whole object is header and the message is empty.
  const std::size_t headerEnd = blank == std::string_view::npos ? object.size() : blank + 1;
  std::string_view header = object.substr(0, headerEnd);
  bool inSignature = false;
  while (!header.empty()) {
    const std::size_t lf = header.find('\n');
    const std::size_t end = lf == std::string_view::npos ? header.size() : lf + 1;
    const std::string_view line = header.substr(0, end);
    header.remove_prefix(end);
    // A gpgsig header runs on over the lines that start with a space.
    if (inSignature && line.starts_with(' '))
      continue;
    // Each line that is not a continuation sets the flag afresh, so the first ordinary header
    // after a signature is copied again. The trailing space in "gpgsig " means the sha256 header
    // needs its own test.
    inSignature = line.starts_with("gpgsig ") || line.starts_with("gpgsig-sha256 ");
    if (inSignature) {
      rebuilt.SignatureDropped = true;
    } else if (line.starts_with("object ")) {
      rebuilt.Object.append("object ").append(target).append("\n");
    } else if (tagger != nullptr && line.starts_with("tagger ")) {
      // The identity goes; whatever follows it (the date) stays.
      const std::size_t gt = line.find('>');
      // The tail is taken from the ">" onwards. With a new name B and email b, "tagger A <a> 100
      // +0000" becomes "tagger B <b> 100 +0000".
      rebuilt.Object.append("tagger ").append(tagger->Name).append(" <").append(tagger->Email);
      rebuilt.Object.append(gt == std::string_view::npos ? std::string_view(">\n")
                                                         : line.substr(gt));
    } else {
      rebuilt.Object.append(line);
    }
  }
  // The message, up to the last line that opens a signature.
  const std::string_view message = object.substr(headerEnd);
  // Starts at the full length, meaning no signature. Each opening line found moves it, so the last
  // one wins and an earlier marker quoted in the message stays as text. The test is made at line
  // starts only.
  std::size_t keep = message.size();
  for (std::size_t at = 0; at < message.size();) {
    const std::size_t lf = message.find('\n', at);
    if (opensSignature(message.substr(at)))
      keep = at;
    at = lf == std::string_view::npos ? message.size() : lf + 1;
  }
  if (keep != message.size())
    rebuilt.SignatureDropped = true;
  rebuilt.Object.append(message.substr(0, keep));
  return rebuilt;
}

// Supplies the name for the signing error message. The space in "tag " keeps the "tagger" line
// from matching, and a header without a name gives empty text.
std::string tagName(std::string_view object) {
  std::string_view rest = object;
  while (!rest.empty() && !rest.starts_with('\n')) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    if (line.starts_with("tag "))
      return std::string(line.substr(4));
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  return "";
}

std::optional<Identity> taggerOf(std::string_view object) {
  const std::optional<std::string_view> ident = headerField(object, "tagger");
  if (!ident)
    return std::nullopt;
  // As git splits an identity: the name up to the first "<" without the white space before it,
  // the email up to the next ">".
  const std::size_t lt = ident->find('<');
  // The search for ">" begins at the "<", so a ">" inside the name is not taken for the end of the
  // email. An identity that lacks either bracket counts as no tagger.
  const std::size_t gt = ident->find('>', lt == std::string_view::npos ? 0 : lt);
  if (lt == std::string_view::npos || gt == std::string_view::npos)
    return std::nullopt;
  std::string_view name = ident->substr(0, lt);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
    name.remove_suffix(1);
  return Identity{std::string(name), std::string(ident->substr(lt + 1, gt - lt - 1))};
}

// The header points at the first move's old object, so oldType must be that object's type and
// moves must not be empty. The message has one line for each move: old value, new value, then ref
// name. parseRecordTag reads this layout back.
std::string recordTag(const std::vector<gitrepo::RefUpdate>& moves, std::string_view oldType,
                      std::int64_t now) {
  std::string tag = platform::Sprintf(
      "object %s\ntype %s\ntag undo\ntagger chronoset <> %d +0000\n\n", moves.front().Old,
      oldType, now);
  for (const gitrepo::RefUpdate& move : moves)
    tag += platform::Sprintf("%s %s %s\n", move.Old, move.New, move.Name);
  return tag;
}

// Accepts a record only as a whole: one malformed line, a last line without its newline, or a
// message with no moves fails it, so a cut-off record is not returned in part.
Result<std::vector<gitrepo::RefUpdate>> parseRecordTag(std::string_view object,
                                                       std::size_t hashSize) {
  const std::size_t blank = object.find("\n\n");
  if (headerField(object, "tag") != "undo" || blank == std::string_view::npos)
    return Fail(platform::Error("not an undo record"));
  std::vector<gitrepo::RefUpdate> moves;
  for (std::string_view rest = object.substr(blank + 2); !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos)
      return Fail(platform::Error("not an undo record"));
    const std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    const std::string_view old = line.substr(0, hashSize);
    // The length is checked first because substr throws when its start lies past the end of the
    // line.
    const std::string_view moved = line.size() > hashSize ? line.substr(hashSize + 1, hashSize)
                                                          : std::string_view();
    // With 40-digit hashes the spaces sit at 40 and 81 and the name starts at 82, so a line needs
    // at least 83 characters. The length test comes first and guards the indexing after it.
    if (line.size() <= 2 * hashSize + 2 || line[hashSize] != ' ' ||
        line[2 * hashSize + 1] != ' ' || !gitrepo::IsObjectHash(old, hashSize) ||
        !gitrepo::IsObjectHash(moved, hashSize)) {
      return Fail(platform::Error("not an undo record"));
    }
    // The text order is old, new, name, while RefUpdate takes name, new, old. The name is the
    // whole rest of the line.
    moves.push_back({std::string(line.substr(2 * hashSize + 2)), std::string(moved),
                     std::string(old)});
  }
  if (moves.empty())
    return Fail(platform::Error("not an undo record"));
  return moves;
}

}  // namespace detail
}  // namespace chronoset::apply
