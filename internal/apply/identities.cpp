/*
 * Gathers which author identities edited rows replace and which committers follow, and answers the
 * same question from an identities file or mailmap. IdentityLedger::Add fills maps keyed by
 * identity; Replacements reduces one to a single new identity per old one or refuses, and
 * CommittedBy, StaleCommitters and NewCommitter take such a map. Positions count from zero, and
 * those of a newest-first walk need Reverse before they serve as list positions. IdentityRules
 * works apart from the ledger: Map looks up an identity and records the match, Check tests what
 * Map found, and Unmatched is meaningful only once the Map calls are done.
 */
#include "internal/apply/identities.h"

#include <algorithm>

#include "internal/apply/spreadsheet_changes.h"
#include "internal/csvio/csvio.h"
#include "internal/platform/format.h"
#include "internal/platform/unicode.h"

namespace chronoset::apply {

using platform::Errorf;
using platform::Fail;
using platform::Result;
using platform::Status;

// The first failing test decides the message, so the order runs from the broadest cause to the
// narrowest. Both the ledger's edited cells and IdentityRules::Check can share it because where
// and column carry all the wording that differs.
Status CheckNewIdentityCell(std::string_view where, std::string_view column, bool email,
                            std::string_view old, const std::string& value, bool checkSpreadsheet) {
  if (value.empty())
    return Fail(Errorf("%s: empty %s", where, column));
  // A cell that is not UTF-8 comes from a file saved in another character set: the whole file
  // is then suspect, and what git would make of the bytes is not what the person typed.
  if (!platform::IsValidUtf8(value)) {
    return Fail(Errorf("%s: %s %q is not UTF-8: the file was saved in another character set; %s",
                       where, column, value, csvio::kSaveAsUtf8));
  }
  // Comes before the email test so that a damaged address is reported with its cause and the old
  // value, not merely as invalid.
  if (checkSpreadsheet) {
    if (const std::string_view cause = SpreadsheetChange(old, value); !cause.empty()) {
      return Fail(Errorf(
          "%s: %s %q became %q, %s; apply with -allow-spreadsheet-changes to write it all the "
          "same",
          where, column, old, value, cause));
    }
  }
  if (email && !csvio::IsValidEmail(value))
    return Fail(Errorf("%s: invalid %s %q", where, column, value));
  // Refusing a value that would be stored differently keeps the written identity equal to the one
  // that was asked for.
  if (const std::string stored = gitrepo::StoredIdent(value); stored != value) {
    return Fail(
        Errorf("%s: invalid %s %q: git would store it as %q", where, column, value, stored));
  }
  return {};
}

// Committer and author are recorded even for an unedited row, since CommittedBy and
// StaleCommitters must also see commits whose author did not change.
void IdentityLedger::Add(std::uint32_t position, const gitrepo::CommitInfo& info,
                         const Identity& author) {
  committed_[{info.CommitterName, info.CommitterEmail}].push_back(position);
  Identity from{info.AuthorName, info.AuthorEmail};
  if (const auto found = authored_.find(from); found != authored_.end())
    found->second.push_back(position);
  else
    authored_.emplace(from, std::vector<std::uint32_t>{position});
  if (author == from)
    return;  // unedited, or only its dates edited: a partial fix keeps the old identity
  std::vector<Replacement>& targets = replaced_[std::move(from)];
  // Targets stay distinct by new identity, so more than one entry means the rows disagree. If rows
  // 4 and 2 give the same new identity, one entry remains, with position 2.
  const auto same = std::find_if(targets.begin(), targets.end(),
                                 [&](const Replacement& r) { return r.to == author; });
  if (same == targets.end())
    targets.push_back({author, position});
  else
    same->position = std::min(same->position, position);
}

Result<IdentityMap> IdentityLedger::Replacements() const {
  // Of the rows that replace one identity, the first, and the first that gives it another new
  // identity than that one does; of such pairs, the one whose second row comes first.
  struct Conflict {
    // Points at a key of replaced_, which stays put because this method changes nothing in the
    // map.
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
    // A sorted copy, because the method is const and targets stand in the order they were added,
    // not by position.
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
  // Past the conflict check each list holds exactly one target, so front() is the whole answer.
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
  // The loop above groups changes by committer identity, so list order has to be restored here.
  std::sort(changes.begin(), changes.end(), [](const CommitterChange& a, const CommitterChange& b) {
    return a.Position < b.Position;
  });
  return changes;
}

// Counts commits, not identities: a replaced identity that committed three listed commits adds
// three. With the default empty map, every replaced identity counts.
std::size_t IdentityLedger::StaleCommitters(const IdentityMap& committers) const {
  std::size_t count = 0;
  for (const auto& [committer, at] : committed_) {
    if (replaced_.contains(committer) && !committers.contains(committer))
      count += at.size();
  }
  return count;
}

// With count 5, positions 0 and 3 become 4 and 1, and reversing the list makes it ascending again:
// 1, 4. Every position must be below count, or the unsigned subtraction wraps round.
void IdentityLedger::Reverse(std::uint32_t count) {
  const auto turn = [count](std::vector<std::uint32_t>& positions) {
    for (std::uint32_t& position : positions)
      position = count - 1 - position;
    std::reverse(positions.begin(), positions.end());
  };
  for (auto& [identity, at] : committed_)
    turn(at);
  for (auto& [identity, at] : authored_)
    turn(at);
  for (auto& [identity, targets] : replaced_) {
    for (Replacement& target : targets)
      target.position = count - 1 - target.position;
  }
}

Result<IdentityRules> IdentityRules::FromFile(table::IdentityTable rows) {
  IdentityRules rules;
  for (std::size_t i = 0; i < rows.Rows.size(); ++i) {
    const table::IdentityRow& row = rows.Rows[i];
    const auto [at, added] = rules.byShown_.try_emplace({row.Name, row.Email}, i);
    if (!added) {
      return Fail(
          Errorf("identities file %s: line %d and line %d both name %s <%s>; keep one row "
                 "for each identity",
                 rows.File, rows.Rows[at->second].Line, row.Line, row.Name, row.Email));
    }
  }
  // Sized before rows is moved away on the next line. byShown_ holds copied text and indexes, so
  // it stays valid after the move.
  rules.matched_.assign(rows.Rows.size(), false);
  rules.rows_ = std::move(rows);
  return rules;
}

IdentityRules IdentityRules::FromMailmap(gitrepo::Mailmap map, std::string file) {
  IdentityRules rules;
  rules.rows_.File = std::move(file);
  rules.mailmap_ = std::move(map);
  return rules;
}

// The result is not looked up again: where A gives B and B gives C, A becomes B.
std::optional<IdentityRules::Found> IdentityRules::Map(const Identity& identity) {
  if (mailmap_) {
    std::optional<gitrepo::Mailmap::Match> match = mailmap_->Map(identity);
    if (!match || match->To == identity)
      return std::nullopt;
    return Found{std::move(match->To), match->Line};
  }
  // The file's cells hold the shown form, so the identity is put in that form before the lookup.
  const auto found = byShown_.find({rows_.Form(identity.Name), rows_.Form(identity.Email)});
  if (found == byShown_.end())
    return std::nullopt;
  // Marked before the test for a replacement, so a row left unedited is not listed by Unmatched
  // when its identity does occur.
  matched_[found->second] = true;
  const table::IdentityRow& row = rows_.Rows[found->second];
  if (!row.Replaces())
    return std::nullopt;
  // An unedited cell stands for the identity's own bytes, as in the commit file.
  return Found{{row.NewName == row.Name ? identity.Name : row.NewName,
                row.NewEmail == row.Email ? identity.Email : row.NewEmail},
               row.Line};
}

platform::Status IdentityRules::Check(const Identity& from, const Found& found,
                                      bool checkSpreadsheet) const {
  const std::string where =
      mailmap_ ? platform::Sprintf("mailmap %s: line %d", rows_.File, found.Line)
               : platform::Sprintf("identities file %s: line %d", rows_.File, found.Line);
  const std::string_view name = mailmap_ ? "name" : "new_name";
  const std::string_view email = mailmap_ ? "email" : "new_email";
  // A mailmap is no spreadsheet's: its values are what a person wrote.
  checkSpreadsheet = checkSpreadsheet && !mailmap_;
  // Only a part that changes is checked, so an old name that would fail these tests does not block
  // a new email.
  if (found.To.Name != from.Name) {
    TRY(CheckNewIdentityCell(where, name, false, rows_.Form(from.Name), found.To.Name,
                             checkSpreadsheet));
  }
  if (found.To.Email != from.Email) {
    TRY(CheckNewIdentityCell(where, email, true, rows_.Form(from.Email), found.To.Email,
                             checkSpreadsheet));
  }
  return {};
}

// The pointers refer to rows_ and must not outlive it. A mailmap leaves matched_ empty, so the
// loop adds nothing.
std::vector<const table::IdentityRow*> IdentityRules::Unmatched() const {
  std::vector<const table::IdentityRow*> rows;
  for (std::size_t i = 0; i < matched_.size(); ++i) {
    if (!matched_[i])
      rows.push_back(&rows_.Rows[i]);
  }
  return rows;
}

Identity NewCommitter(const IdentityMap& map, const gitrepo::CommitInfo& info) {
  Identity committer{info.CommitterName, info.CommitterEmail};
  const auto found = map.find(committer);
  return found == map.end() ? committer : found->second;
}

}  // namespace chronoset::apply
