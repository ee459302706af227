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
#include "internal/table/table.h"

namespace chronoset::csvio {

struct Record {
  std::string Hash;
  std::string AuthorName;
  std::string AuthorEmail;
  platform::Timestamp AuthorDate;
  platform::Timestamp CommitterDate;
  std::string Message;
};

// A date cell whose trimmed text is not what Write makes of its date, by its index in
// Table::Records.
using table::DateCell;
using table::DateColumn;
using table::DateText;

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
  std::size_t blockSize_ = 0;                    // of the last block
  std::size_t used_ = 0;                         // of the last block
  std::vector<std::string_view> lines_;
  std::string scratch_, authorDate_, committerDate_;
};

// The header and the lines, written as WriteFd writes records.
platform::Status WriteFd(int fd, std::string_view name, const Lines& lines);

// How to save a file in UTF-8, for the messages about one that is not.
inline constexpr std::string_view kSaveAsUtf8 =
    "save it as UTF-8 (LibreOffice: Save As, \"Edit filter settings\", character set "
    "\"Unicode (UTF-8)\"; Excel: \"CSV UTF-8 (Comma delimited)\")";

struct ReadOptions {
  // The length of a hash in the repository's object format: 40 (SHA-1) or 64 (SHA-256). A hash
  // of any other length is invalid.
  std::size_t HashSize = 40;
};

platform::Result<Table> Read(const Source& source, const ReadOptions& options = {});
platform::Result<Table> ReadFile(const std::string& path, const ReadOptions& options = {});

// The checks of one row's six cells that every reader of the commit file makes, whatever its
// format: a hash of the repository's length, two dates; names and emails trimmed. Fills record,
// and dateCells with the row's date cells that Write would not write so; errors name the line.
platform::Status ParseRow(std::vector<std::string>&& fields, int line, const ReadOptions& options,
                          std::size_t row, Record& record, std::vector<DateCell>& dateCells);

// Read and ReadFile into the table apply reads, whose cells read as ExportedCell: the same
// checks and messages, the messages left out.
platform::Result<table::Table> ReadRows(const Source& source, const ReadOptions& options = {});
platform::Result<table::Table> ReadRowsFile(const std::string& path,
                                            const ReadOptions& options = {});

// One identity of a history as the identities file lists it: its name and email exactly as git
// holds them, how many author, committer and tagger lines hold it, and the earliest and latest
// author or committer date of its commits (Dated false for one that only tags hold).
struct IdentityRecord {
  std::string Name;
  std::string Email;
  std::size_t Authored = 0;
  std::size_t Committed = 0;
  std::size_t Tagged = 0;
  bool Dated = false;
  platform::Timestamp First;
  platform::Timestamp Last;
};

// Writes the identities file: the header "name,email,new_name,new_email,authored,committed,
// tagged,first_date,last_date" and one line per identity, its new name and email the old ones,
// quoted and repaired as Write writes the commit file.
platform::Status WriteIdentitiesFd(int fd, std::string_view name,
                                   const std::vector<IdentityRecord>& identities);

// Reads an identities file as spreadsheets save it (a byte-order mark, a ";" or tab separator
// read as for the commit file); names and emails trimmed, the other columns not read. Its cells
// read as ExportedCell.
platform::Result<table::IdentityTable> ReadIdentities(const Source& source);
platform::Result<table::IdentityTable> ReadIdentitiesFile(const std::string& path);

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

// A linear-time check of a trimmed email.
bool IsValidEmail(std::string_view email);

}  // namespace chronoset::csvio
