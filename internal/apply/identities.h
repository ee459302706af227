// Who an apply makes the author and committer of each commit: the author identities that edited
// rows replace, and the committer lines that still hold one of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/gitrepo/mailmap.h"
#include "internal/gitrepo/object_format.h"
#include "internal/platform/error.h"
#include "internal/table/table.h"

namespace chronoset::apply {

using gitrepo::Identity;

// Each replaced identity and the one that replaces it.
using IdentityMap = std::map<Identity, Identity>;

// The identities of the listed commits, fed in any order by the first pass.
class IdentityLedger {
 public:
  // The listed commit at position, with the author its row gives it.
  void Add(std::uint32_t position, const gitrepo::CommitInfo& info, const Identity& author);

  // Every author identity that an edited row replaces, with its new identity. Refused when two
  // rows replace one identity differently: the lines of the first two that disagree are named.
  platform::Result<IdentityMap> Replacements() const;
  // The listed commits whose committer map replaces, in list order.
  struct CommitterChange {
    std::uint32_t Position;
    Identity From;
    Identity To;
  };
  std::vector<CommitterChange> CommittedBy(const IdentityMap& map) const;
  // Whether some row replaces identity as an author.
  bool Replaces(const Identity& identity) const { return replaced_.contains(identity); }
  bool ReplacesAny() const { return !replaced_.empty(); }
  // How many listed commits keep, as their committer, an identity that some row replaced as
  // an author (and that committers, the map committer lines take, does not replace).
  std::size_t StaleCommitters(const IdentityMap& committers = {}) const;
  // Each author and committer identity of the listed commits, with the positions of the commits
  // it authored and committed, in list order.
  const std::map<Identity, std::vector<std::uint32_t>>& Authored() const { return authored_; }
  const std::map<Identity, std::vector<std::uint32_t>>& Committed() const { return committed_; }
  // The positions turned round, for a ledger filled with a walk's indexes (newest first) of
  // count commits.
  void Reverse(std::uint32_t count);

 private:
  struct Replacement {
    Identity to;
    std::uint32_t position;
  };

  // Each replaced identity: every new identity that rows give it, with the first such row.
  std::map<Identity, std::vector<Replacement>> replaced_;
  std::map<Identity, std::vector<std::uint32_t>> committed_;  // positions by committer
  std::map<Identity, std::vector<std::uint32_t>> authored_;   // positions by author
};

// The checks of a new name or email (an edited cell, an identity that replaces another): not
// empty, UTF-8, not what a spreadsheet's damage makes of old (the value as the file shows it)
// where checkSpreadsheet, an email of the form an email has, and what git stores of it exactly.
// where names the cell in the message: "line 3".
platform::Status CheckNewIdentityCell(std::string_view where, std::string_view column, bool email,
                                      std::string_view old, const std::string& value,
                                      bool checkSpreadsheet);

// Who replaces whom wherever they appear, from an identities file or a mailmap: for an identity
// as git holds it, the one that replaces it and the line of the row or entry that says so.
class IdentityRules {
 public:
  // The rows of an identities file, refused where two rows name one identity.
  static platform::Result<IdentityRules> FromFile(table::IdentityTable rows);
  static IdentityRules FromMailmap(gitrepo::Mailmap map, std::string file);

  struct Found {
    Identity To;
    std::size_t Line;
  };
  // What replaces identity, where a row or entry matches it and gives another identity. Every
  // row that matches an identity, replacing or not, is counted as found.
  std::optional<Found> Map(const Identity& identity);

  // Checks the identity that replaces from, as found: what an edited cell of the commit file
  // must pass, a row's message naming it ("identities file F: line 3: invalid new_email ...").
  platform::Status Check(const Identity& from, const Found& found, bool checkSpreadsheet) const;

  // The rows of an identities file that match no identity Map was asked of (none for a
  // mailmap); how many of a mailmap's entries matched none.
  std::vector<const table::IdentityRow*> Unmatched() const;
  bool IsMailmap() const { return mailmap_.has_value(); }
  std::size_t UnusedEntries() const {
    return mailmap_ ? mailmap_->Entries() - mailmap_->Used() : 0;
  }
  const std::string& File() const { return rows_.File; }
  // A value as the file shows it.
  std::string Shown(std::string_view value) const { return rows_.Form(value); }

 private:
  table::IdentityTable rows_;
  std::map<std::pair<std::string, std::string>, std::size_t> byShown_;  // row by its two cells
  std::vector<bool> matched_;
  std::optional<gitrepo::Mailmap> mailmap_;
};

// The committer a recreated commit gets: its own, or the identity that replaces it in map.
Identity NewCommitter(const IdentityMap& map, const gitrepo::CommitInfo& info);

}  // namespace chronoset::apply
