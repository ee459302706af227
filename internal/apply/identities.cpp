/*
 * Gathers who authored and who committed each listed commit, then works out which identities the
 * edited rows replace and which committer lines that touches. Add must have seen every listed
 * commit before the other methods are asked, because each of them reads the two maps that Add
 * fills. Replacements turns the gathered rows into one map or refuses them, and that map is what
 * CommittedBy and NewCommitter look committers up in.
 */
#include "internal/apply/identities.h"

#include <algorithm>

#include "internal/platform/format.h"

namespace chronoset::apply {

using platform::Errorf;
using platform::Fail;
using platform::Result;

void IdentityLedger::Add(std::uint32_t position, const gitrepo::CommitInfo& info,
                         const Identity& author) {
  committed_[{info.CommitterName, info.CommitterEmail}].push_back(position);
  Identity from{info.AuthorName, info.AuthorEmail};
  if (author == from)
    return;  // unedited, or only its dates edited: a partial fix keeps the old identity
  std::vector<Replacement>& targets = replaced_[std::move(from)];
  const auto same = std::find_if(targets.begin(), targets.end(),
                                 [&](const Replacement& r) { return r.to == author; });
  // Commits may be added in any order, so the smallest position is kept for the error message.
  if (same == targets.end())
    targets.push_back({author, position});
  else
    same->position = std::min(same->position, position);
}

Result<IdentityMap> IdentityLedger::Replacements() const {
  // Of the rows that replace one identity, the first, and the first that gives it another new
  // identity than that one does; of such pairs, the one whose second row comes first.
  struct Conflict {
    const Identity* from;
    Replacement first;
    Replacement second;
  };
  std::optional<Conflict> conflict;
  const auto earlier = [](const Replacement& a, const Replacement& b) {
    return a.position < b.position;
  };
  for (const auto& [from, targets] : replaced_) {
    if (targets.size() < 2)
      continue;
    std::vector<Replacement> sorted = targets;
    std::sort(sorted.begin(), sorted.end(), earlier);
    if (!conflict || sorted[1].position < conflict->second.position)
      conflict = Conflict{&from, sorted[0], sorted[1]};
  }
  if (conflict) {
    const Conflict& c = *conflict;
    return Fail(
        Errorf("line %d and line %d: author %s <%s> is replaced by %s <%s> and by %s <%s>; with "
               "-committer every row that replaces an identity must give the same new one",
               c.first.position + 2, c.second.position + 2, c.from->Name, c.from->Email,
               c.first.to.Name, c.first.to.Email, c.second.to.Name, c.second.to.Email));
  }
  IdentityMap map;
  // Past the conflict check every list holds exactly one entry, so front() is the whole answer.
  for (const auto& [from, targets] : replaced_)
    map.emplace(from, targets.front().to);
  return map;
}

std::vector<IdentityLedger::CommitterChange> IdentityLedger::CommittedBy(
    const IdentityMap& map) const {
  std::vector<CommitterChange> changes;
  for (const auto& [committer, at] : committed_) {
    const auto found = map.find(committer);
    if (found == map.end())
      continue;
    for (const std::uint32_t position : at)
      changes.push_back({position, committer, found->second});
  }
  // The map groups positions by committer, so list order has to be restored.
  std::sort(changes.begin(), changes.end(), [](const CommitterChange& a, const CommitterChange& b) {
    return a.Position < b.Position;
  });
  return changes;
}

// Needs no IdentityMap, so it also works when rows disagree about the new identity.
std::size_t IdentityLedger::StaleCommitters() const {
  std::size_t count = 0;
  for (const auto& [committer, at] : committed_) {
    if (replaced_.contains(committer))
      count += at.size();
  }
  return count;
}

Identity NewCommitter(const IdentityMap& map, const gitrepo::CommitInfo& info) {
  Identity committer{info.CommitterName, info.CommitterEmail};
  const auto found = map.find(committer);
  return found == map.end() ? committer : found->second;
}

}  // namespace chronoset::apply
