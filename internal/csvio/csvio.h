// The commit CSV file: the one file format of the program. Write never rejects what it is given;
// Read and ReadFile accept exactly the six-column header and rows whose hash and dates pass fixed
// checks, and stop at the first problem with a message that names the row. Names and emails are
// only trimmed here: whether a cell may hold what it holds depends on whether it was edited,
// which only the commit it names can tell.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/timestamp.h"

namespace chronoset::csvio {

struct Record {
  std::string Hash;
  std::string AuthorName;
  std::string AuthorEmail;
  platform::Timestamp AuthorDate;
  platform::Timestamp CommitterDate;
  std::string Message;
};

enum class DateColumn : std::uint8_t { Author, Committer };

// A date cell whose trimmed text is not what Write makes of its date (a zero offset written
// "+00:00", a fraction of a second), kept so that messages can quote what the user wrote.
struct DateCell {
  std::size_t Row;  // index in Table::Records
  DateColumn Column;
  std::string Text;
};

// What Read makes of a file. Nearly every date of a file that export wrote is in the form Write
// writes, so the few other date cells are kept beside the records rather than in each of them.
struct Table {
  std::vector<Record> Records;
  std::vector<DateCell> DateCells;  // in file order: by row, the author date first
};

// Receives the file's bytes in order; a failure stops Write.
using Sink = std::function<platform::Status(std::string_view)>;
// Fills the buffer with up to size bytes and returns how many; 0 at the end of the input.
using Source = std::function<platform::Result<std::size_t>(char* buffer, std::size_t size)>;

// Writes the header and one line per record, every field quoted, invalid UTF-8 repaired to
// U+FFFD, LF line ends. Each line is handed to the sink whole.
platform::Status Write(const Sink& sink, const std::vector<Record>& records);
// Write to a file descriptor, in pieces of about 64 KiB rather than one write per line: the same
// bytes, the same messages (name stands for the destination), and after a failure the same bytes
// written as Write with a sink that writes each line as it comes.
platform::Status WriteFd(int fd, std::string_view name, const std::vector<Record>& records);

// Records in their file form, one line each exactly as Write writes it: what a writer keeps when
// it must read a whole history before writing any of it, at the size of the file and 16 bytes a
// line.
class Lines {
 public:
  void Add(const Record& record);
  // The lines in the opposite order.
  void Reverse();
  std::size_t Size() const { return lines_.size(); }
  std::string_view operator[](std::size_t i) const { return lines_[i]; }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;  // never moved: lines_ points into them
  std::size_t blockSize_ = 0;                   // of the last block
  std::size_t used_ = 0;                        // of the last block
  std::vector<std::string_view> lines_;
  std::string scratch_, authorDate_, committerDate_;
};

// The header and the lines, written as WriteFd writes records.
platform::Status WriteFd(int fd, std::string_view name, const Lines& lines);

struct ReadOptions {
  // The length of a hash in the repository's object format: 40 (SHA-1) or 64 (SHA-256). A hash
  // of any other length is invalid.
  std::size_t HashSize = 40;
};

platform::Result<Table> Read(const Source& source, const ReadOptions& options = {});
platform::Result<Table> ReadFile(const std::string& path, const ReadOptions& options = {});

// One row of a Rows table: its record without the message, the identity and hash pointing into
// the table.
struct Row {
  std::string_view Hash;
  const std::string& AuthorName;
  const std::string& AuthorEmail;
  platform::Timestamp AuthorDate;
  platform::Timestamp CommitterDate;
};

// A file's rows without their messages, as apply keeps them for a whole history: the hashes in
// one block, each distinct name and email pair once, at about 80 bytes a row where Records take
// some 250 (and a message column that apply never reads is most of a big history's file).
class Rows {
 public:
  std::size_t size() const { return dates_.size(); }
  Row operator[](std::size_t i) const {
    const Identity& identity = identities_[identity_[i]];
    return {std::string_view(hashes_).substr(i * hashSize_, hashSize_), identity.first,
            identity.second, dates_[i].first, dates_[i].second};
  }

  std::vector<DateCell> DateCells;  // as in Table

 private:
  friend platform::Result<Rows> ReadRows(const Source&, const ReadOptions&);
  using Identity = std::pair<std::string, std::string>;

  explicit Rows(std::size_t hashSize) : hashSize_(hashSize) {}
  void add(Record&& record);

  std::size_t hashSize_;
  std::string hashes_;
  std::vector<std::uint32_t> identity_;  // each row's, in identities_
  std::vector<Identity> identities_;
  std::unordered_map<std::string, std::uint32_t> identityIds_;  // by name and email
  std::vector<std::pair<platform::Timestamp, platform::Timestamp>> dates_;  // author, committer
};

// Read and ReadFile into Rows: the same checks and messages, the messages left out.
platform::Result<Rows> ReadRows(const Source& source, const ReadOptions& options = {});
platform::Result<Rows> ReadRowsFile(const std::string& path, const ReadOptions& options = {});

// A date cell of the record at row as the file held it, trimmed: its text among cells (a Table's
// DateCells), else the form Write writes for date.
std::string DateText(std::span<const DateCell> cells, std::size_t row, DateColumn column,
                     const platform::Timestamp& date);

// What a name or email cell holds once read back from a file that Write made from value:
// invalid UTF-8 replaced by U+FFFD, white space trimmed. A cell equal to this is unedited.
std::string ExportedCell(std::string_view value);

// Whether a spreadsheet that evaluates formulas would run the cell that Write makes of a name or
// email value: one that starts with "=", "+", "-", "@", a tab or a carriage return.
bool IdentityCellIsFormula(std::string_view value);
// The same for a message value: one that starts with "=", or with "+", "-" or "@" directly
// followed by a function call (a name of letters, digits, "_" and "." that starts with a letter
// or "_", then "(" after nothing but spaces). "-d option" and "- update (docs)" do not count.
bool MessageCellIsFormula(std::string_view value);

// Linear-time checks of a trimmed hash (size lower-case hexadecimal digits) and email.
bool IsValidHash(std::string_view hash, std::size_t size);

bool IsValidEmail(std::string_view email);

}  // namespace chronoset::csvio
