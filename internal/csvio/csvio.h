// The commit CSV file: the one file format of the program. Write never rejects what it is given;
// Read and ReadFile accept exactly the six-column header and rows whose hash and dates pass fixed
// checks, and stop at the first problem with a message that names the row. Names and emails are
// only trimmed here: whether a cell may hold what it holds depends on whether it was edited,
// which only the commit it names can tell.
#pragma once

#include <functional>
#include <string>
#include <string_view>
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
  // A date cell's trimmed text when it differs from what Write makes of the date (another form of
  // a zero offset, a fraction of a second), for messages that quote the user's text; empty for a
  // date in the form export writes, and for records made in memory.
  std::string AuthorDateText = {};
  std::string CommitterDateText = {};
};

// Receives the file's bytes in order; a failure stops Write.
using Sink = std::function<platform::Status(std::string_view)>;
// Fills the buffer with up to size bytes and returns how many; 0 at the end of the input.
using Source = std::function<platform::Result<std::size_t>(char* buffer, std::size_t size)>;

// Writes the header and one line per record, every field quoted, invalid UTF-8 repaired to
// U+FFFD, LF line ends. Each line is handed to the sink whole.
platform::Status Write(const Sink& sink, const std::vector<Record>& records);

platform::Result<std::vector<Record>> Read(const Source& source);
platform::Result<std::vector<Record>> ReadFile(const std::string& path);

// What a name or email cell holds once read back from a file that Write made from value:
// invalid UTF-8 replaced by U+FFFD, white space trimmed. A cell equal to this is unedited.
std::string ExportedCell(std::string_view value);

// Linear-time checks of a trimmed hash and email.
bool IsValidHash(std::string_view hash);
bool IsValidEmail(std::string_view email);

}  // namespace chronoset::csvio
