#include "internal/apply/apply.h"

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/apply/identities.h"
#include "internal/apply/refs.h"
#include "internal/gitrepo/name_index.h"
#include "internal/gitrepo/objects.h"
#include "internal/gitrepo/repo.h"
#include "internal/gitrepo/sign.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/platform/progress.h"
#include "internal/platform/unicode.h"

namespace chronoset::apply {

using platform::Errorf;
using platform::Fail;
using platform::Result;
using platform::Status;
using platform::Timestamp;

namespace {

constexpr std::uint32_t kNotListed = UINT32_MAX;

struct CommitDates {
  Timestamp author;
  Timestamp committer;
};

Result<CommitDates> parseDates(const gitrepo::CommitInfo& info) {
  auto author = platform::ParseRFC3339(info.AuthorDate);
  auto committer = platform::ParseRFC3339(info.CommitterDate);
  if (!author) {
    return Fail(Errorf("commit %s: invalid author_date %q: %w", info.Hash, info.AuthorDate,
                       author.error()));
  }
  if (!committer) {
    return Fail(Errorf("commit %s: invalid committer_date %q: %w", info.Hash, info.CommitterDate,
                       committer.error()));
  }
  return CommitDates{*author, *committer};
}

// A name or email cell is unedited when it holds exactly what export wrote for the commit. The
// commit's own bytes are then kept, so a Latin-1 name or one with a trailing space survives a
// rewrite of other rows.
bool unedited(const std::string& cell, const std::string& original) {
  return cell == csvio::ExportedCell(original);
}

const std::string& pick(const std::string& cell, const std::string& original) {
  return unedited(cell, original) ? original : cell;
}

// Which cells of a row differ from its commit. Dates compare as instants.
struct Edits {
  bool name = false;
  bool email = false;
  bool authorDate = false;
  bool committerDate = false;

  bool Any() const { return name || email || authorDate || committerDate; }
};

Edits editsOf(const csvio::Row& row, const gitrepo::CommitInfo& info, const CommitDates& dates) {
  return {.name = !unedited(row.AuthorName, info.AuthorName),
          .email = !unedited(row.AuthorEmail, info.AuthorEmail),
          .authorDate = !row.AuthorDate.SameInstant(dates.author),
          .committerDate = !row.CommitterDate.SameInstant(dates.committer)};
}

Status checkIdentity(int line, std::string_view column, const std::string& value) {
  const std::string stored = gitrepo::StoredIdent(value);
  if (stored != value) {
    return Fail(
        Errorf("line %d: invalid %s %q: git would store it as %q", line, column, value, stored));
  }
  return {};
}

// A fraction of a second is no reason to refuse: git stores the whole second (FormatGitDate).
Status checkDate(int line, std::string_view column, const std::string& text, const Timestamp& t) {
  if (t.Seconds < 0) {
    return Fail(
        Errorf("line %d: invalid %s %q: git cannot store a date before 1970", line, column, text));
  }
  return {};
}

// An edited cell must be one that git stores exactly as the file holds it, so that a rewrite
// never stops halfway, or silently writes something else, for a cause seen here.
Status checkEditedCells(std::size_t i, const csvio::Row& row,
                        std::span<const csvio::DateCell> dateCells, const Edits& edits) {
  const int line = static_cast<int>(i + 2);
  if (edits.name) {
    if (row.AuthorName.empty())
      return Fail(Errorf("line %d: empty author_name", line));
    TRY(checkIdentity(line, "author_name", row.AuthorName));
  }
  if (edits.email) {
    if (row.AuthorEmail.empty())
      return Fail(Errorf("line %d: empty author_email", line));
    if (!csvio::IsValidEmail(row.AuthorEmail))
      return Fail(Errorf("line %d: invalid author_email %q", line, row.AuthorEmail));
    TRY(checkIdentity(line, "author_email", row.AuthorEmail));
  }
  if (edits.authorDate) {
    TRY(checkDate(line, "author_date",
                  csvio::DateText(dateCells, i, csvio::DateColumn::Author, row.AuthorDate),
                  row.AuthorDate));
  }
  if (edits.committerDate) {
    TRY(checkDate(line, "committer_date",
                  csvio::DateText(dateCells, i, csvio::DateColumn::Committer, row.CommitterDate),
                  row.CommitterDate));
  }
  return {};
}

// The parents of every listed commit as positions in the list, in the order git names them;
// kNotListed for a parent outside it. Two flat arrays rather than a list per commit.
class ParentTable {
 public:
  explicit ParentTable(std::size_t commits) { start_.reserve(commits + 1); }

  void Add(std::span<const std::uint32_t> parents) {
    start_.push_back(static_cast<std::uint32_t>(positions_.size()));
    positions_.insert(positions_.end(), parents.begin(), parents.end());
  }

  std::span<const std::uint32_t> Of(std::size_t i) const {
    const std::uint32_t end =
        i + 1 < start_.size() ? start_[i + 1] : static_cast<std::uint32_t>(positions_.size());
    return std::span(positions_).subspan(start_[i], end - start_[i]);
  }

 private:
  std::vector<std::uint32_t> start_;
  std::vector<std::uint32_t> positions_;
};

// One changed field for the dry run's report: its column, the value export wrote, the file's,
// and for a date with a fraction of a second the whole second that git stores.
struct FieldChange {
  std::string_view column;
  std::string before;
  std::string after;
  std::string stored = {};
};

struct RowChange {
  std::size_t position;
  std::vector<FieldChange> fields;
};

FieldChange dateChange(std::string_view column, const Timestamp& before,
                       std::span<const csvio::DateCell> dateCells, std::size_t i,
                       csvio::DateColumn cell, const Timestamp& after) {
  return {column, platform::FormatRFC3339(before), csvio::DateText(dateCells, i, cell, after),
          after.Nanos != 0 ? platform::FormatRFC3339(after) : std::string()};
}

std::vector<FieldChange> fieldChanges(std::size_t i, const csvio::Row& row,
                                      std::span<const csvio::DateCell> dateCells,
                                      const gitrepo::CommitInfo& info, const CommitDates& dates,
                                      const Edits& edits) {
  std::vector<FieldChange> fields;
  if (edits.name)
    fields.push_back({"author_name", csvio::ExportedCell(info.AuthorName), row.AuthorName});
  if (edits.email)
    fields.push_back({"author_email", csvio::ExportedCell(info.AuthorEmail), row.AuthorEmail});
  if (edits.authorDate) {
    fields.push_back(dateChange("author_date", dates.author, dateCells, i,
                                csvio::DateColumn::Author, row.AuthorDate));
  }
  if (edits.committerDate) {
    fields.push_back(dateChange("committer_date", dates.committer, dateCells, i,
                                csvio::DateColumn::Committer, row.CommitterDate));
  }
  return fields;
}

// What the first pass learns of the history: the listed commits, which rows changed, every
// commit's parents, and the few commits whose committer name git would refuse to write again.
struct History {
  ParentTable parents;
  std::vector<bool> changed;
  std::size_t changes = 0;
  std::vector<RowChange> report;  // filled for a dry run only
  // position: the committer and git's reason
  std::unordered_map<std::uint32_t, std::pair<Identity, std::string>> refusedCommitter;
  // the commits whose message git re-encodes when it prints them
  std::vector<std::uint32_t> reencoded;
  gitrepo::NameIndex index;  // each listed hash, oldest first, and the position of each
};

// The file's rows (Records or Rows) against the listed commits, listed(i) the hash at position i:
// the same number, the same hash at every position.
template <typename FileRows, typename Listed>
Status validateHashes(const FileRows& rows, std::size_t count, const Listed& listed) {
  if (rows.size() != count) {
    return Fail(
        Errorf("commit count mismatch: CSV has %d, repository has %d", rows.size(), count));
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (std::string_view(rows[i].Hash) != listed(i)) {
      return Fail(
          Errorf("line %d: hash mismatch: expected %s, got %s", i + 2, listed(i), rows[i].Hash));
    }
  }
  return {};
}

// Compares one row with its commit, checks the row's edited cells and notes the change.
Status compareRow(std::size_t i, const csvio::Row& row,
                  std::span<const csvio::DateCell> dateCells, const gitrepo::CommitInfo& info,
                  bool keepReport, History& history) {
  TRY_ASSIGN(const CommitDates dates, parseDates(info));
  const Edits edits = editsOf(row, info, dates);
  TRY(checkEditedCells(i, row, dateCells, edits));
  if (edits.Any()) {
    history.changed[i] = true;
    ++history.changes;
    if (keepReport)
      history.report.push_back({i, fieldChanges(i, row, dateCells, info, dates, edits)});
  }
  return {};
}

// A file that does not match the listing may have been exported in the other mode: read that
// listing too, and if it is the file's, say which option applies it.
platform::Error withOtherMode(std::stop_token stop, const gitrepo::Repo& repo,
                              const csvio::Rows& rows, bool branches,
                              const platform::Error& mismatch) {
  std::size_t walked = 0;
  bool matches = true;
  const auto compare = [&](std::size_t i, gitrepo::CommitInfo& info) -> Status {
    matches = matches && i < rows.size() && rows[rows.size() - 1 - i].Hash == info.Hash;
    ++walked;
    return {};
  };
  if (!repo.ReadHistory(stop, compare, !branches) || !matches || walked != rows.size())
    return mismatch;
  return Errorf("%w; the file lists the commits of %s: apply it %s -branches", mismatch,
                branches ? "HEAD" : "every local branch", branches ? "without" : "with");
}

// The first pass: one walk of the history through one git stream, each commit compared with its
// row and every edited cell checked. git walks newest first, so the row of the walk's i-th commit
// is the i-th from the end, as long as the file lists as many commits as the walk. A file that
// does not match the history is reported before any row's own fault, and of the faults the
// first row's, as if the rows had been checked in order once the listing matched.
Result<History> detectChanges(std::stop_token stop, const gitrepo::Repo& repo,
                              const csvio::Rows& rows, bool keepReport,
                              bool branches, IdentityLedger& identities) {
  const std::size_t count = rows.size();
  const std::size_t hashSize = repo.HashSize;
  History history{ParentTable(count), std::vector<bool>(count), 0, {}, {}, {},
                  gitrepo::NameIndex(hashSize)};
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
  const auto read = [&](std::size_t walked, gitrepo::CommitInfo& info) -> Status {
    ++listed;
    parentStart.push_back(static_cast<std::uint32_t>(parentHashes.size()));
    for (const std::string& parent : info.Parents)
      parentHashes += parent;
    const std::size_t i = count - 1 - walked;
    if (walked < count && rows[i].Hash != info.Hash)
      differs.emplace(i, info.Hash);
    if (walked < count && rows[i].Hash == info.Hash) {
      const csvio::Row row = rows[i];
      if (!gitrepo::detail::namesUtf8(info.Encoding))
        history.reencoded.push_back(static_cast<std::uint32_t>(i));
      if (std::string refused = gitrepo::RefusedName(info.CommitterName); !refused.empty()) {
        history.refusedCommitter.emplace(
            static_cast<std::uint32_t>(i),
            std::pair(Identity{info.CommitterName, info.CommitterEmail},
                      platform::Sprintf("committer name %q: %s", info.CommitterName, refused)));
      }
      if (Status compared = compareRow(i, row, rows.DateCells, info, keepReport, history);
          !compared) {
        rowFault = compared.error();
      } else {
        identities.Add(static_cast<std::uint32_t>(i), info,
                       {pick(row.AuthorName, info.AuthorName),
                        pick(row.AuthorEmail, info.AuthorEmail)});
      }
    }
    progress.Update(std::min(walked + 1, count));
    return {};
  };
  TRY(repo.ReadHistory(stop, read, branches));
  progress.Done();
  if (listed == 0)
    return Fail(platform::Error("no commits to apply"));
  std::reverse(history.report.begin(), history.report.end());
  // The listed hash at a position: the file's, but where the first difference was seen.
  const auto listedHash = [&](std::size_t i) {
    return differs && differs->first == i ? std::string_view(differs->second) : rows[i].Hash;
  };
  if (Status valid = validateHashes(rows, listed, listedHash); !valid)
    return Fail(withOtherMode(stop, repo, rows, branches, valid.error()));
  if (rowFault)
    return Fail(*rowFault);

  // The listed hashes are now the file's.
  gitrepo::NameIndex& position = history.index;
  position.Reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    position.Add(rows[i].Hash);
  std::vector<std::uint32_t> parents;
  parentStart.push_back(static_cast<std::uint32_t>(parentHashes.size()));
  for (std::size_t walked = count; walked-- > 0;) {
    parents.clear();
    for (std::uint32_t at = parentStart[walked]; at < parentStart[walked + 1];
         at += static_cast<std::uint32_t>(hashSize)) {
      const std::uint32_t found = position.Find(std::string_view(parentHashes).substr(at, hashSize));
      parents.push_back(found == gitrepo::NameIndex::kAbsent ? kNotListed : found);
    }
    history.parents.Add(parents);
  }
  return history;
}

// With -committer, a commit whose committer is a replaced author is recreated with the new
// identity, whether or not its row changed; the dry run reports its committer cells. Only rows
// whose own cells changed count as changed.
void addCommitterChanges(History& history,
                         const std::vector<IdentityLedger::CommitterChange>& changes,
                         bool keepReport) {
  std::vector<RowChange> report;
  report.reserve(history.report.size() + changes.size());
  auto rows = history.report.begin();
  for (const IdentityLedger::CommitterChange& change : changes) {
    history.changed[change.Position] = true;
    if (!keepReport)
      continue;
    for (; rows != history.report.end() && rows->position < change.Position; ++rows)
      report.push_back(std::move(*rows));
    if (rows == history.report.end() || rows->position != change.Position)
      report.push_back({change.Position, {}});
    else
      report.push_back(std::move(*rows++));
    std::vector<FieldChange>& fields = report.back().fields;
    if (change.To.Name != change.From.Name)
      fields.push_back({"committer_name", csvio::ExportedCell(change.From.Name), change.To.Name});
    if (change.To.Email != change.From.Email) {
      fields.push_back(
          {"committer_email", csvio::ExportedCell(change.From.Email), change.To.Email});
    }
  }
  if (!keepReport)
    return;
  for (; rows != history.report.end(); ++rows)
    report.push_back(std::move(*rows));
  history.report = std::move(report);
}

// Every listed commit once, each after all of its listed parents. git lists commits by date, and
// a skewed clock puts a child before its parent; where every parent already comes first, this is
// the list order itself.
std::vector<std::uint32_t> parentsFirstOrder(const ParentTable& parents, std::size_t count) {
  enum : std::uint8_t { kNew, kWaiting, kDone };
  std::vector<std::uint8_t> state(count, kNew);
  std::vector<std::uint32_t> order;
  order.reserve(count);
  // A depth-first walk without recursion: a history may chain tens of thousands of commits.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;  // commit, next parent to visit
  for (std::uint32_t root = 0; root < count; ++root) {
    if (state[root] != kNew)
      continue;
    state[root] = kWaiting;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      const auto [commit, next] = stack.back();
      const std::span<const std::uint32_t> of = parents.Of(commit);
      if (next < of.size()) {
        ++stack.back().second;
        const std::uint32_t parent = of[next];
        if (parent != kNotListed && state[parent] == kNew) {
          state[parent] = kWaiting;
          stack.emplace_back(parent, 0);
        }
        continue;
      }
      state[commit] = kDone;
      order.push_back(commit);
      stack.pop_back();
    }
  }
  return order;
}

// A commit is recreated when its row changed or any of its parents is recreated; every other
// commit is kept as it is, with its hash, signature and exact bytes.
std::vector<bool> commitsToRecreate(const History& history, std::span<const std::uint32_t> order) {
  std::vector<bool> recreate = history.changed;
  for (const std::uint32_t commit : order) {
    for (const std::uint32_t parent : history.parents.Of(commit)) {
      if (parent != kNotListed && recreate[parent])
        recreate[commit] = true;
    }
  }
  return recreate;
}

// What git would refuse halfway through the rewrite and the first pass could not see: a commit
// to recreate whose author or committer name git refuses (unless -committer gives it a new
// committer), or whose parents a shallow clone does not have. One cat-file reads the objects of the
// commits to recreate that git lists without parents: in a shallow clone, the oldest ones.
Status checkRecreated(std::stop_token stop, const gitrepo::Repo& repo,
                      const csvio::Rows& rows, const gitrepo::NameIndex& hashes,
                      const History& history, const std::vector<bool>& recreate,
                      const IdentityMap& committers) {
  std::vector<std::string> roots;
  for (std::size_t i = 0; i < hashes.Size(); ++i) {
    if (recreate[i] && history.parents.Of(i).empty())
      roots.emplace_back(hashes[i]);
  }
  TRY_ASSIGN(const std::vector<std::vector<std::string>> named, repo.ObjectParents(stop, roots));
  std::size_t root = 0;
  for (std::size_t i = 0; i < hashes.Size(); ++i) {
    if (!recreate[i])
      continue;
    const int line = static_cast<int>(i + 2);
    const std::string& name = rows[i].AuthorName;
    if (name.empty())
      return Fail(Errorf("line %d: empty author_name", line));
    if (gitrepo::StoredIdent(name).empty()) {
      return Fail(Errorf("line %d: invalid author_name %q: git would store it as %q", line, name,
                         ""));
    }
    if (const auto refused = history.refusedCommitter.find(static_cast<std::uint32_t>(i));
        refused != history.refusedCommitter.end() && !committers.contains(refused->second.first)) {
      return Fail(Errorf("line %d: commit %s cannot be recreated: its %s", line, hashes[i],
                         refused->second.second));
    }
    if (history.parents.Of(i).empty() && !named[root++].empty()) {
      return Fail(Errorf(
          "commit %s: its parents are not in this shallow clone; fetch them first (git fetch "
          "--unshallow)",
          hashes[i]));
    }
  }
  return {};
}

// What the second pass made: the new hash of each recreated position, one after another at the
// repository's hash length (zeros elsewhere), and how many of the recreated commits carried a
// signature.
struct Rewritten {
  std::string created;
  std::size_t signaturesDropped = 0;
};

// The second pass: the commits to recreate, parents first, read again raw through one
// `git cat-file --batch` and written through one git fast-import with their rows' identities and
// dates (with write false, only named: nothing reaches the repository; with a signer, each
// signed and written on its own). The few commits that git prints otherwise than it stores them
// (their message in another encoding than UTF-8) are read as git prints them, through one git log,
// first.
Result<Rewritten> rewrite(std::stop_token stop, const gitrepo::Repo& repo,
                          const csvio::Rows& rows, const gitrepo::NameIndex& hashes,
                          const History& history, std::span<const std::uint32_t> order,
                          const std::vector<bool>& recreate,
                          std::size_t recreated, const IdentityMap& committers, bool write,
                          const gitrepo::Signer* signer = nullptr) {
  std::vector<std::uint32_t> positions;
  positions.reserve(recreated);
  for (const std::uint32_t i : order) {
    if (recreate[i])
      positions.push_back(i);
  }
  std::vector<std::string> reencoded;
  for (const std::uint32_t i : history.reencoded) {
    if (recreate[i])
      reencoded.emplace_back(hashes[i]);
  }
  std::unordered_map<std::string, gitrepo::CommitInfo> printed;
  TRY(repo.ReadCommits(stop, reencoded, [&](std::size_t, gitrepo::CommitInfo& info) {
    printed.emplace(info.Hash, std::move(info));
    return Status();
  }));

  TRY_ASSIGN(gitrepo::CommitWriter writer,
             gitrepo::CommitWriter::Start(stop, repo, write, signer));
  writer.Reserve(recreated);
  const std::size_t hashSize = repo.HashSize;
  std::string created(hashes.Size() * hashSize, '\0');
  const auto createdAt = [&](std::size_t i) {
    return std::string_view(created).substr(i * hashSize, hashSize);
  };
  // A signer may ask for a passphrase on the terminal at any commit: no progress line then,
  // which its prompt would be written over.
  std::optional<platform::Progress> progress;
  if (signer == nullptr)
    progress.emplace(write ? "Rewriting commits" : "Hashing commits", recreated);
  std::vector<std::string> parents;
  const auto recreateOne = [&](std::size_t k, gitrepo::CommitInfo& info) -> Status {
    const std::uint32_t i = positions[k];
    const std::string_view hash = hashes[i];
    const csvio::Row row = rows[i];

    const std::span<const std::uint32_t> listed = history.parents.Of(i);
    parents.clear();
    for (std::size_t p = 0; p < info.Parents.size(); ++p) {
      const std::uint32_t parent = p < listed.size() ? listed[p] : kNotListed;
      if (parent == kNotListed)
        return Fail(Errorf("commit %s: parent %s not rewritten", hash, info.Parents[p]));
      parents.emplace_back(recreate[parent] ? createdAt(parent) : hashes[parent]);
    }

    Identity committer = NewCommitter(committers, info);
    const gitrepo::CommitMeta meta{
        // A commit that had no message part gets none: its headers, a blank line, nothing.
        .Message = info.NoMessage ? std::string()
                                  : gitrepo::NormalizeCommitMessage(info.Message) + "\n",
        .AuthorName = pick(row.AuthorName, info.AuthorName),
        .AuthorEmail = pick(row.AuthorEmail, info.AuthorEmail),
        .AuthorDate = FormatGitDate(row.AuthorDate),
        .CommitterName = std::move(committer.Name),
        .CommitterEmail = std::move(committer.Email),
        .CommitterDate = FormatGitDate(row.CommitterDate),
    };
    auto commit = writer.Write(info.Tree, parents, meta);
    if (!commit) {
      return Fail(Errorf(writer.SignFailed() ? "sign commit %s: %w" : "rewrite commit %s: %w",
                         hashes[positions[writer.FailedCommit()]], commit.error()));
    }
    created.replace(i * hashSize, hashSize, *commit);
    if (progress)
      progress->Update(k + 1);
    return {};
  };
  gitrepo::ObjectReader objects(repo, stop);
  std::size_t signatures = 0;
  const auto visit = [&](std::size_t k, gitrepo::RawObject& object) -> Status {
    const std::string_view hash = hashes[positions[k]];
    if (object.Type != "commit")
      return Fail(Errorf("show commit %s: git cat-file: a %s, not a commit", hash, object.Type));
    signatures += gitrepo::detail::isSigned(gitrepo::detail::commitHeader(object.Bytes));
    if (const auto found = printed.empty() ? printed.end() : printed.find(std::string(hash));
        found != printed.end()) {
      return recreateOne(k, found->second);
    }
    if (std::optional<gitrepo::CommitInfo> info =
            gitrepo::detail::commitFromObject(std::string(hash), object.Bytes)) {
      return recreateOne(k, *info);
    }
    // An object git would print otherwise (a NUL byte, an identity it cannot split): as git
    // prints it, on its own.
    return repo.ReadCommits(stop, {std::string(hash)}, [&](std::size_t, gitrepo::CommitInfo& info) {
      return recreateOne(k, info);
    });
  };
  // An error of git's own belongs to the commit it was to give next; those of visit name theirs.
  std::size_t given = 0;
  std::optional<platform::Error> visitFailed;
  Status streamed = objects.Stream(
      positions.size(), [&](std::size_t k) { return hashes[positions[k]]; },
      [&](std::size_t k, gitrepo::RawObject& object) -> Status {
        given = k + 1;
        Status done = visit(k, object);
        if (!done)
          visitFailed = done.error();
        return done;
      });
  if (visitFailed)
    return Fail(*visitFailed);
  if (streamed)
    streamed = objects.Close();
  if (!streamed) {
    return Fail(Errorf("show commit %s: %w", hashes[positions[std::min(given, positions.size() - 1)]],
                       streamed.error()));
  }
  if (Status closed = writer.Close(); !closed) {
    return Fail(Errorf("rewrite commit %s: %w", hashes[positions[writer.FailedCommit()]],
                       closed.error()));
  }
  if (progress)
    progress->Done();
  return Rewritten{std::move(created), signatures};
}

Status requireCleanTree(std::stop_token stop, const gitrepo::Repo& repo) {
  TRY_ASSIGN(const std::vector<std::string> dirty, repo.DirtyPaths(stop));
  if (dirty.empty())
    return {};
  std::string joined;
  for (const std::string& path : dirty) {
    if (!joined.empty())
      joined += ", ";
    joined += path;
  }
  return Fail(
      Errorf("working tree has staged or unstaged changes to tracked files (%s); commit, stash, or "
             "re-run with -allow-dirty",
             joined));
}

void reportChanges(const gitrepo::NameIndex& hashes, const History& history) {
  for (const RowChange& row : history.report) {
    std::vector<std::string> keys;
    keys.reserve(row.fields.size() * 3);  // never reallocated: the attributes point into it
    std::vector<platform::log::Attr> attrs{{"line", row.position + 2},
                                           {"commit", hashes[row.position]}};
    for (const FieldChange& field : row.fields) {
      attrs.emplace_back(keys.emplace_back(std::string(field.column) + ".old"), field.before);
      attrs.emplace_back(keys.emplace_back(std::string(field.column) + ".new"), field.after);
      if (!field.stored.empty())
        attrs.emplace_back(keys.emplace_back(std::string(field.column) + ".stored"), field.stored);
    }
    platform::log::Emit(platform::log::Level::Info, "would change", attrs);
  }
}

// Committer and tagger lines that still hold an author identity the file replaces, after this
// apply: all of them without -committer, the taggers with -committer but without -tags.
void warnStaleIdentities(std::size_t commits, std::size_t tags, const Options& options) {
  if (!options.committer && commits + tags != 0) {
    if (tags == 0) {
      platform::log::Warn(
          "committer lines still hold an author identity that the file replaces; -committer "
          "replaces them too",
          {{"commits", commits}});
    } else {
      platform::log::Warn(
          "committer and tagger lines still hold an author identity that the file replaces; "
          "-committer -tags replaces them too",
          {{"commits", commits}, {"tags", tags}});
    }
  } else if (options.committer && !options.tags && tags != 0) {
    platform::log::Warn(
        "tagger lines still hold an author identity that the file replaces; -tags replaces them "
        "too",
        {{"tags", tags}});
  }
}

// The branches that move: the checked-out one, or with -branches every local branch at a
// replaced commit. Each is refused if it moved while apply read the history.
Result<std::vector<gitrepo::RefUpdate>> branchMoves(
    const std::string& ref, const std::string& oldTip, const gitrepo::NameIndex& listed,
    const StaleRefs& refs, const Options& options) {
  std::vector<gitrepo::RefUpdate> moves;
  if (!options.branches) {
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
      return Fail(Errorf(
          "update ref %s: the branch moved to %s while apply read the branches; nothing was "
          "written, run apply again",
          other.Name, other.Object));
    }
  }
  for (const StaleRef& branch : refs.Branches)
    moves.push_back({branch.Ref.Name, "", branch.Commit});
  return moves;
}

std::string refsMoved(std::size_t branches, std::size_t tags, bool tagsAsked) {
  std::string what = branches == 1 ? "1 branch" : platform::Sprintf("%d branches", branches);
  if (tagsAsked)
    what += platform::Sprintf(" and %d tags", tags);
  return what;
}

}  // namespace

Status Undo(std::stop_token stop, const std::string& repoPath, bool dryRun) {
  TRY_ASSIGN(const gitrepo::Repo repo, gitrepo::Open(repoPath));
  TRY_ASSIGN(const std::vector<gitrepo::RefInfo> record,
             repo.ListRefs(stop, {std::string(kRecordPrefix)}));
  if (record.empty()) {
    platform::log::Info("nothing to undo");
    return {};
  }
  const auto recorded = std::find_if(record.begin(), record.end(), [](const gitrepo::RefInfo& ref) {
    return ref.Name == kRecordRef;
  });
  if (recorded == record.end())
    return Fail(Errorf("read undo record: %s is missing", kRecordRef));
  gitrepo::ObjectReader objects(repo, stop);
  auto object = objects.Read(recorded->Object);
  if (!object)
    return Fail(Errorf("read undo record %s: %w", kRecordRef, object.error()));
  TRY(objects.Close());
  auto parsed = detail::parseRecordTag(object->Bytes, repo.HashSize);
  if (object->Type != "tag" || !parsed)
    return Fail(Errorf("read undo record %s: not an undo record", kRecordRef));
  // Each entry: Name, where the apply left it (New) and where it was before (Old).
  const std::vector<gitrepo::RefUpdate>& entries = *parsed;

  // Each reference must still be where the apply left it.
  TRY_ASSIGN(const std::vector<gitrepo::RefInfo> refs, repo.ListRefs(stop, {}));
  std::unordered_map<std::string_view, std::string_view> now;
  for (const gitrepo::RefInfo& ref : refs)
    now.emplace(ref.Name, ref.Object);
  std::vector<std::string> moved;
  for (const gitrepo::RefUpdate& entry : entries) {
    const auto found = now.find(entry.Name);
    if (found == now.end()) {
      moved.push_back(platform::Sprintf("%s, which the last apply left at %s, is gone",
                                        entry.Name, entry.New));
    } else if (found->second != entry.New) {
      moved.push_back(platform::Sprintf("%s, which the last apply left at %s, is now at %s",
                                        entry.Name, entry.New, found->second));
    }
  }
  if (!moved.empty()) {
    std::string more;
    if (moved.size() > 1)
      more = platform::Sprintf(" (and %d more refs moved since)", moved.size() - 1);
    return Fail(Errorf("cannot undo: %s%s; nothing was moved", moved.front(), more));
  }

  std::vector<gitrepo::RefUpdate> updates;
  for (const gitrepo::RefUpdate& entry : entries) {
    if (dryRun) {
      platform::log::Info("would move back",
                          {{"ref", entry.Name}, {"from", entry.New}, {"to", entry.Old}});
    }
    updates.push_back({entry.Name, entry.Old, entry.New});
  }
  if (dryRun) {
    platform::log::Info("dry run: nothing written", {{"refs", entries.size()}});
    return {};
  }
  for (const gitrepo::RefInfo& ref : record)
    updates.push_back({ref.Name, "", ref.Object});
  const std::string reason =
      platform::Sprintf("chronoset undo: moved %d refs back", entries.size());
  if (Status updated = repo.UpdateRefs(stop, reason, updates); !updated)
    return Fail(Errorf("undo: %w; no ref was moved", updated.error()));
  platform::log::Info("moved every ref back to where it was before the last apply",
                      {{"refs", entries.size()}});
  return {};
}

Status ValidateRecords(const std::vector<csvio::Record>& records,
                       const std::vector<std::string>& hashes) {
  return validateHashes(records, hashes.size(),
                        [&](std::size_t i) { return std::string_view(hashes[i]); });
}

std::string FormatGitDate(const Timestamp& t) {
  const char* sign = t.Offset < 0 ? "-" : "+";
  const std::int32_t offset = std::abs(t.Offset);
  return platform::Sprintf("%d %s%02d%02d", t.Seconds, sign, offset / 3600, offset % 3600 / 60);
}

Status Run(std::stop_token stop, const std::string& repoPath, const std::string& filePath,
           const Options& options) {
  if (platform::TrimSpace(filePath).empty())
    return Fail(platform::Error("apply requires -file"));
  TRY_ASSIGN(const gitrepo::Repo repo, gitrepo::Open(repoPath));
  // With -branches there is no one branch to move: a detached HEAD is no obstacle.
  std::string branch;
  if (auto current = repo.CurrentBranch(stop); current) {
    branch = std::move(*current);
  } else if (!options.branches) {
    return Fail(current.error());
  }
  if (!options.allowDirty)
    TRY(requireCleanTree(stop, repo));
  TRY_ASSIGN(const csvio::Rows rows,
             csvio::ReadRowsFile(filePath, {.HashSize = repo.HashSize}));
  IdentityLedger identities;
  TRY_ASSIGN(History history,
             detectChanges(stop, repo, rows, options.dryRun, options.branches, identities));
  const gitrepo::NameIndex& hashes = history.index;
  if (history.changes == 0) {
    platform::log::Info("nothing to do");
    return {};
  }
  IdentityMap committers;
  if (options.committer) {
    TRY_ASSIGN(committers, identities.Replacements());
    addCommitterChanges(history, identities.CommittedBy(committers), options.dryRun);
  }
  const std::vector<std::uint32_t> order = parentsFirstOrder(history.parents, hashes.Size());
  const std::vector<bool> recreate = commitsToRecreate(history, order);
  TRY(checkRecreated(stop, repo, rows, hashes, history, recreate, committers));
  std::size_t recreated = 0;
  for (const bool r : recreate)
    recreated += r ? 1 : 0;
  const std::string ref = branch.empty() ? std::string() : "refs/heads/" + branch;

  // The refs around the history, read before anything is written. Tag objects are read only
  // where a tagger line may hold a replaced identity.
  const bool taggers = identities.ReplacesAny();
  std::string created;  // the new hash of each recreated position, once known
  const Replacements replacements(history.index, recreate, created);
  TRY_ASSIGN(const StaleRefs stale,
             FindStaleRefs(stop, repo, options.branches ? std::string() : ref, replacements,
                           history.index, taggers));
  gitrepo::ObjectReader objects(repo, stop);
  std::size_t staleTaggers = 0;
  if (taggers && !(options.committer && options.tags)) {
    TRY_ASSIGN(staleTaggers,
               CountStaleTaggers(objects, stale, [&](const Identity& identity) {
                 return identities.Replaces(identity);
               }));
  }
  const IdentityMap noTaggers;
  const IdentityMap& newTaggers = options.committer ? committers : noTaggers;

  // With -sign, the signer git would run, read before anything is written; without it, how many
  // of the commits to recreate lose their signature.
  std::optional<gitrepo::Signer> signer;
  std::size_t signaturesDropped = 0;
  if (options.sign) {
    TRY_ASSIGN(signer, gitrepo::Signer::Load(stop, repo));
  } else if (options.dryRun && !(options.tags || options.branches)) {
    // An apply counts them as it reads the commits again; this dry run does not read them.
    std::vector<std::string> wanted;
    for (std::size_t i = 0; i < hashes.Size(); ++i) {
      if (recreate[i])
        wanted.emplace_back(hashes[i]);
    }
    TRY_ASSIGN(const std::vector<bool> signed_, repo.SignedCommits(stop, wanted));
    signaturesDropped = static_cast<std::size_t>(std::count(signed_.begin(), signed_.end(), true));
  }

  if (options.dryRun) {
    reportChanges(hashes, history);
    // Where tags or branches would move, the new commits are hashed without being written, so
    // that each one's new target is known. A signed commit's hash is not known before it is
    // signed, and the dry run signs nothing.
    if ((options.tags || options.branches) && !options.sign) {
      TRY_ASSIGN(Rewritten named,
                 rewrite(stop, repo, rows, hashes, history, order, recreate, recreated,
                         committers, /*write=*/false));
      created = std::move(named.created);
      signaturesDropped = named.signaturesDropped;
    }
    TagMoves tags;
    if (options.tags) {
      TRY_ASSIGN(tags, RewriteTags(objects, nullptr, nullptr, stale, replacements, newTaggers));
    }
    ReportRefMoves(options.branches ? stale.Branches : std::vector<StaleRef>{}, tags.Moved,
                   replacements);
    if (signer) {
      std::vector<platform::log::Attr> signing{{"commits", recreated}};
      if (options.tags)
        signing.emplace_back("tags", tags.NewObjects);
      signing.emplace_back("format", signer->Format());
      signing.emplace_back("key", signer->Key());
      platform::log::Emit(platform::log::Level::Info, "would sign", signing);
    }
    std::vector<platform::log::Attr> attrs{{"commits", hashes.Size()},
                                           {"changed", history.changes},
                                           {"kept", hashes.Size() - recreated},
                                           {"recreated", recreated}};
    if (!signer)
      attrs.emplace_back("commit_signatures_dropped", signaturesDropped);
    if (options.branches)
      attrs.emplace_back("branches", stale.Branches.size());
    if (options.tags)
      attrs.emplace_back("tags", tags.Moved.size());
    platform::log::Emit(platform::log::Level::Info, "dry run: nothing written", attrs);
    warnStaleIdentities(identities.StaleCommitters(), staleTaggers, options);
    WarnStaleRefs(stale, options.tags, options.branches);
    return {};
  }

  TRY_ASSIGN(const std::string oldTip, repo.HeadHash(stop));
  TRY_ASSIGN(std::vector<gitrepo::RefUpdate> moves,
             branchMoves(ref, oldTip, history.index, stale, options));
  TRY_ASSIGN(Rewritten written,
             rewrite(stop, repo, rows, hashes, history, order, recreate, recreated, committers,
                     /*write=*/true, signer ? &*signer : nullptr));
  created = std::move(written.created);
  signaturesDropped = written.signaturesDropped;
  for (gitrepo::RefUpdate& move : moves)
    move.New = *replacements.Find(move.Old);
  const std::size_t branchesMoved = moves.size();
  std::vector<std::string> oldTypes(branchesMoved, "commit");

  // New tag objects and the undo record go through one writer.
  TRY_ASSIGN(gitrepo::ObjectWriter tagWriter, gitrepo::ObjectWriter::Start(stop, repo, "tag"));
  TagMoves tags;
  if (options.tags) {
    TRY_ASSIGN(tags, RewriteTags(objects, &tagWriter, signer ? &*signer : nullptr, stale,
                                 replacements, newTaggers));
    for (std::size_t i = 0; i < tags.Updates.size(); ++i) {
      moves.push_back(tags.Updates[i]);
      oldTypes.push_back(tags.Moved[i].Ref.Type);
    }
  }
  TRY(objects.Close());
  TRY_ASSIGN(const std::vector<gitrepo::RefUpdate> record,
             RecordUpdates(tagWriter, moves, oldTypes, stale.Record));
  TRY(tagWriter.Close());

  // The reason goes into each moved branch's reflog.
  std::string reason =
      platform::Sprintf("chronoset apply: recreated %d of %d commits", recreated, hashes.Size());
  if (options.branches)
    reason += platform::Sprintf(", moved %d branches", branchesMoved);
  if (options.tags)
    reason += platform::Sprintf(", moved %d tags", tags.Updates.size());
  std::vector<gitrepo::RefUpdate> updates = moves;
  updates.insert(updates.end(), record.begin(), record.end());
  if (Status updated = repo.UpdateRefs(stop, reason, updates); !updated) {
    if (!options.branches && !options.tags)
      return Fail(Errorf("update ref %s: %w", ref, updated.error()));
    if (!options.branches) {
      return Fail(Errorf("update ref %s and %d tags: %w; no ref was moved", ref,
                         tags.Updates.size(), updated.error()));
    }
    return Fail(Errorf("update %s: %w; no ref was moved",
                       refsMoved(branchesMoved, tags.Updates.size(), options.tags),
                       updated.error()));
  }

  std::vector<platform::log::Attr> attrs;
  if (!branch.empty()) {
    const std::optional<std::string_view> newTip = replacements.Find(oldTip);
    attrs = {{"branch", branch},
             {"commits", hashes.Size()},
             {"changed", history.changes},
             {"old_tip", oldTip},
             {"new_tip", newTip ? *newTip : std::string_view(oldTip)}};
  } else {
    attrs = {{"commits", hashes.Size()}, {"changed", history.changes}};
  }
  if (signer)
    attrs.emplace_back("signed_commits", recreated);
  else
    attrs.emplace_back("commit_signatures_dropped", signaturesDropped);
  if (options.branches)
    attrs.emplace_back("branches", branchesMoved);
  if (options.tags) {
    attrs.emplace_back("tags", tags.Updates.size());
    attrs.emplace_back("signatures_dropped", tags.DroppedSignatures);
    if (signer)
      attrs.emplace_back("signed_tags", tags.NewObjects);
  }
  attrs.emplace_back("repo", repo.Dir);
  platform::log::Emit(platform::log::Level::Info, "rewrote commit history", attrs);
  warnStaleIdentities(identities.StaleCommitters(), staleTaggers, options);
  WarnStaleRefs(stale, options.tags, options.branches);
  if (branch.empty()) {
    if (const std::optional<std::string_view> detached = replacements.Find(oldTip); detached) {
      platform::log::Warn(
          "HEAD is detached at a replaced commit and stays there; check out a branch or the "
          "new commit",
          {{"head", oldTip}, {"new_commit", *detached}});
    }
  }
  platform::log::Info("chronoset undo puts the moved refs back", {{"refs", moves.size()}});
  platform::log::Warn(
      "history was rewritten; use git push --force-with-lease if the branch was already pushed");
  return {};
}

}  // namespace chronoset::apply
