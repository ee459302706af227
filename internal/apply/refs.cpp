#include "internal/apply/refs.h"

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

// Rewrites annotated tags, each tag object once however many references name it.
class TagWriter {
 public:
  TagWriter(std::stop_token stop, const gitrepo::Repo& repo, const Replacements& replacements)
      : stop_(std::move(stop)), repo_(repo), replacements_(replacements) {}

  Result<std::string> Rewrite(const std::string& tag) {
    if (const auto done = written_.find(tag); done != written_.end())
      return done->second;
    TRY_ASSIGN(const std::string object, repo_.CatTag(stop_, tag));
    TRY_ASSIGN(const detail::TagTarget target, detail::tagTarget(object));
    std::string newTarget;
    if (target.Type == "tag") {
      TRY_ASSIGN(newTarget, Rewrite(target.Object));
    } else if (const auto found = replacements_.find(target.Object);
               target.Type == "commit" && found != replacements_.end() && !found->second.empty()) {
      newTarget = found->second;
    } else {
      return Fail(Errorf("tag %s: %s %s was not recreated", tag, target.Type, target.Object));
    }
    const detail::RebuiltTag rebuilt = detail::rebuildTag(object, newTarget);
    dropped_ += rebuilt.SignatureDropped ? 1 : 0;
    TRY_ASSIGN(std::string hash, repo_.MakeTag(stop_, rebuilt.Object));
    written_.emplace(tag, hash);
    return hash;
  }

  std::size_t Dropped() const { return dropped_; }

 private:
  std::stop_token stop_;
  const gitrepo::Repo& repo_;
  const Replacements& replacements_;
  std::unordered_map<std::string, std::string> written_;
  std::size_t dropped_ = 0;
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
                                const std::string& branch, const Replacements& replacements) {
  TRY_ASSIGN(const std::vector<gitrepo::RefInfo> refs,
             repo.ListRefs(stop, {"refs/heads", "refs/tags", "refs/remotes"}));
  // What each ref stands for: a commit it names, or the one its tag names; a tag of a tag is
  // followed to its end by one rev-parse for all of them.
  std::vector<std::string> commits(refs.size());
  std::vector<std::size_t> nested;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const gitrepo::RefInfo& ref = refs[i];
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

  StaleRefs stale;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (commits[i].empty() || !replacements.contains(commits[i]))
      continue;
    const std::string_view name = refs[i].Name;
    std::vector<StaleRef>* kind = name.starts_with(kTags)    ? &stale.Tags
                                  : name.starts_with(kHeads) ? &stale.Branches
                                                             : &stale.Remotes;
    kind->push_back({refs[i], std::move(commits[i])});
  }
  return stale;
}

void ReportTagMoves(const std::vector<StaleRef>& tags, const Replacements& replacements) {
  for (std::size_t i = 0; i < tags.size() && i < kListedTags; ++i) {
    const StaleRef& tag = tags[i];
    const std::string_view name = shortName(tag.Ref.Name);
    const auto found = replacements.find(tag.Commit);
    if (found == replacements.end() || found->second.empty()) {
      platform::log::Info("would move tag", {{"tag", name}, {"old_target", tag.Commit}});
    } else {
      platform::log::Info(
          "would move tag",
          {{"tag", name}, {"old_target", tag.Commit}, {"new_target", found->second}});
    }
  }
  if (tags.size() > kListedTags)
    platform::log::Info(
        platform::Sprintf("and %d more tags would move", tags.size() - kListedTags));
}

void WarnStaleRefs(const StaleRefs& refs, bool tagsMoved) {
  static const std::vector<StaleRef> none;
  const std::vector<StaleRef>& tags = tagsMoved ? none : refs.Tags;
  if (tags.empty() && refs.Branches.empty() && refs.Remotes.empty())
    return;
  std::vector<platform::log::Attr> attrs;
  std::string tagNames, branchNames, remoteNames;
  addNames(attrs, "tags", "tag_names", tags, tagNames);
  addNames(attrs, "branches", "branch_names", refs.Branches, branchNames);
  addNames(attrs, "remote_branches", "remote_branch_names", refs.Remotes, remoteNames);
  platform::log::Emit(platform::log::Level::Warn,
                      "refs still point at replaced commits; -tags moves tags, git rebase --onto "
                      "moves branches",
                      attrs);
}

Result<TagMoves> RewriteTags(std::stop_token stop, const gitrepo::Repo& repo,
                             const std::vector<StaleRef>& tags, const Replacements& replacements) {
  TagMoves moves;
  TagWriter writer(stop, repo, replacements);
  for (const StaleRef& tag : tags) {
    std::string target;
    if (tag.Ref.Type == "tag") {
      auto written = writer.Rewrite(tag.Ref.Object);
      if (!written)
        return Fail(Errorf("rewrite tag %s: %w", tag.Ref.Name, written.error()));
      target = std::move(*written);
    } else {
      target = replacements.at(tag.Commit);
    }
    moves.Updates.push_back({tag.Ref.Name, std::move(target), tag.Ref.Object});
  }
  moves.DroppedSignatures = writer.Dropped();
  return moves;
}

Status MoveRefs(std::stop_token stop, const gitrepo::Repo& repo, const std::string& branch,
                const std::string& oldTip, const Replacements& replacements, const TagMoves& tags,
                const std::string& reason) {
  const auto found = replacements.find(oldTip);
  const std::string& newTip = found == replacements.end() ? oldTip : found->second;
  if (tags.Updates.empty()) {
    // Naming the old tip makes git refuse the update if another process moved the branch since
    // it was read, instead of silently dropping that process's commits.
    if (auto updated = repo.run(stop, {"update-ref", "-m", reason, branch, newTip, oldTip});
        !updated) {
      return Fail(Errorf("update ref %s: %w", branch, updated.error()));
    }
    return {};
  }
  std::vector<gitrepo::RefUpdate> updates{{branch, newTip, oldTip}};
  updates.insert(updates.end(), tags.Updates.begin(), tags.Updates.end());
  if (auto updated = repo.UpdateRefs(stop, reason, updates); !updated) {
    return Fail(Errorf("update ref %s and %d tags: %w; no ref was moved", branch,
                       tags.Updates.size(), updated.error()));
  }
  return {};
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

RebuiltTag rebuildTag(std::string_view object, std::string_view target) {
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

}  // namespace detail
}  // namespace chronoset::apply
