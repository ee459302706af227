#include "internal/apply/identities.h"

#include <algorithm>

#include "internal/platform/format.h"

namespace chronoset::apply {

using platform::Errorf;
using platform::Fail;
using platform::Result;

void IdentityLedger::Add(const gitrepo::CommitInfo& info, const Identity& author) {
  const std::uint32_t position = next_++;
  committed_[{info.CommitterName, info.CommitterEmail}].push_back(position);
  Identity from{info.AuthorName, info.AuthorEmail};
  if (author == from)
    return;  // unedited, or only its dates edited: a partial fix keeps the old identity
  const auto [it, inserted] = replaced_.try_emplace(std::move(from), Replacement{author, position});
  if (!inserted && it->second.to != author && !conflict_)
    conflict_ = Conflict{it->first, it->second, {author, position}};
}

Result<IdentityMap> IdentityLedger::Replacements() const {
  if (conflict_) {
    const Conflict& c = *conflict_;
    return Fail(
        Errorf("line %d and line %d: author %s <%s> is replaced by %s <%s> and by %s <%s>; with "
               "-committer every row that replaces an identity must give the same new one",
               c.first.position + 2, c.second.position + 2, c.from.Name, c.from.Email,
               c.first.to.Name, c.first.to.Email, c.second.to.Name, c.second.to.Email));
  }
  IdentityMap map;
  for (const auto& [from, replacement] : replaced_)
    map.emplace(from, replacement.to);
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
  std::sort(changes.begin(), changes.end(), [](const CommitterChange& a, const CommitterChange& b) {
    return a.Position < b.Position;
  });
  return changes;
}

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
