// What an apply will do, decided before anything is written: which listed commits the file
// changes, which are kept and which recreated, who becomes the author and committer of each
// recreated commit, the order to write them in, and the identities that committer and tagger
// lines take. The dry run prints the plan; the rewrite executes it. The plan reads the file's
// table and a history, and nothing else: tests build one from rows and commits in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/apply/identities.h"
#include "internal/apply/message_names.h"
#include "internal/apply/spreadsheet_changes.h"
#include "internal/csvio/csvio.h"
#include "internal/gitrepo/log.h"
#include "internal/gitrepo/name_index.h"
#include "internal/gitrepo/object_format.h"
#include "internal/platform/error.h"
#include "internal/table/table.h"

namespace chronoset::apply {

// A parent outside the listed commits.
inline constexpr std::uint32_t kNotListed = UINT32_MAX;

// For each listed commit, positions in the list, in the order given; kNotListed for one outside
// it. Two flat arrays rather than a list per commit.
class PositionTable {
 public:
  explicit PositionTable(std::size_t commits) { start_.reserve(commits + 1); }

  void Add(std::span<const std::uint32_t> positions) {
    start_.push_back(static_cast<std::uint32_t>(positions_.size()));
    positions_.insert(positions_.end(), positions.begin(), positions.end());
  }

  std::size_t Size() const { return start_.size(); }
  std::span<const std::uint32_t> Of(std::size_t i) const {
    const std::uint32_t end =
        i + 1 < start_.size() ? start_[i + 1] : static_cast<std::uint32_t>(positions_.size());
    return std::span(positions_).subspan(start_[i], end - start_[i]);
  }

 private:
  std::vector<std::uint32_t> start_;
  std::vector<std::uint32_t> positions_;
};

// One changed cell for the dry run's report: its column, the value export wrote, the file's,
// and for a date with a fraction of a second the whole second that git stores.
struct CellChange {
  std::string_view Column;
  std::string Before;
  std::string After;
  std::string Stored = {};
};

// The changed cells of one listed commit: its own row's, then its committer's.
struct RowChange {
  std::size_t Position;
  std::vector<CellChange> Cells;
};

// The history a plan is made for, as git lists it. Walk hands over every commit of the scope
// newest first (HEAD's, every local branch's, or every local branch's and tag's); ObjectParents
// gives the parents that each named commit's object names (where a shallow clone's listing
// shows none).
struct History {
  std::function<platform::Status(const gitrepo::CommitVisitor& visit, gitrepo::Scope scope)> Walk;
  std::function<platform::Result<std::vector<std::vector<std::string>>>(
      const std::vector<std::string>& commits)>
      ObjectParents;
  // The full name of the object that each name stands for to git, empty where git finds none or
  // more than one. Without it, no abbreviated name in a message is taken for a commit's.
  std::function<platform::Result<std::vector<std::string>>(const std::vector<std::string>& names)>
      Resolve = {};
};

struct PlanOptions {
  bool Committer = false;  // replaced author identities are replaced in committer lines too
  gitrepo::Scope Scope = gitrepo::Scope::Head;  // the commits the file lists
  bool Report = false;                          // keep each changed row's cells, for the dry run
  // An edited name or email that a spreadsheet's damage to the value export wrote would explain
  // is written all the same.
  bool AllowSpreadsheetChanges = false;
  // Who replaces whom wherever they appear (an identities file, a mailmap); null for nobody.
  // A row's edited author cells win over them for that commit's author.
  IdentityRules* Rules = nullptr;
  // Every message is kept byte for byte; otherwise a name of a replaced commit in the message of
  // a recreated one names its replacement.
  bool KeepMessages = false;
};

// An identity that the rules replace in the listed commits: the commits whose author and
// committer lines it is (those whose row edits the author left out).
struct MappedIdentity {
  Identity From;
  Identity To;
  std::size_t Line = 0;  // of the row or entry that replaces it
  std::size_t Authored = 0;
  std::size_t Committed = 0;
  std::size_t Tagged = 0;  // tag objects on the listed commits (counted by the apply)
};

struct Plan {
  std::size_t HashSize = 40;
  gitrepo::NameIndex Listed{40};  // each listed hash, oldest first, and the position of each
  PositionTable Parents{0};       // each listed commit's parents
  // Rows whose own cells the file edits, and commits whose author or committer the rules
  // replace.
  std::size_t Changed = 0;
  // Kept: unchanged, with every parent kept. Recreated: every other listed commit.
  std::vector<bool> Recreate;
  std::size_t Recreated = 0;
  // The positions to recreate, each after every commit it depends on (its parents and the
  // commits its message names).
  std::vector<std::uint32_t> WriteOrder;
  // The names of replaced commits in the messages of recreated commits, which the rewrite makes
  // name their replacements (none with KeepMessages).
  MessageNames Names;
  std::size_t Messages = 0;      // recreated commits whose message changes
  std::size_t KeptNaming = 0;    // kept commits whose message names a replaced commit
  std::size_t NamesTooLate = 0;  // names left as they are: their commit could only come later
  // The positions whose message only git re-encodes as it prints them (from other encodings
  // than ISO-8859-1).
  std::vector<std::uint32_t> Reencoded;
  // Who the author identities the rows replace are, and who committed what.
  IdentityLedger Identities;
  // The identities that committer lines take (with -committer; empty otherwise), and that tagger
  // lines take.
  IdentityMap Committers;
  IdentityMap Taggers;
  // With rules: the author identities they replace, and each identity they replace, in the order
  // of their rows.
  IdentityMap Authors;
  std::vector<MappedIdentity> Mapped;
  // The listed commits' own rows, for a plan made from no file.
  table::Table WalkedRows{40, &table::AsHeld};
  std::vector<RowChange> Report;  // by position; with PlanOptions::Report only
  // Whether commit is a listed one that is recreated.
  bool Replaces(std::string_view commit) const {
    const std::uint32_t at = Listed.Find(commit);
    return at != gitrepo::NameIndex::kAbsent && Recreate[at];
  }
  // What the recreated commit at position carries, old being its commit as git prints it: the
  // author of its row (the commit's own bytes where the row's cells are unedited), the
  // committer the map gives, the row's dates (the commit's own date bytes where the row holds the
  // date export wrote of them), the message and the other headers it keeps.
  gitrepo::CommitMeta NewCommit(const table::Table& rows, std::uint32_t position,
                                const gitrepo::CommitInfo& old) const;
};

// The plan for rows against history: every listed commit compared with its row, every edited
// cell checked (what git would store), the set to recreate and its order, and what git would
// refuse to write again (names, a shallow clone's boundary). Errors name the line.
platform::Result<Plan> MakePlan(const table::Table& rows, const History& history,
                                std::size_t hashSize, const PlanOptions& options);
// The plan for the history's own commits, read from no file (every row unedited, as in
// WalkedRows): what options.Rules change.
platform::Result<Plan> MakePlan(const History& history, std::size_t hashSize,
                                const PlanOptions& options);

// The file must hold one row per listed commit, in the same order, with the same hashes.
platform::Status ValidateRecords(const std::vector<csvio::Record>& records,
                                 const std::vector<std::string>& hashes);

}  // namespace chronoset::apply
