#include "internal/apply/ref_moves.h"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/apply/undo.h"
#include "internal/gitrepo/object_format.h"
#include "internal/platform/format.h"

namespace chronoset::apply {

using platform::Errorf;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// Every tag object on the way from the annotated tags among refs to their commits, by name, read
// a level at a time: all the tags that references name, then all the tags those name, and so on.
using TagObjects = std::unordered_map<std::string, gitrepo::RawObject>;
Result<TagObjects> readTagChains(gitrepo::ObjectReader& objects, const StaleRefs& refs) {
  std::vector<std::string> roots;
  for (const std::vector<StaleRef>* list : {&refs.Tags, &refs.KeptTags}) {
    for (const StaleRef& tag : *list) {
      if (tag.Ref.Type == "tag")
        roots.push_back(tag.Ref.Object);
    }
  }
  return gitrepo::ReadTagChains(objects, std::move(roots));
}

// Rewrites annotated tags, each tag object once however many references name it: a tag object
// changes when its target is replaced, when the tag it names changes, or when its tagger is an
// identity that taggers replaces. Inner tags are written before the tags that name them, each
// level in one batch.
class TagWriter {
 public:
  TagWriter(const TagObjects& tags, const gitrepo::Signer* signer, const Replacements& replacements,
            const IdentityMap& taggers)
      : tags_(tags), signer_(signer), replacements_(replacements), taggers_(taggers) {}

  // Writes every changed tag object on the way from roots, each signed when there is a signer;
  // with no writer (a dry run), each is named by empty text and none is signed.
  platform::Status WriteAll(gitrepo::ObjectWriter* writer, const std::vector<std::string>& roots) {
    std::vector<std::vector<std::string>> byHeight;
    for (const std::string& root : roots)
      collect(root, byHeight);
    for (const std::vector<std::string>& level : byHeight) {
      std::vector<std::string> rebuilt;
      for (const std::string& tag : level) {
        const std::string& bytes = tags_.at(tag).Bytes;
        const gitrepo::TagTarget target =
            gitrepo::ParseTagTarget(bytes).value_or(gitrepo::TagTarget{});
        const std::string newTarget =
            target.Type == "tag" ? NewName(target.Object) : replacementOf(target.Object);
        gitrepo::RebuiltTag tagged = gitrepo::RebuildTag(bytes, newTarget, taggerOf(bytes));
        dropped_ += tagged.SignatureDropped && signer_ == nullptr ? 1 : 0;
        ++newObjects_;
        if (writer != nullptr && signer_ != nullptr) {
          tagged.Object = gitrepo::TagToSign(tagged.Object);
          auto signature = signer_->Sign(tagged.Object);
          if (!signature)
            return Fail(Errorf("sign tag %s: %w", gitrepo::TagName(bytes), signature.error()));
          tagged.Object = gitrepo::SignedTag(tagged.Object, *signature);
        }
        rebuilt.push_back(std::move(tagged.Object));
      }
      std::vector<std::string> names(level.size());
      if (writer != nullptr) {
        auto written = writer->WriteMany(rebuilt);
        if (!written)
          return Fail(Errorf("rewrite tags: %w", written.error()));
        names = std::move(*written);
      }
      for (std::size_t i = 0; i < level.size(); ++i)
        written_[level[i]] = std::move(names[i]);
    }
    return {};
  }

  // The tag object that stands for tag after the apply: tag itself when nothing on its way
  // changes.
  std::string NewName(const std::string& tag) const {
    const auto found = written_.find(tag);
    return found == written_.end() ? tag : found->second;
  }

  std::size_t Dropped() const { return dropped_; }
  std::size_t NewObjects() const { return newObjects_; }

 private:
  // Whether tag changes, noting each changed tag object under its height (0 for one that names a
  // commit) the first time it is seen.
  bool collect(const std::string& tag, std::vector<std::vector<std::string>>& byHeight) {
    if (const auto seen = height_.find(tag); seen != height_.end())
      return seen->second >= 0;
    const std::string& bytes = tags_.at(tag).Bytes;
    const gitrepo::TagTarget target = gitrepo::ParseTagTarget(bytes).value_or(gitrepo::TagTarget{});
    int height = -1;  // unchanged
    if (target.Type == "tag") {
      if (collect(target.Object, byHeight))
        height = height_.at(target.Object) + 1;
    } else if (target.Type == "commit" && replacements_.contains(target.Object)) {
      height = 0;
    }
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

  const Identity* taggerOf(const std::string& bytes) const {
    if (const std::optional<Identity> old = gitrepo::TaggerOf(bytes)) {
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
};

std::string refsMoved(const MoveCounts& counts, bool tagsAsked) {
  std::string what =
      counts.Branches == 1 ? "1 branch" : platform::Sprintf("%d branches", counts.Branches);
  if (tagsAsked)
    what += platform::Sprintf(" and %d tags", counts.Tags);
  if (counts.ReplaceRefs > 0)
    what += platform::Sprintf(" and %d replace refs", counts.ReplaceRefs);
  if (counts.NotesRefs > 0)
    what += platform::Sprintf(" and %d notes refs", counts.NotesRefs);
  return what;
}

// The recreated commits none of whose parents is recreated: every recreated commit descends
// from one, so a history holds a recreated commit exactly when it holds one of these.
std::vector<std::uint32_t> recreatedRoots(const Plan& plan) {
  std::vector<std::uint32_t> roots;
  for (const std::uint32_t i : plan.WriteOrder) {
    const std::span<const std::uint32_t> parents = plan.Parents.Of(i);
    if (std::none_of(parents.begin(), parents.end(),
                     [&](std::uint32_t p) { return p != kNotListed && plan.Recreate[p]; })) {
      roots.push_back(i);
    }
  }
  return roots;
}

// The other branches and the stash whose history holds a replaced commit, and how many recreated
// commits the remote-tracking branches hold.
Status findHolding(std::stop_token stop, const gitrepo::Repo& repo, const Plan& plan,
                   StaleRefs& stale) {
  // Without a recreated commit (rules that replace only taggers) nothing holds one.
  if (plan.Recreated == 0 || (stale.OtherBranches.empty() && stale.OtherRemotes.empty() &&
                              stale.Stash.empty() && stale.Remotes.empty())) {
    return {};
  }
  const std::vector<std::uint32_t> roots = recreatedRoots(plan);
  if (!stale.OtherBranches.empty() || !stale.OtherRemotes.empty() || !stale.Stash.empty()) {
    std::vector<std::string> args{"for-each-ref", "--format=%(refname)"};
    for (const std::uint32_t i : roots)
      args.push_back("--contains=" + std::string(plan.Listed[i]));
    args.insert(args.end(), {std::string(kHeads), std::string(kRemotes), std::string(kStash)});
    TRY_ASSIGN(const std::string out, repo.run(stop, args));
    std::unordered_set<std::string> holding;
    for (std::string& name : gitrepo::detail::splitLines(out))
      holding.insert(std::move(name));
    const auto pick = [&](const std::vector<gitrepo::RefInfo>& from,
                          std::vector<gitrepo::RefInfo>& to) {
      for (const gitrepo::RefInfo& ref : from) {
        if (holding.contains(ref.Name))
          to.push_back(ref);
      }
    };
    pick(stale.OtherBranches, stale.HoldingBranches);
    pick(stale.OtherRemotes, stale.HoldingRemotes);
    pick(stale.Stash, stale.HoldingStash);
  }
  if (stale.Remotes.empty() && stale.HoldingRemotes.empty())
    return {};
  // What the remote-tracking branches hold beyond what the roots grew from, which is every
  // recreated commit they hold and little else.
  std::vector<std::string> args{"rev-list", "--remotes"};
  for (const std::uint32_t i : roots) {
    for (const std::uint32_t p : plan.Parents.Of(i)) {
      if (p != kNotListed)
        args.push_back("^" + std::string(plan.Listed[p]));
    }
  }
  TRY_ASSIGN(const std::string out, repo.run(stop, args));
  for (const std::string& commit : gitrepo::detail::splitLines(out))
    stale.Published += plan.Replaces(commit) ? 1 : 0;
  return {};
}

// Of the tags at commits outside the file, those whose history there holds, as author or
// committer, an identity the file replaces: one walk of what the tags reach beyond the file's
// scope, each commit named by the tag it was reached from.
Status findOutside(std::stop_token stop, const gitrepo::Repo& repo, const Plan& plan,
                   gitrepo::Scope scope, const std::vector<gitrepo::RefInfo>& outside,
                   StaleRefs& stale) {
  if (outside.empty() || (!plan.Identities.ReplacesAny() && plan.Mapped.empty()))
    return {};
  // An identity a row replaces as an author, or one that the rules replace.
  const auto replaced = [&](std::string_view name, std::string_view email) {
    const Identity identity{std::string(name), std::string(email)};
    return plan.Identities.Replaces(identity) || plan.Authors.contains(identity) ||
           plan.Committers.contains(identity);
  };
  std::vector<std::string> args{"log", "--source", "--format=%S%x00%an%x00%ae%x00%cn%x00%ce",
                                "--tags", "--not"};
  args.emplace_back(scope == gitrepo::Scope::Head ? "HEAD" : "--branches");
  TRY_ASSIGN(const std::string out, repo.run(stop, args));
  std::unordered_set<std::string> holding;
  for (std::string_view rest = out; !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    std::string_view fields[5];
    std::string_view from = line;
    for (std::string_view& field : fields) {
      const std::size_t nul = from.find('\0');
      field = from.substr(0, nul);
      from.remove_prefix(nul == std::string_view::npos ? from.size() : nul + 1);
    }
    if (replaced(fields[1], fields[2]) || replaced(fields[3], fields[4])) {
      holding.emplace(fields[0]);
    }
  }
  // git names the source as short as it can: "v1", or "tags/v1" where a branch is called so too.
  for (const gitrepo::RefInfo& tag : outside) {
    const std::string_view name = tag.Name;
    if (holding.contains(tag.Name) || holding.contains(std::string(name.substr(5))) ||
        holding.contains(std::string(name.substr(kTags.size())))) {
      stale.OutsideTags.push_back(tag);
    }
  }
  return {};
}

}  // namespace

StaleRefs SortRefs(std::vector<gitrepo::RefInfo> refs, std::vector<std::string> commits,
                   const std::string& branch, const Plan& plan, bool keptTags, bool everyTag) {
  StaleRefs stale;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const std::string_view name = refs[i].Name;
    if (name.starts_with(kRecordPrefix)) {
      stale.Record.push_back(refs[i]);
      continue;
    }
    if (name.starts_with(kNotes)) {
      stale.Notes.push_back(refs[i]);
      continue;
    }
    if (commits[i].empty() || refs[i].Symbolic || name == branch)
      continue;
    if (name == kStash) {
      stale.Stash.push_back(refs[i]);
      continue;
    }
    if (!plan.Replaces(commits[i])) {
      if (name.starts_with(kHeads)) {
        stale.OtherBranches.push_back(refs[i]);
      } else if (name.starts_with(kRemotes)) {
        stale.OtherRemotes.push_back(refs[i]);
      } else if (keptTags && name.starts_with(kTags) && refs[i].Type == "tag" &&
                 (everyTag || plan.Listed.Find(commits[i]) != gitrepo::NameIndex::kAbsent)) {
        stale.KeptTags.push_back({refs[i], std::move(commits[i])});
      }
      continue;
    }
    std::vector<StaleRef>* kind = name.starts_with(kTags)      ? &stale.Tags
                                  : name.starts_with(kHeads)   ? &stale.Branches
                                  : name.starts_with(kReplace) ? &stale.Replaced
                                                               : &stale.Remotes;
    kind->push_back({refs[i], std::move(commits[i])});
  }
  return stale;
}

Result<StaleRefs> FindStaleRefs(std::stop_token stop, const gitrepo::Repo& repo,
                                const std::string& branch, const Plan& plan, bool keptTags,
                                gitrepo::Scope scope) {
  const bool everyTag = scope == gitrepo::Scope::All;
  TRY_ASSIGN(std::vector<gitrepo::RefInfo> refs,
             repo.ListRefs(stop, {"refs/heads", "refs/tags", "refs/remotes", "refs/replace",
                                  "refs/notes", std::string(kStash), std::string(kRecordPrefix)}));
  // What each ref stands for: a commit it names, or the one its tag names; a tag of a tag is
  // followed to its end by one rev-parse for all of them.
  std::vector<std::string> commits(refs.size());
  std::vector<std::size_t> nested;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const gitrepo::RefInfo& ref = refs[i];
    if (ref.Name.starts_with(kRecordPrefix) || ref.Name.starts_with(kNotes) || ref.Symbolic ||
        ref.Name == branch) {
      continue;
    }
    // A replace ref stands for the object it replaces, whatever replaces it.
    if (ref.Name.starts_with(kReplace)) {
      const std::string_view replaced = std::string_view(ref.Name).substr(kReplace.size());
      if (gitrepo::IsObjectHash(replaced, repo.HashSize))
        commits[i] = replaced;
      continue;
    }
    if (ref.Type == "commit") {
      commits[i] = ref.Object;
    } else if (ref.Type == "tag" && ref.TargetType == "commit") {
      commits[i] = ref.Target;
    } else if (ref.Type == "tag" && ref.TargetType == "tag") {
      nested.push_back(i);
    } else if (ref.Type == "tag" && everyTag) {
      commits[i] = ref.Target;  // a tag of a blob or a tree, which no rewrite replaces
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

  // The tags at commits outside the file, for the search of what they still hold.
  std::vector<gitrepo::RefInfo> outside;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (!everyTag && refs[i].Name.starts_with(kTags) && !commits[i].empty() &&
        plan.Listed.Find(commits[i]) == gitrepo::NameIndex::kAbsent) {
      outside.push_back(refs[i]);
    }
  }
  StaleRefs stale = SortRefs(std::move(refs), std::move(commits), branch, plan, keptTags, everyTag);
  TRY(findHolding(stop, repo, plan, stale));
  TRY(findOutside(stop, repo, plan, scope, outside, stale));
  return stale;
}

Result<std::vector<gitrepo::RefUpdate>> BranchMoves(const std::string& ref,
                                                    const std::string& oldTip, const Plan& plan,
                                                    const StaleRefs& refs, bool branches) {
  const gitrepo::NameIndex& listed = plan.Listed;
  std::vector<gitrepo::RefUpdate> moves;
  if (!branches) {
    // The walk starts at HEAD, so the tip it read is its last commit. Another tip means the
    // branch moved since: the recreated history would not hold what it now holds.
    const std::string_view last = listed[listed.Size() - 1];
    if (oldTip != last) {
      return Fail(Errorf(
          "update ref %s: the branch moved to %s while apply read %s; nothing was written, run "
          "apply again",
          ref, oldTip, last));
    }
    moves.push_back({ref, "", oldTip});
    return moves;
  }
  // Every branch tip was listed by the walk, unless it moved since.
  for (const gitrepo::RefInfo& other : refs.OtherBranches) {
    if (listed.Find(other.Object) == gitrepo::NameIndex::kAbsent) {
      return Fail(
          Errorf("update ref %s: the branch moved to %s while apply read the branches; nothing was "
                 "written, run apply again",
                 other.Name, other.Object));
    }
  }
  for (const StaleRef& branch : refs.Branches)
    moves.push_back({branch.Ref.Name, "", branch.Commit});
  return moves;
}

void AddReplaceRefMoves(const StaleRefs& refs, const Replacements& replacements,
                        std::vector<gitrepo::RefUpdate>& moves,
                        std::vector<std::string>& oldTypes) {
  for (const StaleRef& replace : refs.Replaced) {
    const std::optional<std::string_view> target = replacements.Find(replace.Ref.Object);
    moves.push_back({replace.Ref.Name, "", replace.Ref.Object});
    oldTypes.push_back(replace.Ref.Type);
    moves.push_back({std::string(kReplace) + std::string(*replacements.Find(replace.Commit)),
                     target ? std::string(*target) : replace.Ref.Object, ""});
    oldTypes.emplace_back();
  }
}

Result<TagMoves> RewriteTags(gitrepo::ObjectReader& objects, gitrepo::ObjectWriter* writer,
                             const gitrepo::Signer* signer, const StaleRefs& refs,
                             const Replacements& replacements, const IdentityMap& taggers) {
  TRY_ASSIGN(const TagObjects tags, readTagChains(objects, refs));
  TagWriter rewriter(tags, signer, replacements, taggers);
  std::vector<std::string> roots;
  for (const std::vector<StaleRef>* list : {&refs.Tags, &refs.KeptTags}) {
    for (const StaleRef& tag : *list) {
      if (tag.Ref.Type == "tag")
        roots.push_back(tag.Ref.Object);
    }
  }
  TRY(rewriter.WriteAll(writer, roots));
  TagMoves moves;
  for (const std::vector<StaleRef>* list : {&refs.Tags, &refs.KeptTags}) {
    for (const StaleRef& tag : *list) {
      std::string target;
      if (tag.Ref.Type == "tag") {
        target = rewriter.NewName(tag.Ref.Object);
        if (target == tag.Ref.Object)
          continue;  // a kept commit's tag that names no replaced identity
      } else {
        target = *replacements.Find(tag.Commit);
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
  TRY_ASSIGN(const TagObjects tags, readTagChains(objects, refs));
  std::size_t stale = 0;
  for (const auto& [name, object] : tags) {
    const std::optional<Identity> tagger = gitrepo::TaggerOf(object.Bytes);
    stale += tagger && replaced(*tagger) ? 1 : 0;
  }
  return stale;
}

Status MoveRefs(std::stop_token stop, const gitrepo::Repo& repo, const std::string& reason,
                const std::vector<gitrepo::RefUpdate>& moves,
                const std::vector<gitrepo::RefUpdate>& record, const std::string& ref,
                const MoveCounts& counts, bool tags, bool branches) {
  std::vector<gitrepo::RefUpdate> updates = moves;
  updates.insert(updates.end(), record.begin(), record.end());
  Status updated = repo.UpdateRefs(std::move(stop), reason, updates);
  if (updated)
    return {};
  // The notes refs that move with the branch are named after it.
  const std::string notes =
      counts.NotesRefs > 0 ? platform::Sprintf(" and %d notes refs", counts.NotesRefs) : "";
  if (!branches && !tags && notes.empty())
    return Fail(Errorf("update ref %s: %w", ref, updated.error()));
  if (!branches && !tags)
    return Fail(Errorf("update ref %s%s: %w; no ref was moved", ref, notes, updated.error()));
  if (!branches) {
    return Fail(Errorf("update ref %s and %d tags%s: %w; no ref was moved", ref, counts.Tags, notes,
                       updated.error()));
  }
  return Fail(Errorf("update %s: %w; no ref was moved", refsMoved(counts, tags), updated.error()));
}

}  // namespace chronoset::apply
