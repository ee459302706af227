#include "internal/apply/plan.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>

#include "internal/platform/format.h"
#include "internal/platform/progress.h"
#include "internal/platform/unicode.h"

namespace chronoset::apply {

using platform::Errorf;
using platform::Fail;
using platform::Result;
using platform::Status;
using platform::Timestamp;

namespace {

// The commit's own bytes where the cell is unedited, the cell's otherwise.
const std::string& pick(const table::Table& rows, const std::string& cell,
                        const std::string& original) {
  return rows.Edited(cell, original) ? cell : original;
}

// The commit's own date bytes where the row holds the date export wrote of them (the same instant
// and offset: "-0000" stays, and so does an offset the file's form cannot write, for which export
// wrote the instant in UTC), git's form of the row's otherwise.
std::string ownDate(const Timestamp& row, const std::string& raw) {
  const std::optional<Timestamp> own = gitrepo::ParseGitDate(raw);
  const auto written = gitrepo::WritableDateOf(raw);
  if (own && written && written->Date.Seconds == row.Seconds &&
      written->Date.Offset == row.Offset && row.Nanos == 0) {
    return raw;
  }
  return gitrepo::FormatGitDate(row);
}

// Which cells of a row differ from its commit. Dates compare as instants with the ones export
// writes, a stand-in for a date the file cannot write included.
struct Edits {
  bool name = false;
  bool email = false;
  bool authorDate = false;
  bool committerDate = false;

  bool Any() const { return name || email || authorDate || committerDate; }
};

Edits editsOf(const table::Table& rows, const table::Row& row, const gitrepo::CommitInfo& info,
              const gitrepo::CommitDates& dates) {
  return {.name = rows.Edited(row.AuthorName, info.AuthorName),
          .email = rows.Edited(row.AuthorEmail, info.AuthorEmail),
          .authorDate = !row.AuthorDate.SameInstant(dates.Author.Date),
          .committerDate = !row.CommitterDate.SameInstant(dates.Committer.Date)};
}

// A fraction of a second is no reason to refuse: git stores the whole second (FormatGitDate).
Status checkDate(int line, std::string_view column, const std::string& text, const Timestamp& t) {
  if (t.Seconds < 0) {
    return Fail(
        Errorf("line %d: invalid %s %q: git cannot store a date before 1970", line, column, text));
  }
  return {};
}

std::string dateText(const table::Table& rows, std::size_t i, table::DateColumn column,
                     const Timestamp& date) {
  return table::DateText(rows.DateCells, i, column, date);
}

// An edited cell must be one that git stores exactly as the file holds it, so that a rewrite
// never stops halfway, or silently writes something else, for a cause seen here; and one that a
// spreadsheet's damage does not explain, unless the person said it is meant.
Status checkEditedCells(const table::Table& rows, std::size_t i, const table::Row& row,
                        const gitrepo::CommitInfo& info, const Edits& edits,
                        const PlanOptions& options) {
  const int line = static_cast<int>(i + 2);
  const std::string where = platform::Sprintf("line %d", line);
  if (edits.name) {
    TRY(CheckNewIdentityCell(where, "author_name", false, rows.Shown(info.AuthorName),
                             row.AuthorName, !options.AllowSpreadsheetChanges));
  }
  if (edits.email) {
    TRY(CheckNewIdentityCell(where, "author_email", true, rows.Shown(info.AuthorEmail),
                             row.AuthorEmail, !options.AllowSpreadsheetChanges));
  }
  if (edits.authorDate) {
    TRY(checkDate(line, "author_date", dateText(rows, i, table::DateColumn::Author, row.AuthorDate),
                  row.AuthorDate));
  }
  if (edits.committerDate) {
    TRY(checkDate(line, "committer_date",
                  dateText(rows, i, table::DateColumn::Committer, row.CommitterDate),
                  row.CommitterDate));
  }
  return {};
}

CellChange dateChange(const table::Table& rows, std::string_view column, const Timestamp& before,
                      std::size_t i, table::DateColumn cell, const Timestamp& after) {
  return {column, platform::FormatRFC3339(before), dateText(rows, i, cell, after),
          after.Nanos != 0 ? platform::FormatRFC3339(after) : std::string()};
}

std::vector<CellChange> cellChanges(const table::Table& rows, std::size_t i, const table::Row& row,
                                    const gitrepo::CommitInfo& info,
                                    const gitrepo::CommitDates& dates, const Edits& edits) {
  std::vector<CellChange> cells;
  if (edits.name)
    cells.push_back({"author_name", rows.Shown(info.AuthorName), row.AuthorName});
  if (edits.email)
    cells.push_back({"author_email", rows.Shown(info.AuthorEmail), row.AuthorEmail});
  if (edits.authorDate) {
    cells.push_back(dateChange(rows, "author_date", dates.Author.Date, i, table::DateColumn::Author,
                               row.AuthorDate));
  }
  if (edits.committerDate) {
    cells.push_back(dateChange(rows, "committer_date", dates.Committer.Date, i,
                               table::DateColumn::Committer, row.CommitterDate));
  }
  return cells;
}

// The file's rows against the listed commits, listed(i) the hash at position i: the same
// number, the same hash at every position.
template <typename FileRows, typename Listed>
Status validateHashes(const FileRows& rows, std::size_t count, const Listed& listed) {
  if (rows.size() != count) {
    return Fail(Errorf("commit count mismatch: CSV has %d, repository has %d", rows.size(), count));
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (std::string_view(rows[i].Hash) != listed(i)) {
      return Fail(
          Errorf("line %d: hash mismatch: expected %s, got %s", i + 2, listed(i), rows[i].Hash));
    }
  }
  return {};
}

// A file that does not match the listing may have been exported in the other mode: read that
// listing too, and if it is the file's, say which option applies it.
platform::Error withOtherMode(const History& history, const table::Table& rows,
                              gitrepo::Scope scope, const platform::Error& mismatch) {
  using gitrepo::Scope;
  for (const Scope other : {Scope::Head, Scope::Branches, Scope::All}) {
    if (other == scope)
      continue;
    std::size_t walked = 0;
    bool matches = true;
    const auto compare = [&](std::size_t i, gitrepo::CommitInfo& info) -> Status {
      matches = matches && i < rows.size() && rows[rows.size() - 1 - i].Hash == info.Hash;
      ++walked;
      return {};
    };
    if (!history.Walk(compare, other) || !matches || walked != rows.size())
      continue;
    const std::string_view what = other == Scope::Head       ? "HEAD"
                                  : other == Scope::Branches ? "every local branch"
                                                             : "every local branch and tag";
    const std::string_view how = other == Scope::Branches ? "with -branches"
                                 : other == Scope::All    ? "with -all"
                                 : scope == Scope::All    ? "without -all"
                                                          : "without -branches";
    return Errorf("%w; the file lists the commits of %s: apply it %s", mismatch, what, how);
  }
  return mismatch;
}

// Each listed commit's parents as positions, from the walk's parents (their hashes concatenated,
// each commit's starting at parentStart of its index in the walk, newest first).
void resolveParents(const table::Table& rows, Plan& plan, const std::string& parentHashes,
                    std::vector<std::uint32_t>& parentStart) {
  const std::size_t count = rows.size();
  const std::size_t hashSize = plan.HashSize;
  plan.Listed.Reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    plan.Listed.Add(rows[i].Hash);
  plan.Parents = PositionTable(count);
  std::vector<std::uint32_t> parents;
  parentStart.push_back(static_cast<std::uint32_t>(parentHashes.size()));
  for (std::size_t walked = count; walked-- > 0;) {
    parents.clear();
    for (std::uint32_t at = parentStart[walked]; at < parentStart[walked + 1];
         at += static_cast<std::uint32_t>(hashSize)) {
      const std::uint32_t found =
          plan.Listed.Find(std::string_view(parentHashes).substr(at, hashSize));
      parents.push_back(found == gitrepo::NameIndex::kAbsent ? kNotListed : found);
    }
    plan.Parents.Add(parents);
  }
}

// Whether only git itself prints the commit's message as it prints it: one it re-encodes from
// another encoding than ISO-8859-1.
bool reencodedByGit(const gitrepo::CommitInfo& info) {
  return !gitrepo::NamesUtf8(info.Encoding) && !gitrepo::NamesLatin1(info.Encoding);
}

// What the first pass keeps of a listed commit whose committer name git would refuse to write
// again: the committer and git's reason.
using RefusedCommitters = std::unordered_map<std::uint32_t, std::pair<Identity, std::string>>;

// The words of the listed commits' messages that may name commits, kept until every commit is
// listed: a message names older commits, which the walk lists after it. Few messages hold any.
struct NameCandidates {
  struct Word {
    std::uint32_t Commit;  // position of the commit whose message holds it
    std::uint32_t At;      // in Words
    std::uint8_t Size;
  };
  std::vector<Word> Found;
  std::string Words;

  void AddFrom(std::uint32_t commit, const gitrepo::CommitInfo& info, std::size_t hashSize) {
    if (!NamesReadableIn(info.Encoding))
      return;
    for (const MessageName& name : FindNames(info.Message, hashSize)) {
      Found.push_back(
          {commit, static_cast<std::uint32_t>(Words.size()), static_cast<std::uint8_t>(name.Size)});
      Words.append(info.Message, name.At, name.Size);
    }
  }
  std::string_view WordOf(const Word& word) const {
    return std::string_view(Words).substr(word.At, word.Size);
  }
};

// The first pass: one walk of the history, each commit compared with its row and every edited
// cell checked. git walks newest first, so the row of the walk's i-th commit is the i-th from the
// end, as long as the file lists as many commits as the walk. A file that does not match the
// history is reported before any row's own fault, and of the faults the first row's, as if the
// rows had been checked in order once the listing matched.
Status compareWithHistory(const table::Table& rows, const History& history,
                          const PlanOptions& options, Plan& plan, std::vector<bool>& changed,
                          std::vector<bool>& authorEdited, RefusedCommitters& refused,
                          NameCandidates& names) {
  const std::size_t count = rows.size();
  // Parents are resolved to positions once every commit is listed. Meanwhile they wait as
  // concatenated hashes, in the walk's order.
  std::string parentHashes;
  std::vector<std::uint32_t> parentStart;
  parentStart.reserve(count + 1);
  std::optional<platform::Error> rowFault;  // the fault of the first row that has one
  // The walk's hashes are checked against the rows as they come; the walk goes from the newest,
  // so the last difference seen is the first row's.
  std::size_t listed = 0;
  std::optional<std::pair<std::size_t, std::string>> differs;  // position, listed hash
  platform::Progress progress("Reading commits", count);
  const auto compareRow = [&](std::size_t i, const gitrepo::CommitInfo& info) -> Status {
    const table::Row row = rows[i];
    TRY_ASSIGN(const gitrepo::CommitDates dates, gitrepo::ParseCommitDates(info));
    const Edits edits = editsOf(rows, row, info, dates);
    TRY(checkEditedCells(rows, i, row, info, edits, options));
    authorEdited[i] = edits.name || edits.email;
    if (edits.Any()) {
      changed[i] = true;
      ++plan.Changed;
      if (options.Report)
        plan.Report.push_back({i, cellChanges(rows, i, row, info, dates, edits)});
    }
    plan.Identities.Add(static_cast<std::uint32_t>(i), info,
                        {pick(rows, row.AuthorName, info.AuthorName),
                         pick(rows, row.AuthorEmail, info.AuthorEmail)});
    return {};
  };
  const auto read = [&](std::size_t walked, gitrepo::CommitInfo& info) -> Status {
    ++listed;
    parentStart.push_back(static_cast<std::uint32_t>(parentHashes.size()));
    for (const std::string& parent : info.Parents)
      parentHashes += parent;
    const std::size_t i = count - 1 - walked;
    if (walked < count && rows[i].Hash != info.Hash)
      differs.emplace(i, info.Hash);
    if (walked < count && rows[i].Hash == info.Hash) {
      const auto position = static_cast<std::uint32_t>(i);
      if (reencodedByGit(info))
        plan.Reencoded.push_back(position);
      if (!options.KeepMessages)
        names.AddFrom(position, info, plan.HashSize);
      if (std::string why = gitrepo::RefusedName(info.CommitterName); !why.empty()) {
        refused.emplace(position, std::pair(Identity{info.CommitterName, info.CommitterEmail},
                                            platform::Sprintf("committer name %q: %s",
                                                              info.CommitterName, why)));
      }
      if (Status compared = compareRow(i, info); !compared)
        rowFault = compared.error();
    }
    progress.Update(std::min(walked + 1, count));
    return {};
  };
  TRY(history.Walk(read, options.Scope));
  progress.Done();
  if (listed == 0)
    return Fail(platform::Error("no commits to apply"));
  std::reverse(plan.Report.begin(), plan.Report.end());
  std::reverse(plan.Reencoded.begin(), plan.Reencoded.end());
  // The listed hash at a position: the file's, but where the first difference was seen.
  const auto listedHash = [&](std::size_t i) {
    return differs && differs->first == i ? std::string_view(differs->second) : rows[i].Hash;
  };
  if (Status valid = validateHashes(rows, listed, listedHash); !valid)
    return Fail(withOtherMode(history, rows, options.Scope, valid.error()));
  if (rowFault)
    return Fail(*rowFault);

  // The listed hashes are now the file's.
  resolveParents(rows, plan, parentHashes, parentStart);
  return {};
}

// The first pass of a plan made from no file: each commit of the scope is its own row, unedited,
// added as the walk hands it over (newest first) and turned round at the end, as are the
// positions kept meanwhile.
Status walkOwnCommits(const History& history, const PlanOptions& options, Plan& plan,
                      RefusedCommitters& refused, NameCandidates& names) {
  table::Table& rows = plan.WalkedRows;
  std::string parentHashes;
  std::vector<std::uint32_t> parentStart;
  std::optional<platform::Error> fault;  // of the oldest commit that has one
  platform::Progress progress("Reading commits", 0);
  const auto read = [&](std::size_t walked, gitrepo::CommitInfo& info) -> Status {
    progress.Update(walked + 1);
    parentStart.push_back(static_cast<std::uint32_t>(parentHashes.size()));
    for (const std::string& parent : info.Parents)
      parentHashes += parent;
    const auto position = static_cast<std::uint32_t>(walked);
    auto dates = gitrepo::ParseCommitDates(info);
    if (!dates) {
      fault = dates.error();
      return {};
    }
    if (reencodedByGit(info))
      plan.Reencoded.push_back(position);
    if (std::string why = gitrepo::RefusedName(info.CommitterName); !why.empty()) {
      refused.emplace(
          position, std::pair(Identity{info.CommitterName, info.CommitterEmail},
                              platform::Sprintf("committer name %q: %s", info.CommitterName, why)));
    }
    plan.Identities.Add(position, info, {info.AuthorName, info.AuthorEmail});
    if (!options.KeepMessages)
      names.AddFrom(position, info, plan.HashSize);
    rows.Add(info.Hash, info.AuthorName, info.AuthorEmail, dates->Author.Date,
             dates->Committer.Date);
    return {};
  };
  TRY(history.Walk(read, options.Scope));
  progress.Done();
  if (fault)
    return Fail(*fault);
  const auto count = static_cast<std::uint32_t>(rows.size());
  if (count == 0)
    return Fail(platform::Error("no commits to apply"));
  rows.Reverse();
  rows.Shrink();
  plan.Identities.Reverse(count);
  for (std::uint32_t& position : plan.Reencoded)
    position = count - 1 - position;
  std::reverse(plan.Reencoded.begin(), plan.Reencoded.end());
  RefusedCommitters turned;
  for (auto& [position, committer] : refused)
    turned.emplace(count - 1 - position, std::move(committer));
  refused = std::move(turned);
  for (NameCandidates::Word& word : names.Found)
    word.Commit = count - 1 - word.Commit;  // in the walk's order, as from a file
  resolveParents(rows, plan, parentHashes, parentStart);
  return {};
}

// With -identities or -mailmap, every identity of the listed commits that the rules replace,
// checked; each commit whose author it is (unless its row edits the author) or whose committer
// it is changes. The identities map; the commits change in changed.
Status mapIdentities(const PlanOptions& options, const std::vector<bool>& authorEdited, Plan& plan,
                     std::vector<bool>& changed) {
  IdentityRules& rules = *options.Rules;
  std::map<Identity, std::size_t> rowOf;  // each mapped identity's place in plan.Mapped
  const auto map = [&](const Identity& identity) -> Status {
    if (rowOf.contains(identity))
      return {};
    std::optional<IdentityRules::Found> found = rules.Map(identity);
    if (!found)
      return {};
    TRY(rules.Check(identity, *found, !options.AllowSpreadsheetChanges));
    rowOf.emplace(identity, plan.Mapped.size());
    plan.Mapped.push_back({identity, std::move(found->To), found->Line});
    return {};
  };
  for (const auto& [identity, at] : plan.Identities.Authored())
    TRY(map(identity));
  for (const auto& [identity, at] : plan.Identities.Committed())
    TRY(map(identity));
  for (const auto& [identity, at] : plan.Identities.Authored()) {
    const auto found = rowOf.find(identity);
    if (found == rowOf.end())
      continue;
    MappedIdentity& mapped = plan.Mapped[found->second];
    plan.Authors.emplace(identity, mapped.To);
    for (const std::uint32_t position : at) {
      if (authorEdited[position])
        continue;  // the row's own cells win
      ++mapped.Authored;
      if (!changed[position]) {
        changed[position] = true;
        ++plan.Changed;
      }
    }
  }
  for (const auto& [identity, at] : plan.Identities.Committed()) {
    const auto found = rowOf.find(identity);
    if (found == rowOf.end())
      continue;
    MappedIdentity& mapped = plan.Mapped[found->second];
    mapped.Committed = at.size();
    for (const std::uint32_t position : at) {
      if (!changed[position]) {
        changed[position] = true;
        ++plan.Changed;
      }
    }
  }
  std::sort(plan.Mapped.begin(), plan.Mapped.end(),
            [](const MappedIdentity& a, const MappedIdentity& b) {
              return std::tie(a.Line, a.From) < std::tie(b.Line, b.From);
            });
  return {};
}

// With -committer, a commit whose committer is a replaced author is recreated with the new
// identity, whether or not its row changed; the report gains its committer cells. Only rows
// whose own cells changed count as changed.
void addCommitterChanges(const table::Table& rows, Plan& plan, std::vector<bool>& changed,
                         const std::vector<IdentityLedger::CommitterChange>& changes,
                         bool keepReport) {
  std::vector<RowChange> report;
  report.reserve(plan.Report.size() + changes.size());
  auto own = plan.Report.begin();
  for (const IdentityLedger::CommitterChange& change : changes) {
    changed[change.Position] = true;
    // What rules replace is listed once for each identity (Plan::Mapped), not for each row.
    if (!keepReport || std::any_of(plan.Mapped.begin(), plan.Mapped.end(),
                                   [&](const MappedIdentity& m) { return m.From == change.From; }))
      continue;
    for (; own != plan.Report.end() && own->Position < change.Position; ++own)
      report.push_back(std::move(*own));
    if (own == plan.Report.end() || own->Position != change.Position)
      report.push_back({change.Position, {}});
    else
      report.push_back(std::move(*own++));
    std::vector<CellChange>& cells = report.back().Cells;
    if (change.To.Name != change.From.Name)
      cells.push_back({"committer_name", rows.Shown(change.From.Name), change.To.Name});
    if (change.To.Email != change.From.Email)
      cells.push_back({"committer_email", rows.Shown(change.From.Email), change.To.Email});
  }
  if (!keepReport)
    return;
  for (; own != plan.Report.end(); ++own)
    report.push_back(std::move(*own));
  plan.Report = std::move(report);
}

// Every commit once, each after everything it depends on: its parents (positions, kNotListed for
// none) and, given names, the commits its message names. git lists commits by date, and a skewed
// clock puts a child before its parent; where every dependency already comes first, this is the
// list order itself. Parents never make a cycle, but a short name in a message may match a
// descendant by chance: such a name is dropped from names (and counted in tooLate), so that the
// commit it would name is not needed first.
std::vector<std::uint32_t> dependenciesFirst(const PositionTable& parents,
                                             MessageNames* names = nullptr,
                                             std::size_t* tooLate = nullptr) {
  const std::size_t count = parents.Size();
  enum : std::uint8_t { kNew, kWaiting, kDone };
  std::vector<std::uint8_t> state(count, kNew);
  std::vector<std::uint32_t> order;
  order.reserve(count);
  const std::span<const MessageNames::Entry> all =
      names != nullptr ? names->All() : std::span<const MessageNames::Entry>();
  std::vector<bool> dropped(all.size());
  // A depth-first walk without recursion: a history may chain tens of thousands of commits. Each
  // frame knows the name that led to it, if one did.
  constexpr std::uint32_t kByParent = UINT32_MAX;
  struct Frame {
    std::uint32_t commit;
    std::uint32_t next;  // dependency: the parents, then the names
    std::uint32_t via;   // index in all, or kByParent
  };
  std::vector<Frame> stack;
  for (std::uint32_t root = 0; root < count; ++root) {
    if (state[root] != kNew)
      continue;
    state[root] = kWaiting;
    stack.push_back({root, 0, kByParent});
    while (!stack.empty()) {
      const Frame top = stack.back();
      const std::span<const std::uint32_t> of = parents.Of(top.commit);
      const std::span<const MessageNames::Entry> named =
          all.empty() ? std::span<const MessageNames::Entry>() : names->Of(top.commit);
      if (top.next >= of.size() + named.size()) {
        state[top.commit] = kDone;
        order.push_back(top.commit);
        stack.pop_back();
        continue;
      }
      ++stack.back().next;
      std::uint32_t dependency = kNotListed;
      std::uint32_t via = kByParent;
      if (top.next < of.size()) {
        dependency = of[top.next];
      } else {
        via = static_cast<std::uint32_t>(named.data() - all.data() + (top.next - of.size()));
        if (dropped[via])
          continue;
        dependency = all[via].Named;
      }
      if (dependency == kNotListed || state[dependency] == kDone)
        continue;
      if (state[dependency] == kNew) {
        state[dependency] = kWaiting;
        stack.push_back({dependency, 0, via});
        continue;
      }
      // A cycle: the frames from the dependency's up to the top, and this step. Parents alone
      // make none, so a name is in it: this one, or the latest that led up the stack, whose
      // frames go back to unvisited.
      if (via == kByParent) {
        std::size_t from = stack.size() - 1;
        while (from > 0 && stack[from].via == kByParent)
          --from;
        if (stack[from].via == kByParent)
          continue;  // parents alone, which git cannot make: left as the list has them
        via = stack[from].via;
        for (std::size_t k = from; k < stack.size(); ++k)
          state[stack[k].commit] = kNew;
        stack.resize(from);
      }
      dropped[via] = true;
      if (tooLate != nullptr)
        ++*tooLate;
    }
  }
  if (names != nullptr)
    names->Remove(dropped);
  return order;
}

// A commit is recreated when its row changed or any of its parents is recreated; every other
// commit is kept as it is, with its hash, signature and exact bytes. The order to write the
// recreated ones in is the parents-first order of every commit, kept ones left out.
void chooseRecreated(Plan& plan, std::vector<bool> changed) {
  const std::vector<std::uint32_t> order = dependenciesFirst(plan.Parents);
  plan.Recreate = std::move(changed);
  for (const std::uint32_t commit : order) {
    for (const std::uint32_t parent : plan.Parents.Of(commit)) {
      if (parent != kNotListed && plan.Recreate[parent])
        plan.Recreate[commit] = true;
    }
  }
  plan.Recreated =
      static_cast<std::size_t>(std::count(plan.Recreate.begin(), plan.Recreate.end(), true));
  plan.WriteOrder.reserve(plan.Recreated);
  for (const std::uint32_t commit : order) {
    if (plan.Recreate[commit])
      plan.WriteOrder.push_back(commit);
  }
}

// The listed commit that a name in a message stands for among the listed ones: the one whose
// hash is the name, or for a shorter name the one hash that starts with it; kNotListed for none
// or more than one. byHash: the positions in the order of their hashes.
std::uint32_t listedNamed(const Plan& plan, const std::vector<std::uint32_t>& byHash,
                          std::string_view name) {
  if (name.size() == plan.HashSize) {
    const std::uint32_t at = plan.Listed.Find(name);
    return at == gitrepo::NameIndex::kAbsent ? kNotListed : at;
  }
  const auto first =
      std::lower_bound(byHash.begin(), byHash.end(), name,
                       [&](std::uint32_t p, std::string_view n) { return plan.Listed[p] < n; });
  if (first == byHash.end() || !plan.Listed[*first].starts_with(name))
    return kNotListed;
  if (first + 1 != byHash.end() && plan.Listed[first[1]].starts_with(name))
    return kNotListed;
  return *first;
}

// The names of replaced commits in the listed messages: a word that names exactly one object of
// the repository, a replaced commit. A full name is one when it is a replaced commit's hash; a
// shorter one when one replaced commit's hash among the listed starts with it and git, asked
// for all such names at once, takes it for that commit and no other object. In a recreated
// commit's message the rewrite makes it name the replacement, and the write order puts the
// commit named first; a kept commit stays as it is, and is counted.
Status followNames(const History& history, Plan& plan, const NameCandidates& candidates) {
  if (candidates.Found.empty() || plan.Recreated == 0)
    return {};
  std::vector<std::uint32_t> byHash;
  const bool abbreviated =
      std::any_of(candidates.Found.begin(), candidates.Found.end(),
                  [&](const NameCandidates::Word& w) { return w.Size < plan.HashSize; });
  if (abbreviated && history.Resolve) {
    byHash.resize(plan.Listed.Size());
    for (std::uint32_t i = 0; i < byHash.size(); ++i)
      byHash[i] = i;
    std::sort(byHash.begin(), byHash.end(),
              [&](std::uint32_t a, std::uint32_t b) { return plan.Listed[a] < plan.Listed[b]; });
  }
  // Each candidate's commit among the listed, kNotListed where it names no replaced one.
  std::vector<std::uint32_t> named(candidates.Found.size(), kNotListed);
  std::vector<std::string> asked;
  for (std::size_t k = 0; k < named.size(); ++k) {
    const NameCandidates::Word& word = candidates.Found[k];
    if (word.Size < plan.HashSize && byHash.empty())
      continue;
    const std::uint32_t at = listedNamed(plan, byHash, candidates.WordOf(word));
    if (at == kNotListed || !plan.Recreate[at])
      continue;
    named[k] = at;
    if (word.Size < plan.HashSize)
      asked.emplace_back(candidates.WordOf(word));
  }
  std::sort(asked.begin(), asked.end());
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  std::vector<std::string> answers;
  if (!asked.empty()) {
    auto resolved = history.Resolve(asked);
    if (!resolved)
      return Fail(Errorf("read the names in messages: %w", resolved.error()));
    if (resolved->size() != asked.size())
      return Fail(platform::Error("read the names in messages: an answer missing"));
    answers = std::move(*resolved);
  }
  std::vector<std::uint32_t> keptNaming;
  for (std::size_t k = 0; k < named.size(); ++k) {
    const NameCandidates::Word& word = candidates.Found[k];
    if (named[k] == kNotListed)
      continue;
    if (word.Size < plan.HashSize) {
      const std::string_view name = candidates.WordOf(word);
      const auto found = std::lower_bound(asked.begin(), asked.end(), name);
      if (answers[static_cast<std::size_t>(found - asked.begin())] != plan.Listed[named[k]])
        continue;
    }
    if (plan.Recreate[word.Commit])
      plan.Names.Add(word.Commit, named[k], word.Size);
    else
      keptNaming.push_back(word.Commit);
  }
  std::sort(keptNaming.begin(), keptNaming.end());
  plan.KeptNaming = static_cast<std::size_t>(std::unique(keptNaming.begin(), keptNaming.end()) -
                                             keptNaming.begin());
  if (plan.Names.Empty())
    return {};
  plan.Names.Sort();
  const std::vector<std::uint32_t> order =
      dependenciesFirst(plan.Parents, &plan.Names, &plan.NamesTooLate);
  plan.WriteOrder.clear();
  for (const std::uint32_t commit : order) {
    if (plan.Recreate[commit])
      plan.WriteOrder.push_back(commit);
  }
  plan.Messages = plan.Names.Commits();
  return {};
}

// What git would refuse halfway through the rewrite and the first pass could not see: a commit
// to recreate whose author or committer name git refuses (unless -committer gives it a new
// committer), or whose parents a shallow clone does not have: the commits to recreate that git
// lists without parents, in a shallow clone the oldest ones, are asked for what their objects
// name.
Status checkRecreated(const table::Table& rows, const History& history, const Plan& plan,
                      const RefusedCommitters& refused, bool fromWalk) {
  std::vector<std::string> roots;
  for (std::size_t i = 0; i < plan.Listed.Size(); ++i) {
    if (plan.Recreate[i] && plan.Parents.Of(i).empty())
      roots.emplace_back(plan.Listed[i]);
  }
  TRY_ASSIGN(const std::vector<std::vector<std::string>> named, history.ObjectParents(roots));
  std::size_t root = 0;
  for (std::size_t i = 0; i < plan.Listed.Size(); ++i) {
    if (!plan.Recreate[i])
      continue;
    // A commit read from no file has no line: its name says which it is.
    const std::string where = fromWalk ? platform::Sprintf("commit %s", plan.Listed[i])
                                       : platform::Sprintf("line %d", i + 2);
    const table::Row row = rows[i];
    const auto mapped = plan.Authors.find({row.AuthorName, row.AuthorEmail});
    const std::string& name = mapped == plan.Authors.end() ? row.AuthorName : mapped->second.Name;
    if (name.empty())
      return Fail(Errorf("%s: empty author_name", where));
    if (gitrepo::StoredIdent(name).empty()) {
      return Fail(Errorf("%s: invalid author_name %q: git would store it as %q", where, name, ""));
    }
    if (const auto found = refused.find(static_cast<std::uint32_t>(i));
        found != refused.end() && !plan.Committers.contains(found->second.first)) {
      if (fromWalk) {
        return Fail(
            Errorf("commit %s cannot be recreated: its %s", plan.Listed[i], found->second.second));
      }
      return Fail(Errorf("line %d: commit %s cannot be recreated: its %s", i + 2, plan.Listed[i],
                         found->second.second));
    }
    if (plan.Parents.Of(i).empty() && !named[root++].empty()) {
      return Fail(Errorf(
          "commit %s: its parents are not in this shallow clone; fetch them first (git fetch "
          "--unshallow)",
          plan.Listed[i]));
    }
  }
  return {};
}

}  // namespace

gitrepo::CommitMeta Plan::NewCommit(const table::Table& rows, std::uint32_t position,
                                    const gitrepo::CommitInfo& old) const {
  const table::Row row = rows[position];
  Identity committer = NewCommitter(Committers, old);
  // The row's cells where it edits the author; else whom the rules make of the commit's own.
  Identity author{pick(rows, row.AuthorName, old.AuthorName),
                  pick(rows, row.AuthorEmail, old.AuthorEmail)};
  if (!rows.Edited(row.AuthorName, old.AuthorName) &&
      !rows.Edited(row.AuthorEmail, old.AuthorEmail)) {
    if (const auto mapped = Authors.find(author); mapped != Authors.end())
      author = mapped->second;
  }
  // A mergetag stays valid while the commit it tags is kept.
  const auto recreated = [this](std::string_view object) { return Replaces(object); };
  return {
      // A commit that had no message part gets none: its headers, a blank line, nothing.
      .Message =
          old.NoMessage ? std::string() : gitrepo::NormalizeCommitMessage(old.Message) + "\n",
      .AuthorName = author.Name,
      .AuthorEmail = author.Email,
      .AuthorDate = ownDate(row.AuthorDate, old.AuthorDateRaw),
      .CommitterName = std::move(committer.Name),
      .CommitterEmail = std::move(committer.Email),
      .CommitterDate = ownDate(row.CommitterDate, old.CommitterDateRaw),
      .Headers = gitrepo::WithoutMergeTags(old.Kept, recreated),
  };
}

namespace {

// The plan for rows (a file's, or with fromWalk the walk's own, into plan.WalkedRows).
Result<Plan> makePlan(const table::Table& rows, const History& history, std::size_t hashSize,
                      const PlanOptions& options, bool fromWalk) {
  Plan plan;
  plan.HashSize = hashSize;
  plan.Listed = gitrepo::NameIndex(hashSize);
  plan.WalkedRows = table::Table(hashSize, &table::AsHeld);
  RefusedCommitters refused;
  NameCandidates names;
  std::vector<bool> changed, authorEdited;
  if (fromWalk) {
    TRY(walkOwnCommits(history, options, plan, refused, names));
    changed.assign(plan.WalkedRows.size(), false);
    authorEdited.assign(plan.WalkedRows.size(), false);
  } else {
    changed.assign(rows.size(), false);
    authorEdited.assign(rows.size(), false);
    TRY(compareWithHistory(rows, history, options, plan, changed, authorEdited, refused, names));
  }
  const table::Table& listed = fromWalk ? plan.WalkedRows : rows;
  // Of the identities that committer and tagger lines take, the rules' win over those that
  // -committer takes from the rows: the file's cells decide only their own commit's author.
  IdentityMap committers;
  if (options.Committer && plan.Changed != 0) {
    TRY_ASSIGN(committers, plan.Identities.Replacements());
  }
  if (options.Rules != nullptr) {
    TRY(mapIdentities(options, authorEdited, plan, changed));
    for (const MappedIdentity& mapped : plan.Mapped)
      committers.insert_or_assign(mapped.From, mapped.To);
  }
  if (plan.Changed == 0) {
    plan.Recreate = std::move(changed);  // nothing
    return plan;
  }
  if (options.Committer || options.Rules != nullptr) {
    plan.Committers = std::move(committers);
    addCommitterChanges(listed, plan, changed, plan.Identities.CommittedBy(plan.Committers),
                        options.Report && !fromWalk);
    plan.Taggers = plan.Committers;
  }
  chooseRecreated(plan, std::move(changed));
  TRY(followNames(history, plan, names));
  TRY(checkRecreated(listed, history, plan, refused, fromWalk));
  return plan;
}

}  // namespace

Result<Plan> MakePlan(const table::Table& rows, const History& history, std::size_t hashSize,
                      const PlanOptions& options) {
  return makePlan(rows, history, hashSize, options, false);
}

Result<Plan> MakePlan(const History& history, std::size_t hashSize, const PlanOptions& options) {
  return makePlan(table::Table(hashSize, &table::AsHeld), history, hashSize, options, true);
}

Status ValidateRecords(const std::vector<csvio::Record>& records,
                       const std::vector<std::string>& hashes) {
  return validateHashes(records, hashes.size(),
                        [&](std::size_t i) { return std::string_view(hashes[i]); });
}

}  // namespace chronoset::apply
