#include "internal/apply/refs.h"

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

// Follows and rewrites annotated tags, each tag object once however many references name it.
class TagWriter {
 public:
  TagWriter(gitrepo::ObjectReader& objects, gitrepo::ObjectWriter* writer,
            const gitrepo::Signer* signer, const Replacements& replacements,
            const TaggerMap& taggers)
      : objects_(objects),
        writer_(writer),
        signer_(signer),
        replacements_(replacements),
        taggers_(taggers) {}

  // The tag object that stands for tag after the apply: tag itself when nothing on its way
  // changes; with no writer, empty text for one that would be written.
  Result<std::string> Rewrite(const std::string& tag) {
    if (const auto done = written_.find(tag); done != written_.end())
      return done->second;
    TRY_ASSIGN(const gitrepo::RawObject object, readTag(objects_, tag));
    TRY_ASSIGN(const detail::TagTarget target, detail::tagTarget(object.Bytes));
    std::string newTarget = target.Object;
    if (target.Type == "tag") {
      TRY_ASSIGN(newTarget, Rewrite(target.Object));
    } else if (const auto found = replacements_.find(target.Object);
               target.Type == "commit" && found != replacements_.end()) {
      newTarget = found->second;
    }
    const Identity* tagger = nullptr;
    if (const std::optional<Identity> old = detail::taggerOf(object.Bytes)) {
      if (const auto found = taggers_.find(*old); found != taggers_.end())
        tagger = &found->second;
    }
    std::string hash = tag;
    if (newTarget != target.Object || tagger != nullptr) {
      detail::RebuiltTag rebuilt = detail::rebuildTag(object.Bytes, newTarget, tagger);
      dropped_ += rebuilt.SignatureDropped && signer_ == nullptr ? 1 : 0;
      ++newObjects_;
      hash.clear();
      if (writer_ != nullptr && !newTarget.empty()) {
        if (signer_ != nullptr) {
          auto signature = signer_->Sign(rebuilt.Object);
          if (!signature) {
            signFailed_ = true;
            return Fail(Errorf("sign tag %s: %w", detail::tagName(object.Bytes), signature.error()));
          }
          rebuilt.Object = gitrepo::SignedTag(rebuilt.Object, *signature);
        }
        TRY_ASSIGN(hash, writer_->Write(rebuilt.Object));
      }
    }
    written_.emplace(tag, hash);
    return hash;
  }

  std::size_t Dropped() const { return dropped_; }
  std::size_t NewObjects() const { return newObjects_; }
  bool SignFailed() const { return signFailed_; }

  static Result<gitrepo::RawObject> readTag(gitrepo::ObjectReader& objects,
                                            const std::string& tag) {
    TRY_ASSIGN(gitrepo::RawObject object, objects.Read(tag));
    if (object.Type != "tag")
      return Fail(Errorf("%s is a %s, not a tag", tag, object.Type));
    return object;
  }

 private:
  gitrepo::ObjectReader& objects_;
  gitrepo::ObjectWriter* writer_;
  const gitrepo::Signer* signer_;
  const Replacements& replacements_;
  const TaggerMap& taggers_;
  std::unordered_map<std::string, std::string> written_;
  std::size_t dropped_ = 0;
  std::size_t newObjects_ = 0;
  bool signFailed_ = false;
};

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

Result<StaleRefs> FindStaleRefs(std::stop_token stop, const gitrepo::Repo& repo,
                                const std::string& branch, const Replacements& replacements,
                                const std::unordered_set<std::string_view>& listed,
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
        stale.OtherBranches.push_back(refs[i]);
      } else if (keptTags && name.starts_with(kTags) && refs[i].Type == "tag" &&
                 listed.contains(commits[i])) {
        stale.KeptTags.push_back({refs[i], std::move(commits[i])});
      }
      continue;
    }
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
    const auto found = replacements.find(ref.Commit);
    const std::string_view newTarget =
        found == replacements.end() ? std::string_view(ref.Commit) : found->second;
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
  if (tags.size() > kListedTags)
    platform::log::Info(
        platform::Sprintf("and %d more tags would move", tags.size() - kListedTags));
}

void WarnStaleRefs(const StaleRefs& refs, bool tagsMoved, bool branchesMoved) {
  static const std::vector<StaleRef> none;
  const std::vector<StaleRef>& tags = tagsMoved ? none : refs.Tags;
  const std::vector<StaleRef>& branches = branchesMoved ? none : refs.Branches;
  if (tags.empty() && branches.empty() && refs.Remotes.empty())
    return;
  std::vector<platform::log::Attr> attrs;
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
                             const Replacements& replacements, const TaggerMap& taggers) {
  TagMoves moves;
  TagWriter rewriter(objects, writer, signer, replacements, taggers);
  for (const std::vector<StaleRef>* list : {&refs.Tags, &refs.KeptTags}) {
    for (const StaleRef& tag : *list) {
      std::string target;
      if (tag.Ref.Type == "tag") {
        auto written = rewriter.Rewrite(tag.Ref.Object);
        if (!written && rewriter.SignFailed())
          return Fail(written.error());
        if (!written)
          return Fail(Errorf("rewrite tag %s: %w", tag.Ref.Name, written.error()));
        if (*written == tag.Ref.Object)
          continue;  // a kept commit's tag that names no replaced identity
        target = std::move(*written);
      } else {
        target = replacements.at(tag.Commit);
      }
      moves.Updates.push_back({tag.Ref.Name, std::move(target), tag.Ref.Object});
      moves.Moved.push_back(tag);
    }
  }
  moves.DroppedSignatures = rewriter.Dropped();
  moves.NewObjects = rewriter.NewObjects();
  return moves;
}

Result<std::size_t> CountStaleTaggers(gitrepo::ObjectReader& objects, const StaleRefs& refs,
                                      const std::function<bool(const Identity&)>& replaced) {
  std::unordered_set<std::string> seen;
  std::size_t stale = 0;
  for (const std::vector<StaleRef>* list : {&refs.Tags, &refs.KeptTags}) {
    for (const StaleRef& tag : *list) {
      for (std::string next = tag.Ref.Type == "tag" ? tag.Ref.Object : std::string();
           !next.empty() && seen.insert(next).second;) {
        auto object = TagWriter::readTag(objects, next);
        if (!object)
          return Fail(Errorf("read tag %s: %w", tag.Ref.Name, object.error()));
        const std::optional<Identity> tagger = detail::taggerOf(object->Bytes);
        stale += tagger && replaced(*tagger) ? 1 : 0;
        TRY_ASSIGN(const detail::TagTarget target, detail::tagTarget(object->Bytes));
        next = target.Type == "tag" ? target.Object : std::string();
      }
    }
  }
  return stale;
}

Result<std::vector<gitrepo::RefUpdate>> RecordUpdates(
    gitrepo::ObjectWriter& writer, const std::vector<gitrepo::RefUpdate>& moves,
    const std::vector<std::string>& oldTypes, const std::vector<gitrepo::RefInfo>& lastRecord) {
  std::unordered_map<std::string, std::string> last;
  for (const gitrepo::RefInfo& ref : lastRecord)
    last.emplace(ref.Name, ref.Object);
  const std::int64_t now = std::time(nullptr);
  std::vector<gitrepo::RefUpdate> updates;
  for (std::size_t i = 0; i < moves.size(); ++i) {
    TRY_ASSIGN(std::string entry, writer.Write(detail::recordTag(moves[i], oldTypes[i], now)));
    std::string name = platform::Sprintf("%s%d", kRecordPrefix, i + 1);
    std::string old;
    if (const auto found = last.find(name); found != last.end()) {
      old = found->second;
      last.erase(found);
    }
    updates.push_back({std::move(name), std::move(entry), std::move(old)});
  }
  for (const gitrepo::RefInfo& ref : lastRecord) {
    if (last.contains(ref.Name))
      updates.push_back({ref.Name, "", ref.Object});
  }
  return updates;
}

namespace detail {

Result<TagTarget> tagTarget(std::string_view object) {
  TagTarget target;
  std::string_view rest = object;
  while (!rest.empty() && !rest.starts_with('\n')) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    if (line.starts_with("object "))
      target.Object = line.substr(7);
    else if (line.starts_with("type "))
      target.Type = line.substr(5);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  if (target.Object.empty() || target.Type.empty())
    return Fail(platform::Error("not a tag object"));
  return target;
}

RebuiltTag rebuildTag(std::string_view object, std::string_view target, const Identity* tagger) {
  RebuiltTag rebuilt;
  const std::size_t blank = object.find("\n\n");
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
    inSignature = line.starts_with("gpgsig ") || line.starts_with("gpgsig-sha256 ");
    if (inSignature) {
      rebuilt.SignatureDropped = true;
    } else if (line.starts_with("object ")) {
      rebuilt.Object.append("object ").append(target).append("\n");
    } else if (tagger != nullptr && line.starts_with("tagger ")) {
      // The identity goes; whatever follows it (the date) stays.
      const std::size_t gt = line.find('>');
      rebuilt.Object.append("tagger ").append(tagger->Name).append(" <").append(tagger->Email);
      rebuilt.Object.append(gt == std::string_view::npos ? std::string_view(">\n")
                                                         : line.substr(gt));
    } else {
      rebuilt.Object.append(line);
    }
  }
  // The message, up to the last line that opens a signature.
  const std::string_view message = object.substr(headerEnd);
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
  std::string_view rest = object;
  while (!rest.empty() && !rest.starts_with('\n')) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    if (line.starts_with("tagger ")) {
      // As git splits an identity: the name up to the first "<" without the white space before
      // it, the email up to the next ">".
      const std::string_view ident = line.substr(7);
      const std::size_t lt = ident.find('<');
      const std::size_t gt = ident.find('>', lt == std::string_view::npos ? 0 : lt);
      if (lt == std::string_view::npos || gt == std::string_view::npos)
        return std::nullopt;
      std::string_view name = ident.substr(0, lt);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
      return Identity{std::string(name), std::string(ident.substr(lt + 1, gt - lt - 1))};
    }
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  return std::nullopt;
}

std::string recordTag(const gitrepo::RefUpdate& move, std::string_view oldType,
                      std::int64_t now) {
  return platform::Sprintf("object %s\ntype %s\ntag %s\ntagger chronoset <> %d +0000\n\nmoved to %s\n",
                           move.Old, oldType, move.Name, now, move.New);
}

Result<RecordEntry> parseRecordTag(std::string_view object) {
  TRY_ASSIGN(const TagTarget target, tagTarget(object));
  RecordEntry entry{{}, target.Object, {}};
  std::string_view rest = object;
  while (!rest.empty() && !rest.starts_with('\n')) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    if (line.starts_with("tag "))
      entry.Name = line.substr(4);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  constexpr std::string_view kMoved = "\nmoved to ";
  if (entry.Name.empty() || !rest.starts_with(kMoved) || !rest.ends_with('\n'))
    return Fail(platform::Error("not an undo record"));
  entry.New = rest.substr(kMoved.size(), rest.size() - kMoved.size() - 1);
  if (!gitrepo::IsObjectHash(entry.New))
    return Fail(platform::Error("not an undo record"));
  return entry;
}

}  // namespace detail
}  // namespace chronoset::apply
