// The commit file as a spreadsheet's own workbook (.xlsx): one sheet, "commits", with the six
// columns of the CSV file, every cell a string in the text number format "@", so that no
// spreadsheet guesses a character set, a separator, a number, a date or a formula. Written with
// libxlsxwriter; read with libzip and libxml2 as Excel, LibreOffice, Google Sheets, Numbers and
// openpyxl save it, into the table apply reads, with the checks and messages of the CSV file.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/csvio/csvio.h"
#include "internal/platform/error.h"
#include "internal/table/table.h"

namespace chronoset::workbook {

// A sheet holds 1,048,576 rows: the header and this many commits.
inline constexpr std::size_t kMaxRows = 1048575;
// A cell holds at most this many characters (UTF-16 code units, as spreadsheets count them).
inline constexpr std::size_t kMaxCellChars = 32767;

// Whether a destination named so is a workbook: its name ends in ".xlsx", in any case.
bool IsWorkbookName(std::string_view path);

// What Write had to leave out.
struct Written {
  std::size_t CutMessages = 0;  // messages longer than a cell holds, cut to fit
};

// Writes the header and the lines (each a row as csvio writes it) as the sheet "commits" of a
// workbook at path, and the identities, where there are any, as its sheet "identities" (the
// columns of the identities file; without lines, that sheet alone). Refuses, before anything is
// written, more rows than a sheet holds and a name or email longer than a cell holds.
platform::Result<Written> WriteFile(const std::string& path, const csvio::Lines& lines,
                                    const std::vector<csvio::IdentityRecord>& identities = {});

// Whether a file that starts with head is a zip archive or an OLE compound file (an old .xls, or
// a password-protected workbook): a file the workbook reader takes or names, not a CSV file.
bool LooksLikeWorkbook(std::string_view head);

// The rows of the sheet named "commits", or of the first sheet, as a table whose cells read as
// csvio::ExportedCell. Errors name the line (the sheet's row number, the header being row 1) as
// the CSV reader's do; a cell that a spreadsheet stored as a number, a date or a boolean is
// refused with its cell and what it holds. A damaged, disguised or oversized file is refused with
// what it is.
platform::Result<table::Table> ReadRowsFile(const std::string& path,
                                            const csvio::ReadOptions& options = {});
// The same, from a workbook's bytes.
platform::Result<table::Table> ReadRows(std::string_view bytes,
                                        const csvio::ReadOptions& options = {});

// Both sheets of a workbook that export wrote, read at once (their shared strings in one
// reading): the rows of ReadRowsFile, and the sheet "identities" as ReadIdentitiesFile reads it,
// none where there is no such sheet.
struct Workbook {
  table::Table Rows;
  std::optional<table::IdentityTable> Identities;
};
platform::Result<Workbook> ReadWorkbookFile(const std::string& path,
                                            const csvio::ReadOptions& options = {});

// The sheet "identities" (as export writes it beside "commits") as an identities file, read as
// Excel, LibreOffice and the others save it, with the checks of ReadRowsFile; none where the
// workbook has no such sheet.
platform::Result<std::optional<table::IdentityTable>> ReadIdentitiesFile(const std::string& path);
// The same, from a workbook's bytes.
platform::Result<std::optional<table::IdentityTable>> ReadIdentities(std::string_view bytes);

namespace detail {
// The text of a cell as OOXML escapes it for a writer that escapes control characters as
// "_xHHHH_" itself: each "_" that starts such a sequence in text written "_x005F_", and U+FFFE and
// U+FFFF, which XML cannot hold, escaped; text is valid UTF-8.
std::string escapeUnderscores(std::string_view text);
// The escapes of a cell's text undone: each "_xHHHH_" becomes the character it names.
std::string unescape(std::string_view text);
// The six fields of a line as csvio writes it (every field quoted, quotes doubled, a line feed at
// the end); false for a line of another form.
bool splitLine(std::string_view line, std::array<std::string, 6>& fields);
}  // namespace detail

}  // namespace chronoset::workbook
