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

const std::vector<std::string> kHeader = {"hash",        "author_name",    "author_email",
                                          "author_date", "committer_date", "message"};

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
void appendQuotedRow(std::string& row, std::initializer_list<std::string_view> values) {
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
  appendQuotedRow(out, {record.Hash, record.AuthorName, record.AuthorEmail, authorDate,
                        committerDate, record.Message});
}

// Appends the header's line and each of count rows in turn (append(out, i) appends row i's),
// calling next after each with the row's hash (null for the header). A failure of next ends the
// writing.
template <typename Append, typename Next>
platform::Status writeRows(std::string& out, std::size_t count, Append append, Next next) {
  appendQuotedRow(out, {kHeader[0], kHeader[1], kHeader[2], kHeader[3], kHeader[4], kHeader[5]});
  TRY(next(nullptr, 0));
  for (std::size_t i = 0; i < count; ++i) {
    append(out, i);
    TRY(next(&i, i));
  }
  return {};
}

// writeRows to a file descriptor in pieces of about 64 KiB; hash(i) names row i in errors.
template <typename Append, typename Hash>
platform::Status writeRowsFd(int fd, std::string_view name, std::size_t count, Append append,
                             Hash hash) {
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
  TRY(writeRows(chunk, count, append,
                [&](const std::size_t* row, std::size_t i) -> platform::Status {
                  lines.emplace_back(chunk.size(), row == nullptr ? kHeaderLine : i);
                  return chunk.size() >= kChunk ? flush() : platform::Status();
                }));
  return flush();
}

platform::Status validateHeader(const std::vector<std::string>& fields) {
  bool ok = fields.size() == kHeader.size();
  for (std::size_t i = 0; ok && i < fields.size(); ++i) {
    ok = platform::TrimSpace(fields[i]) == kHeader[i];
  }
  if (!ok)
    return Fail(Errorf("invalid CSV header: expected %v", kHeader));
  return {};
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

// Reads the header and hands each row's record to add, in file order, stopping at the first
// problem.
platform::Status readRecords(const Source& source, const ReadOptions& options,
                             std::vector<DateCell>& dateCells,
                             const std::function<void(Record&&)>& add) {
  platform::CsvReader reader(source);
  auto header = reader.Read();
  if (!header)
    return Fail(Errorf("read CSV header: %w", header.error()));
  if (!*header)
    return Fail(Errorf("read CSV header: %w", platform::CsvEndOfInput()));
  TRY(validateHeader(**header));
  Record record;
  for (int line = 1;;) {
    auto fields = reader.Read();
    if (fields && !*fields)
      return {};
    ++line;
    if (!fields)
      return Fail(Errorf("read CSV line %d: %w", line, fields.error()));
    TRY(ParseRow(std::move(**fields), line, options, static_cast<std::size_t>(line - 2), record,
                 dateCells));
    add(std::move(record));
  }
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
  return writeRows(
      row, records.size(), append, [&](const std::size_t* at, std::size_t i) -> platform::Status {
        platform::Status written = sink(row);
        row.clear();
        if (!written) {
          const std::string_view hash = at == nullptr ? std::string_view() : records[i].Hash;
          return Fail(rowFailure(at == nullptr ? nullptr : &hash, written.error()));
        }
        return {};
      });
}

platform::Status WriteFd(int fd, std::string_view name, const std::vector<Record>& records) {
  std::string authorDate;
  std::string committerDate;
  return writeRowsFd(
      fd, name, records.size(),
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
      fd, name, lines.Size(), [&](std::string& out, std::size_t i) { out.append(lines[i]); },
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
