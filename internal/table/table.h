// The table every input file is read into: one row per listed commit with its hash, the author
// identity and the two dates the file gives it, and how the file's format shows a value, which
// tells an edited cell from one that holds what export wrote. A reader of a file format fills
// it; the apply plan reads it and knows nothing of files. Messages are not held: apply never
// reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/timestamp.h"

namespace chronoset::table {

enum class DateColumn : std::uint8_t { Author, Committer };

// A date cell whose trimmed text is not the form the writer writes of its date (a zero offset
// written "+00:00", a fraction of a second), kept so that messages can quote what the user wrote.
struct DateCell {
  std::size_t Row;
  DateColumn Column;
  std::string Text;
};

// A date cell of row as the file held it, trimmed: its text among cells (ordered by row, the
// author date first), else the RFC 3339 form of date.
std::string DateText(std::span<const DateCell> cells, std::size_t row, DateColumn column,
                     const platform::Timestamp& date);

// One row of a Table, the identity and hash pointing into it.
struct Row {
  std::string_view Hash;
  const std::string& AuthorName;
  const std::string& AuthorEmail;
  platform::Timestamp AuthorDate;
  platform::Timestamp CommitterDate;
};

// What a name or email cell of the format holds once read back from a file that export wrote
// from value.
using CellForm = std::string (*)(std::string_view value);

// The rows of a whole history at about 80 bytes a row: the hashes in one block, each distinct
// name and email pair once.
class Table {
 public:
  Table(std::size_t hashSize, CellForm form) : hashSize_(hashSize), form_(form) {}

  // Appends a row; hash has the table's hash size.
  void Add(std::string_view hash, std::string name, std::string email,
           const platform::Timestamp& author, const platform::Timestamp& committer);
  // Gives back the room reserved for growth, once every row is in.
  void Shrink();
  // The rows in the opposite order, for a table filled from a walk that starts at the newest
  // commit (one read from no file, without DateCells).
  void Reverse();

  std::size_t size() const { return dates_.size(); }
  Row operator[](std::size_t i) const {
    const Identity& identity = identities_[identity_[i]];
    return {std::string_view(hashes_).substr(i * hashSize_, hashSize_), identity.first,
            identity.second, dates_[i].first, dates_[i].second};
  }

  // What the file shows of a value export wrote, and whether a name or email cell differs from
  // it: an unedited cell stands for the commit's own bytes, which a Latin-1 name or one with a
  // trailing space keeps through a rewrite of other rows.
  std::string Shown(std::string_view original) const { return form_(original); }
  bool Edited(std::string_view cell, std::string_view original) const {
    return cell != form_(original);
  }

  std::vector<DateCell> DateCells;  // by row, the author date first

 private:
  using Identity = std::pair<std::string, std::string>;

  std::size_t hashSize_;
  CellForm form_;
  std::string hashes_;
  std::vector<std::uint32_t> identity_;  // each row's, in identities_
  std::vector<Identity> identities_;
  std::unordered_map<std::string, std::uint32_t> identityIds_;              // by name and email
  std::vector<std::pair<platform::Timestamp, platform::Timestamp>> dates_;  // author, committer
};

// What a name or email cell holds of a value that git holds as it is: a table of a history's own
// commits, read from no file.
std::string AsHeld(std::string_view value);

// One row of an identities file: an identity as the file shows it (its name and email cells), the
// identity the person wants in its place, and the row's line in the file (or sheet).
struct IdentityRow {
  std::string Name;
  std::string Email;
  std::string NewName;
  std::string NewEmail;
  std::size_t Line = 0;

  bool Replaces() const { return NewName != Name || NewEmail != Email; }
};

// The rows of an identities file, and how its format shows a value export wrote.
struct IdentityTable {
  std::vector<IdentityRow> Rows;
  CellForm Form = AsHeld;
  std::string File;  // for messages: "identities file F line N"
};

}  // namespace chronoset::table
