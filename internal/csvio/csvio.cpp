#include "internal/csvio/csvio.h"

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "internal/platform/csv_reader.h"
#include "internal/platform/format.h"
#include "internal/platform/sys.h"
#include "internal/platform/unicode.h"

namespace chronoset::csvio {
namespace {

using platform::Errorf;
using platform::Fail;

using Header = std::span<const std::string>;

const std::vector<std::string> kHeader = {"hash",        "author_name",    "author_email",
                                          "author_date", "committer_date", "message"};
const std::vector<std::string> kIdentitiesHeader = {"name",      "email",      "new_name",
                                                    "new_email", "authored",   "committed",
                                                    "tagged",    "first_date", "last_date"};

// The end of the run from i on of ASCII bytes other than the quote, which need no care in a
// quoted field. Eight bytes are tested at a time: the writer spends its time here.
std::size_t plainRunEnd(std::string_view value, std::size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, value.data() + i, 8);
    // A zero byte where a quote was; the lowest flagged byte of the zero test is exact.
    const std::uint64_t quotes = word ^ (kOnes * '"');
    const std::uint64_t special = ((quotes - kOnes) & ~quotes & kHighBits) | (word & kHighBits);
    if (special != 0) {
      static_assert(std::endian::native == std::endian::little);
      return i + static_cast<std::size_t>(std::countr_zero(special)) / 8;
    }
  }
  while (i < value.size() && static_cast<unsigned char>(value[i]) < 0x80 && value[i] != '"')
    ++i;
  return i;
}

// Quotes one value, doubling quotes and turning each byte of invalid UTF-8 into U+FFFD so that
// the file is always valid UTF-8. Everything else is copied in runs, not character by character.
void appendQuotedField(std::string& row, std::string_view value) {
  row += '"';
  std::size_t start = 0;  // value[start, i) is copied as it is
  for (std::size_t i = 0; i < value.size();) {
    i = plainRunEnd(value, i);
    if (i == value.size())
      break;
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte >= 0x80) {
      const platform::DecodedRune d = platform::DecodeRune(value.substr(i));
      if (d.valid) {
        i += d.size;
        continue;
      }
    }
    row.append(value.substr(start, i - start));
    if (byte == '"') {
      row += "\"\"";
    } else {
      platform::AppendUtf8(row, platform::kReplacementChar);
    }
    start = ++i;  // a quote and an invalid byte are both one byte long
  }
  row.append(value.substr(start));
  row += '"';
}

// Appends one line of quoted fields to row.
template <typename Values>
void appendQuotedRow(std::string& row, const Values& values) {
  bool first = true;
  for (std::string_view value : values) {
    if (!first)
      row += ',';
    first = false;
    appendQuotedField(row, value);
  }
  row += '\n';
}

// The failure of the header's line (hash null) or of a record's.
platform::Error rowFailure(const std::string_view* hash, const platform::Error& err) {
  if (hash == nullptr)
    return Errorf("write CSV header: %w", err);
  return Errorf("write CSV row for %s: %w", *hash, err);
}

// Appends one record's line, dates formatted into buffers reused from row to row.
void appendRecord(std::string& out, const Record& record, std::string& authorDate,
                  std::string& committerDate) {
  authorDate.clear();
  platform::AppendRFC3339(authorDate, record.AuthorDate);
  committerDate.clear();
  platform::AppendRFC3339(committerDate, record.CommitterDate);
  appendQuotedRow(out, std::initializer_list<std::string_view>{record.Hash, record.AuthorName,
                                                               record.AuthorEmail, authorDate,
                                                               committerDate, record.Message});
}

// Appends the header's line and each of count rows in turn (append(out, i) appends row i's),
// calling next after each with the row's hash (null for the header). A failure of next ends the
// writing.
template <typename Append, typename Next>
platform::Status writeRows(std::string& out, Header header, std::size_t count, Append append,
                           Next next) {
  appendQuotedRow(out, header);
  TRY(next(nullptr, 0));
  for (std::size_t i = 0; i < count; ++i) {
    append(out, i);
    TRY(next(&i, i));
  }
  return {};
}

// writeRows to a file descriptor in pieces of about 64 KiB; hash(i) names row i in errors.
template <typename Append, typename Hash>
platform::Status writeRowsFd(int fd, std::string_view name, Header header, std::size_t count,
                             Append append, Hash hash) {
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kHeaderLine = SIZE_MAX;
  std::string chunk;
  // Where each line of the chunk ends, and its row: a failed write names the line that holds
  // its first unwritten byte, as a write per line would have.
  std::vector<std::pair<std::size_t, std::size_t>> lines;
  const auto flush = [&]() -> platform::Status {
    std::size_t written = 0;
    while (written < chunk.size()) {
      const ssize_t n = ::write(fd, chunk.data() + written, chunk.size() - written);
      if (n >= 0) {
        written += static_cast<std::size_t>(n);
      } else if (errno != EINTR) {
        const platform::Error err = platform::PathError("write", name, errno);
        for (const auto& [end, row] : lines) {
          if (end > written) {
            const std::string_view named = row == kHeaderLine ? std::string_view() : hash(row);
            return Fail(rowFailure(row == kHeaderLine ? nullptr : &named, err));
          }
        }
        return Fail(err);  // not reached: some line holds the unwritten byte
      }
    }
    chunk.clear();
    lines.clear();
    return {};
  };
  TRY(writeRows(chunk, header, count, append,
                [&](const std::size_t* row, std::size_t i) -> platform::Status {
                  lines.emplace_back(chunk.size(), row == nullptr ? kHeaderLine : i);
                  return chunk.size() >= kChunk ? flush() : platform::Status();
                }));
  return flush();
}

bool isHeader(const std::vector<std::string>& fields, Header header) {
  bool ok = fields.size() == header.size();
  for (std::size_t i = 0; ok && i < fields.size(); ++i) {
    ok = platform::TrimSpace(fields[i]) == header[i];
  }
  return ok;
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// Spreadsheets save CSV with the comma, or in most European locales the semicolon, or a tab.
constexpr char kSeparators[] = {',', ';', '\t'};
// How far ahead the header's line is looked for; the header export writes has 73 bytes.
constexpr std::size_t kHeaderLookahead = 64 * 1024;
// How much of a header that does not match a message quotes.
constexpr std::size_t kQuotedHeader = 100;

// The fields of line as the reader splits them with separator, or nothing where it refuses it.
std::optional<std::vector<std::string>> splitLine(std::string_view line, char separator) {
  platform::CsvReader reader(
      [line](char* buffer, std::size_t size) mutable -> platform::Result<std::size_t> {
        const std::size_t n = std::min(size, line.size());
        std::memcpy(buffer, line.data(), n);
        line.remove_prefix(n);
        return n;
      },
      separator, line.size() + 1);
  auto fields = reader.Read();
  if (!fields || !*fields)
    return std::nullopt;
  return std::move(**fields);
}

// The separator in which line is the header, if it is the header in one.
std::optional<char> headerSeparator(std::string_view line, Header header) {
  for (const char separator : kSeparators) {
    const auto fields = splitLine(line, separator);
    if (fields && isHeader(*fields, header))
      return separator;
  }
  return std::nullopt;
}

// The first line of text that is not empty, without its line end, as the reader finds records;
// false when no line end follows it yet.
std::pair<std::string_view, bool> firstLine(std::string_view text) {
  for (;;) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (lf == std::string_view::npos)
      return {line, false};
    if (!line.empty())
      return {line, true};
    text.remove_prefix(lf + 1);
  }
}

// Reads from source until the header's line has ended, the input has, or the lookahead is full.
platform::Result<std::string> readAhead(const Source& source) {
  std::string head;
  for (;;) {
    const std::string_view text = std::string_view(head).substr(head.starts_with(kUtf8Bom) ? 3 : 0);
    if (firstLine(text).second || head.size() >= kHeaderLookahead)
      return head;
    const std::size_t before = head.size();
    head.resize(before + 4096);
    auto n = source(head.data() + before, 4096);
    if (!n)
      return Fail(Errorf("read CSV header: %w", n.error()));
    head.resize(before + *n);
    if (*n == 0)
      return head;
  }
}

// Why line, the first one of the file (after a UTF-8 byte-order mark), is not the header: what
// was read and, where the cause is plain, what to do.
platform::Error headerFailure(std::string_view file, std::string_view line, Header header) {
  if (file.starts_with("\xFF\xFE") || file.starts_with("\xFE\xFF")) {
    return Errorf("invalid CSV header: the file is UTF-16, not UTF-8; %s", kSaveAsUtf8);
  }
  if (const std::size_t cr = line.find('\r');
      cr != std::string_view::npos && headerSeparator(line.substr(0, cr), header)) {
    return platform::Error(
        "invalid CSV header: the lines end with a carriage return alone; save the file with LF "
        "or CR LF line ends");
  }
  std::string quoted = platform::Quote(line);
  if (line.size() > kQuotedHeader) {
    // Cut where a character begins.
    std::size_t end = kQuotedHeader;
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80)
      --end;
    quoted = platform::Quote(line.substr(0, end)) + "...";
  }
  // The separator the line is written in, if it has more than one field in one: which column
  // differs.
  std::string detail;
  for (const char separator : kSeparators) {
    const auto fields = splitLine(line, separator);
    if (!fields || fields->size() < 2)
      continue;
    if (fields->size() != header.size()) {
      detail = platform::Sprintf(" (%d columns separated by %q, not %d)", fields->size(),
                                 std::string_view(&separator, 1), header.size());
    } else {
      for (std::size_t i = 0; i < header.size(); ++i) {
        const std::string_view name = platform::TrimSpace((*fields)[i]);
        if (name != header[i]) {
          detail = platform::Sprintf(" (column %d is %q, not %q)", i + 1, name, header[i]);
          break;
        }
      }
    }
    break;
  }
  return Errorf("invalid CSV header: expected %v, got %s%s",
                std::vector<std::string>(header.begin(), header.end()), quoted, detail);
}

// The field without white space around it; moved rather than copied when it has none.
std::string trimmed(std::string& field) {
  const std::string_view kept = platform::TrimSpace(field);
  if (kept.size() == field.size())
    return std::move(field);
  return std::string(kept);
}

// Whether a date cell that parsed as date holds what Write writes for it. The parser takes one
// fixed form, field for field the one Write writes, apart from a fraction of a second and the
// offset: of the texts it takes, only "...ssZ" has 20 bytes, and 25 bytes are "...ss+hh:mm" or a
// four-digit fraction before "Z". Telling it by size spares formatting every date of the file.
bool inWrittenForm(std::string_view text, const platform::Timestamp& date) {
  return text.size() == 20 || (text.size() == 25 && date.Offset != 0);
}

// Parses a date cell and keeps its text aside when it is not what Write writes for the date.
platform::Result<platform::Timestamp> parseDate(std::string_view field, std::size_t row,
                                                DateColumn column,
                                                std::vector<DateCell>& dateCells) {
  const std::string_view text = platform::TrimSpace(field);
  TRY_ASSIGN(const platform::Timestamp date, platform::ParseRFC3339(text));
  if (!inWrittenForm(text, date))
    dateCells.push_back({row, column, std::string(text)});
  return date;
}

}  // namespace

platform::Status ParseRow(std::vector<std::string>&& fields, int line, const ReadOptions& options,
                          std::size_t row, Record& record, std::vector<DateCell>& dateCells) {
  if (fields.size() != 6) {
    return Fail(Errorf("line %d: expected 6 columns, got %d", line, fields.size()));
  }
  record.Hash = trimmed(fields[0]);
  if (record.Hash.empty())
    return Fail(Errorf("line %d: empty hash", line));
  if (!platform::IsLowerHex(record.Hash, options.HashSize)) {
    return Fail(Errorf("line %d: invalid hash %q", line, record.Hash));
  }
  record.AuthorName = trimmed(fields[1]);
  record.AuthorEmail = trimmed(fields[2]);
  auto authorDate = parseDate(fields[3], row, DateColumn::Author, dateCells);
  if (!authorDate) {
    return Fail(Errorf("line %d: invalid author_date: %w", line, authorDate.error()));
  }
  record.AuthorDate = *authorDate;
  auto committerDate = parseDate(fields[4], row, DateColumn::Committer, dateCells);
  if (!committerDate) {
    return Fail(Errorf("line %d: invalid committer_date: %w", line, committerDate.error()));
  }
  record.CommitterDate = *committerDate;
  record.Message = std::move(fields[5]);
  return {};
}

namespace {

// Reads the header and hands each row's fields to add with the row's line, in file order,
// stopping at the first problem.
platform::Status readLines(
    const Source& source, Header expected,
    const std::function<platform::Status(std::vector<std::string>&&, int line)>& add) {
  // The header is fixed, so the line it is on tells the separator, and whether a spreadsheet
  // put a byte-order mark before it, without a guess from the data.
  TRY_ASSIGN(const std::string head, readAhead(source));
  const std::size_t bom = head.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;
  const std::string_view headerLine = firstLine(std::string_view(head).substr(bom)).first;
  if (headerLine.empty())
    return Fail(Errorf("read CSV header: %w", platform::CsvEndOfInput()));
  const std::optional<char> separator = headerSeparator(headerLine, expected);
  if (!separator)
    return Fail(headerFailure(head, headerLine, expected));
  std::size_t served = bom;
  platform::CsvReader reader(
      [&](char* buffer, std::size_t size) -> platform::Result<std::size_t> {
        if (served == head.size())
          return source(buffer, size);
        const std::size_t n = std::min(size, head.size() - served);
        std::memcpy(buffer, head.data() + served, n);
        served += n;
        return n;
      },
      *separator);
  auto header = reader.Read();
  if (!header)
    return Fail(Errorf("read CSV header: %w", header.error()));
  if (!*header || !isHeader(**header, expected))  // not reached: the line was the header
    return Fail(headerFailure(head, headerLine, expected));
  for (int line = 1;;) {
    auto fields = reader.Read();
    if (fields && !*fields)
      return {};
    ++line;
    if (!fields)
      return Fail(Errorf("read CSV line %d: %w", line, fields.error()));
    TRY(add(std::move(**fields), line));
  }
}

// Reads the header and hands each row's record to add, in file order, stopping at the first
// problem.
platform::Status readRecords(const Source& source, const ReadOptions& options,
                             std::vector<DateCell>& dateCells,
                             const std::function<void(Record&&)>& add) {
  Record record;
  return readLines(source, kHeader,
                   [&](std::vector<std::string>&& fields, int line) -> platform::Status {
                     TRY(ParseRow(std::move(fields), line, options,
                                  static_cast<std::size_t>(line - 2), record, dateCells));
                     add(std::move(record));
                     return {};
                   });
}

// Opens path and reads it through read, closing it on every way out.
template <typename Read>
auto readFile(const std::string& path, const Read& read) -> decltype(read(Source())) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(Errorf("open CSV %s: %w", path, platform::PathError("open", path, errno)));
  }
  // A failed close after reading changes nothing.
  const platform::UniqueFd file(fd);
  return read([&](char* buffer, std::size_t size) {
    return platform::ReadSome(file.Get(), buffer, size, path);
  });
}

}  // namespace

platform::Status Write(const Sink& sink, const std::vector<Record>& records) {
  // Each line goes to the sink in one piece, so a failing sink never sees half a field.
  std::string row;
  std::string authorDate;
  std::string committerDate;
  const auto append = [&](std::string& out, std::size_t i) {
    appendRecord(out, records[i], authorDate, committerDate);
  };
  return writeRows(row, kHeader, records.size(), append,
                   [&](const std::size_t* at, std::size_t i) -> platform::Status {
                     platform::Status written = sink(row);
                     row.clear();
                     if (!written) {
                       const std::string_view hash =
                           at == nullptr ? std::string_view() : records[i].Hash;
                       return Fail(rowFailure(at == nullptr ? nullptr : &hash, written.error()));
                     }
                     return {};
                   });
}

platform::Status WriteFd(int fd, std::string_view name, const std::vector<Record>& records) {
  std::string authorDate;
  std::string committerDate;
  return writeRowsFd(
      fd, name, kHeader, records.size(),
      [&](std::string& out, std::size_t i) {
        appendRecord(out, records[i], authorDate, committerDate);
      },
      [&](std::size_t i) { return std::string_view(records[i].Hash); });
}

void Lines::Add(const Record& record) {
  std::string& line = scratch_;
  line.clear();
  appendRecord(line, record, authorDate_, committerDate_);
  constexpr std::size_t kBlock = 4 << 20;
  if (blocks_.empty() || used_ + line.size() > blockSize_) {
    blockSize_ = std::max(kBlock, line.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(blockSize_));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, line.data(), line.size());
  used_ += line.size();
  lines_.emplace_back(at, line.size());
}

void Lines::Reverse() {
  std::reverse(lines_.begin(), lines_.end());
}

platform::Status WriteFd(int fd, std::string_view name, const Lines& lines) {
  return writeRowsFd(
      fd, name, kHeader, lines.Size(),
      [&](std::string& out, std::size_t i) { out.append(lines[i]); },
      // A line starts with its hash, quoted; hashes hold no quote.
      [&](std::size_t i) { return lines[i].substr(1, lines[i].find('"', 1) - 1); });
}

platform::Result<Table> Read(const Source& source, const ReadOptions& options) {
  // Records gather in blocks and move once into a list of the right size: a list grown one
  // record at a time would copy every record about twice and touch fresh memory at each step.
  constexpr std::size_t kBlock = 4096;
  std::vector<std::vector<Record>> blocks;
  std::size_t count = 0;
  Table table;
  TRY(readRecords(source, options, table.DateCells, [&](Record&& record) {
    if (blocks.empty() || blocks.back().size() == kBlock)
      blocks.emplace_back().reserve(kBlock);
    blocks.back().push_back(std::move(record));
    ++count;
  }));
  table.Records.reserve(count);
  for (std::vector<Record>& block : blocks) {
    std::move(block.begin(), block.end(), std::back_inserter(table.Records));
    block = {};
  }
  return table;
}

platform::Result<Table> ReadFile(const std::string& path, const ReadOptions& options) {
  return readFile(path, [&](const Source& source) { return Read(source, options); });
}

platform::Result<table::Table> ReadRows(const Source& source, const ReadOptions& options) {
  table::Table rows(options.HashSize, &ExportedCell);
  TRY(readRecords(source, options, rows.DateCells, [&](Record&& record) {
    rows.Add(record.Hash, std::move(record.AuthorName), std::move(record.AuthorEmail),
             record.AuthorDate, record.CommitterDate);
  }));
  rows.Shrink();
  return rows;
}

platform::Result<table::Table> ReadRowsFile(const std::string& path, const ReadOptions& options) {
  return readFile(path, [&](const Source& source) { return ReadRows(source, options); });
}

platform::Status WriteIdentitiesFd(int fd, std::string_view name,
                                   const std::vector<IdentityRecord>& identities) {
  std::string counts[3], dates[2], named;
  const auto append = [&](std::string& out, std::size_t i) {
    const IdentityRecord& identity = identities[i];
    counts[0] = std::to_string(identity.Authored);
    counts[1] = std::to_string(identity.Committed);
    counts[2] = std::to_string(identity.Tagged);
    dates[0] = identity.Dated ? platform::FormatRFC3339(identity.First) : std::string();
    dates[1] = identity.Dated ? platform::FormatRFC3339(identity.Last) : std::string();
    // The new identity starts as the old: a file left as it is changes nothing.
    appendQuotedRow(out, std::initializer_list<std::string_view>{
                             identity.Name, identity.Email, identity.Name, identity.Email,
                             counts[0], counts[1], counts[2], dates[0], dates[1]});
  };
  return writeRowsFd(fd, name, kIdentitiesHeader, identities.size(), append,
                     [&](std::size_t i) -> std::string_view {
                       named = identities[i].Name + " <" + identities[i].Email + ">";
                       return named;
                     });
}

platform::Result<table::IdentityTable> ReadIdentities(const Source& source) {
  table::IdentityTable table;
  table.Form = &ExportedCell;
  TRY(readLines(source, kIdentitiesHeader,
                [&](std::vector<std::string>&& fields, int line) -> platform::Status {
                  if (fields.size() != kIdentitiesHeader.size()) {
                    return Fail(Errorf("line %d: expected %d columns, got %d", line,
                                       kIdentitiesHeader.size(), fields.size()));
                  }
                  // The counts and dates are for the person reading the file; apply needs
                  // only who is replaced by whom.
                  table.Rows.push_back({trimmed(fields[0]), trimmed(fields[1]), trimmed(fields[2]),
                                        trimmed(fields[3]), static_cast<std::size_t>(line)});
                  return {};
                }));
  return table;
}

platform::Result<table::IdentityTable> ReadIdentitiesFile(const std::string& path) {
  TRY_ASSIGN(table::IdentityTable table,
             readFile(path, [&](const Source& source) { return ReadIdentities(source); }));
  table.File = path;
  return table;
}

std::string ExportedCell(std::string_view value) {
  const std::string repaired = platform::ToValidUtf8(value);
  return std::string(platform::TrimSpace(repaired));
}

// Only a first byte below 0x80 can be one of these, and UTF-8 repair never changes such a byte.
bool IdentityCellIsFormula(std::string_view value) {
  return !value.empty() &&
         std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos;
}

// Messages often start with "-" or "+" as a list does ("-d option to attach"); only a sign
// before a function call makes a formula of them.
bool MessageCellIsFormula(std::string_view value) {
  if (value.empty())
    return false;
  if (value.front() == '=')
    return true;
  if (value.front() != '+' && value.front() != '-' && value.front() != '@')
    return false;
  std::size_t i = 1;  // past the sign, then past the function's name
  while (i < value.size()) {
    // An invalid byte decodes as the U+FFFD that the file holds in its place: no letter.
    const platform::DecodedRune d = platform::DecodeRune(value.substr(i));
    const bool digitOrDot = (d.rune >= U'0' && d.rune <= U'9') || d.rune == U'.';
    if (!(d.rune == U'_' || platform::IsLetter(d.rune) || (i > 1 && digitOrDot)))
      break;
    i += d.size;
  }
  if (i == 1)
    return false;
  while (i < value.size() && value[i] == ' ')
    ++i;
  return i < value.size() && value[i] == '(';
}

// One "@" with something before it, and after it a "." that is neither the first nor the last
// character. "@" is ASCII and never part of a multi-byte sequence, so bytes suffice.
bool IsValidEmail(std::string_view email) {
  const std::size_t at = email.find('@');
  if (at == std::string_view::npos || at == 0)
    return false;
  const std::string_view domain = email.substr(at + 1);
  if (domain.find('@') != std::string_view::npos)
    return false;
  const std::size_t dot = domain.find('.', 1);
  return dot != std::string_view::npos && dot + 1 < domain.size();
}

}  // namespace chronoset::csvio
