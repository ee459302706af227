// The workbook writer: libxlsxwriter in its constant-memory mode, which writes each row to a
// temporary file as it comes and keeps none, so a million rows cost no more than ten.
#include <xlsxwriter.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/platform/format.h"
#include "internal/platform/sys.h"
#include "internal/platform/timestamp.h"
#include "internal/platform/unicode.h"
#include "internal/workbook/workbook.h"

namespace chronoset::workbook {

using platform::Errorf;
using platform::Fail;
using platform::Result;

namespace {

constexpr const char* kSheet = "commits";
constexpr const char* kHeader[6] = {"hash",        "author_name",    "author_email",
                                    "author_date", "committer_date", "message"};
// Column widths in characters: fitted to the longest cell, within these bounds.
constexpr double kMinWidth = 8;
constexpr double kMaxWidth[6] = {66, 40, 40, 32, 32, 80};

// Characters as a spreadsheet counts them: UTF-16 code units.
std::size_t utf16Length(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; }))
    return text.size();  // nearly every cell
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const platform::DecodedRune d = platform::DecodeRune(text.substr(i));
    units += d.valid && d.rune > 0xffff ? 2 : 1;
    i += d.size;
  }
  return units;
}

// text cut to at most kMaxCellChars characters both as the spreadsheet counts them and as
// libxlsxwriter counts the escaped text it is given (code points), never inside a character.
// Returns whether it was cut.
// Nearly every cell: short, and nothing in it to escape.
bool plainCell(std::string_view text) {
  return text.size() <= kMaxCellChars && text.find("_x") == std::string_view::npos &&
         text.find("\xef\xbf") == std::string_view::npos;
}

bool fitCell(std::string& escaped, std::string_view text) {
  if (plainCell(text)) {
    escaped.assign(text);
    return false;
  }
  escaped = detail::escapeUnderscores(text);
  std::size_t points = 0;
  std::size_t units = 0;
  for (std::size_t i = 0; i < escaped.size();) {
    const platform::DecodedRune d = platform::DecodeRune(std::string_view(escaped).substr(i));
    // An escape stands for one character of the cell but is seven for libxlsxwriter.
    const std::size_t cell = d.rune > 0xffff ? 2 : 1;
    if (points + 1 > kMaxCellChars || units + cell > kMaxCellChars) {
      escaped.resize(i);
      return true;
    }
    ++points;
    units += cell;
    i += d.size;
  }
  return false;
}

// A workbook given up on the way: libxlsxwriter writes its file as it closes, a file that the
// pending file it stands in then removes.
struct WorkbookCloser {
  void operator()(lxw_workbook* workbook) const {
    if (workbook != nullptr)
      (void)workbook_close(workbook);
  }
};

platform::Error lxwError(std::string_view what, const std::string& path, lxw_error err) {
  return Errorf("write workbook %s: %s: %s", path, what, lxw_strerror(err));
}

}  // namespace

bool IsWorkbookName(std::string_view path) {
  constexpr std::string_view kExtension = ".xlsx";
  return path.size() > kExtension.size() &&
         platform::ToLower(path.substr(path.size() - kExtension.size())) == kExtension;
}

namespace {

// One sheet to write: its name, header, widest columns, and each row's cells (valid UTF-8),
// handed out by cells(i), which views them until it is called again (none for a row that is no
// row of the sheet).
struct Sheet {
  const char* name;
  std::span<const char* const> header;
  std::span<const double> maxWidths;
  std::size_t rows;
  std::function<std::span<const std::string>(std::size_t)> cells;
  // The one column whose over-long cells are cut to fit (apply never reads it), or none.
  std::optional<std::size_t> cut;
  // Why row i cannot be written whole: its column c is longer than a cell holds.
  std::function<platform::Error(std::size_t i, std::size_t c)> tooLong;
};

// Every cell of the sheet checked before the workbook is begun: one that does not fit refused
// (but in the column that is cut), and the widths fitted to the longest cells.
Result<std::vector<double>> measure(const Sheet& sheet, const std::string& path) {
  const std::size_t columns = sheet.header.size();
  std::vector<double> widths(columns);
  for (std::size_t c = 0; c < columns; ++c)
    widths[c] = static_cast<double>(std::string_view(sheet.header[c]).size());
  std::string escaped;
  for (std::size_t i = 0; i < sheet.rows; ++i) {
    const std::span<const std::string> cells = sheet.cells(i);
    if (cells.empty())
      return Fail(
          Errorf("write workbook %s: row %d is not a row of sheet %s", path, i + 2, sheet.name));
    for (std::size_t c = 0; c < columns; ++c) {
      if (c != sheet.cut && !plainCell(cells[c]) && fitCell(escaped, cells[c]))
        return Fail(sheet.tooLong(i, c));
      std::string_view cell = cells[c];
      cell = cell.substr(0, cell.find('\n'));  // a message's first line is what shows
      widths[c] = std::max(widths[c], static_cast<double>(utf16Length(cell)));
    }
  }
  return widths;
}

// Adds the sheet: text on whole columns, so that what a person types into any cell stays text;
// the header bold, frozen and filtered. Returns how many cells were cut to fit.
Result<std::size_t> addSheet(lxw_workbook* book, lxw_format* text, lxw_format* header,
                             const Sheet& data, const std::vector<double>& widths,
                             const std::string& path) {
  lxw_worksheet* sheet = workbook_add_worksheet(book, data.name);
  if (sheet == nullptr)
    return Fail(Errorf("write workbook %s: out of memory", path));
  const auto columns = static_cast<lxw_col_t>(data.header.size());
  for (lxw_col_t c = 0; c < columns; ++c) {
    const double width = std::clamp(widths[c] + 2, kMinWidth, data.maxWidths[c]);
    if (lxw_error err = worksheet_set_column(sheet, c, c, width, text); err != LXW_NO_ERROR)
      return Fail(lxwError("set column", path, err));
  }
  worksheet_freeze_panes(sheet, 1, 0);
  if (lxw_error err =
          worksheet_autofilter(sheet, 0, 0, static_cast<lxw_row_t>(data.rows), columns - 1);
      err != LXW_NO_ERROR) {
    return Fail(lxwError("autofilter", path, err));
  }
  for (lxw_col_t c = 0; c < columns; ++c) {
    if (lxw_error err = worksheet_write_string(sheet, 0, c, data.header[c], header);
        err != LXW_NO_ERROR)
      return Fail(lxwError("write header", path, err));
  }
  std::size_t cut = 0;
  std::string escaped;
  for (std::size_t i = 0; i < data.rows; ++i) {
    const std::span<const std::string> cells = data.cells(i);
    for (lxw_col_t c = 0; c < columns; ++c) {
      const char* value = cells[c].c_str();  // nearly every cell: as it is
      if (!plainCell(cells[c])) {
        if (fitCell(escaped, cells[c]))
          ++cut;  // only in the column that is cut: measure refused any other
        value = escaped.c_str();
      }
      const lxw_row_t row = static_cast<lxw_row_t>(i + 1);
      if (lxw_error err = worksheet_write_string(sheet, row, c, value, text);
          err != LXW_NO_ERROR) {
        return Fail(
            Errorf("write workbook %s: %s row %d: %s", path, data.name, i + 2, lxw_strerror(err)));
      }
    }
  }
  return cut;
}

constexpr const char* kIdentitiesHeader[9] = {"name",      "email",      "new_name",
                                              "new_email", "authored",   "committed",
                                              "tagged",    "first_date", "last_date"};
constexpr double kIdentitiesWidths[9] = {40, 40, 40, 40, 12, 12, 12, 32, 32};

}  // namespace

Result<Written> WriteFile(const std::string& path, const csvio::Lines& lines,
                          const std::vector<csvio::IdentityRecord>& identities) {
  if (lines.Size() > kMaxRows) {
    return Fail(Errorf(
        "a workbook sheet holds %d commits and the history has %d: export to a CSV file instead "
        "(-o commits.csv)",
        kMaxRows, lines.Size()));
  }
  // Only a message may be cut to fit a cell: apply never reads it, where a cut name would read
  // as an edit.
  std::array<std::string, 6> fields;
  const Sheet commits{
      .name = kSheet,
      .header = kHeader,
      .maxWidths = kMaxWidth,
      .rows = lines.Size(),
      .cells = [&](std::size_t i) -> std::span<const std::string> {
        if (!detail::splitLine(lines[i], fields))
          return {};
        return fields;
      },
      .cut = 5,
      .tooLong =
          [&](std::size_t i, std::size_t c) {
            (void)detail::splitLine(lines[i], fields);
            return Errorf(
                "commit %s: its %s is longer than a workbook cell holds (%d characters): export "
                "to a CSV file instead",
                fields[0], kHeader[c], kMaxCellChars);
          },
  };
  std::array<std::string, 9> identityCells;
  const Sheet people{
      .name = "identities",
      .header = kIdentitiesHeader,
      .maxWidths = kIdentitiesWidths,
      .rows = identities.size(),
      .cells = [&](std::size_t i) -> std::span<const std::string> {
        const csvio::IdentityRecord& r = identities[i];
        // The new name and email start as the old: a file left as it is changes nothing.
        const std::string name = platform::ToValidUtf8(r.Name);
        const std::string email = platform::ToValidUtf8(r.Email);
        identityCells = {name,
                         email,
                         name,
                         email,
                         std::to_string(r.Authored),
                         std::to_string(r.Committed),
                         std::to_string(r.Tagged),
                         r.Dated ? platform::FormatRFC3339(r.First) : std::string(),
                         r.Dated ? platform::FormatRFC3339(r.Last) : std::string()};
        return identityCells;
      },
      .cut = std::nullopt,
      .tooLong =
          [&](std::size_t i, std::size_t) {
            return Errorf(
                "identity %s <%s> is longer than a workbook cell holds (%d characters): export "
                "to a CSV file instead",
                identities[i].Name, identities[i].Email, kMaxCellChars);
          },
  };
  std::vector<double> commitWidths, peopleWidths;
  if (lines.Size() > 0) {
    TRY_ASSIGN(commitWidths, measure(commits, path));
  }
  if (!identities.empty()) {
    TRY_ASSIGN(peopleWidths, measure(people, path));
  }

  // The workbook is written beside the destination and put in its place once whole, so that a
  // failure leaves what stood there as it was; a destination that cannot be made is reported in
  // the CSV file's words, before libxlsxwriter, which would say so on standard error itself.
  auto pending = platform::PendingFile::Create(path);
  if (!pending)
    return Fail(Errorf("create output file %s: %w", path, pending.error()));
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.use_zip64 = LXW_TRUE;  // a big history's sheet may pass 4 GiB
  // The rows wait in a temporary file where the user keeps those.
  std::string tmpdir;
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    tmpdir = tmp;
    options.tmpdir = tmpdir.data();
  }
  std::unique_ptr<lxw_workbook, WorkbookCloser> book(
      workbook_new_opt(pending->Path().c_str(), &options));
  if (book == nullptr)
    return Fail(Errorf("write workbook %s: cannot create it", path));
  lxw_format* text = workbook_add_format(book.get());
  lxw_format* header = workbook_add_format(book.get());
  if (text == nullptr || header == nullptr)
    return Fail(Errorf("write workbook %s: out of memory", path));
  format_set_num_format(text, "@");
  format_set_num_format(header, "@");
  format_set_bold(header);
  Written written;
  if (lines.Size() > 0) {
    TRY_ASSIGN(written.CutMessages,
               addSheet(book.get(), text, header, commits, commitWidths, path));
  }
  if (!identities.empty())
    TRY(addSheet(book.get(), text, header, people, peopleWidths, path));
  if (lxw_error err = workbook_close(book.release()); err != LXW_NO_ERROR)
    return Fail(lxwError("close", path, err));
  TRY(pending->Commit());
  return written;
}

namespace detail {

namespace {

bool isEscape(std::string_view text, std::size_t at) {
  if (text.size() < at + 7 || text[at] != '_' || text[at + 1] != 'x' || text[at + 6] != '_')
    return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at + 2),
                     text.begin() + static_cast<std::ptrdiff_t>(at + 6), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                              (c >= 'A' && c <= 'F');
                     });
}

}  // namespace

std::string escapeUnderscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (isEscape(text, i)) {
      out.append("_x005F_");
      ++i;
      continue;
    }
    const platform::DecodedRune d = platform::DecodeRune(text.substr(i));
    if (d.valid && (d.rune == 0xfffe || d.rune == 0xffff))
      out.append(d.rune == 0xfffe ? "_xFFFE_" : "_xFFFF_");
    else
      out.append(text.substr(i, d.size));
    i += d.size;
  }
  return out;
}

std::string unescape(std::string_view text) {
  if (text.find("_x") == std::string_view::npos)
    return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (isEscape(text, i)) {
      const auto code =
          static_cast<char32_t>(std::stoul(std::string(text.substr(i + 2, 4)), nullptr, 16));
      // A UTF-16 surrogate on its own is no character: it is kept as written.
      if (code < 0xd800 || code > 0xdfff) {
        platform::AppendUtf8(out, code);
        i += 7;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

bool splitLine(std::string_view line, std::array<std::string, 6>& fields) {
  std::size_t at = 0;
  for (std::size_t f = 0; f < 6; ++f) {
    std::string& field = fields[f];
    field.clear();
    if (at >= line.size() || line[at] != '"')
      return false;
    ++at;
    for (;;) {
      const std::size_t quote = line.find('"', at);
      if (quote == std::string_view::npos)
        return false;
      field.append(line.substr(at, quote - at));
      at = quote + 1;
      if (at < line.size() && line[at] == '"') {
        field += '"';
        ++at;
        continue;
      }
      break;
    }
    const char end = f == 5 ? '\n' : ',';
    if (at >= line.size() || line[at] != end)
      return false;
    ++at;
  }
  return at == line.size();
}

}  // namespace detail
}  // namespace chronoset::workbook
