// Feeds arbitrary bytes to csvio::Read in pieces of varying size, and round-trips records made
// from the same bytes through Write and Read.
//
// Reading: the result (records or error text) must not depend on how the source splits the
// input, and a source that fails before its end must never give a successful read.
// Round trip: records that the reader accepts must come back as the file format promises: text
// with invalid UTF-8 as U+FFFD and CR LF as LF, hash, name and email trimmed, dates cut to whole
// seconds with their offset kept.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/csvio/csvio.h"
#include "internal/platform/format.h"
#include "internal/platform/unicode.h"

namespace {

using chronoset::csvio::Record;
using chronoset::csvio::Source;
using chronoset::platform::Quote;
using chronoset::platform::Result;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "csv_read: %s\n", what.c_str());
  std::abort();
}

// Hands the data out in pieces of 1 to 8 bytes chosen by the data itself; fails at failAt
// instead of ending there when failAt is set.
Source chunkedSource(std::string_view data, std::size_t failAt = SIZE_MAX) {
  return [data, failAt, pos = std::size_t{0}](char* buffer,
                                              std::size_t size) mutable -> Result<std::size_t> {
    const std::size_t end = std::min(data.size(), failAt);
    if (pos == end) {
      if (failAt != SIZE_MAX)
        return chronoset::platform::Fail(chronoset::platform::Error("source failed"));
      return 0;
    }
    const std::size_t want = static_cast<unsigned char>(data[pos]) % 8 + 1;
    const std::size_t n = std::min({want, size, end - pos});
    std::memcpy(buffer, data.data() + pos, n);
    pos += n;
    return n;
  };
}

Source wholeSource(std::string_view data) {
  return [data, done = false](char* buffer, std::size_t size) mutable -> Result<std::size_t> {
    if (done)
      return 0;
    const std::size_t n = std::min(size, data.size());
    std::memcpy(buffer, data.data(), n);
    data.remove_prefix(n);
    done = data.empty();
    return n;
  };
}

std::string describe(const Result<chronoset::csvio::Table>& result) {
  if (!result)
    return "error " + Quote(result.error().Message());
  std::string out = std::to_string(result->Records.size()) + " records:";
  for (const Record& r : result->Records) {
    for (const auto& t : {r.AuthorDate, r.CommitterDate}) {
      out += " " + std::to_string(t.Seconds) + "." + std::to_string(t.Nanos) + "/" +
             std::to_string(t.Offset);
    }
    out += " " + Quote(r.Hash) + " " + Quote(r.AuthorName) + " " + Quote(r.AuthorEmail) + " " +
           Quote(r.Message) + ";";
  }
  out += " date cells:";
  for (const auto& cell : result->DateCells) {
    out += " " + std::to_string(cell.Row) + "/" + std::to_string(static_cast<int>(cell.Column)) +
           " " + Quote(cell.Text);
  }
  return out;
}

void checkRead(std::string_view data) {
  const std::string whole = describe(chronoset::csvio::Read(wholeSource(data)));
  const std::string chunked = describe(chronoset::csvio::Read(chunkedSource(data)));
  if (whole != chunked)
    fail("read in one piece gives " + whole + " but in small pieces " + chunked);
  if (data.empty())
    return;
  const std::size_t failAt = static_cast<unsigned char>(data.back()) * data.size() / 256;
  auto failed = chronoset::csvio::Read(chunkedSource(data, failAt));
  if (failed)
    fail("a source failing at byte " + std::to_string(failAt) + " gave " + describe(failed));
}

// CR LF as LF, one pair at a time, as the reader treats every line end.
std::string collapseCrLf(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
      continue;
    out += text[i];
  }
  return out;
}

// What the reader gives back for a written value.
std::string readBack(std::string_view written) {
  return collapseCrLf(chronoset::platform::ToValidUtf8(written));
}

std::string readBackTrimmed(std::string_view written) {
  return std::string(chronoset::platform::TrimSpace(readBack(written)));
}

const char* const kSpaces[] = {"",     " ",        "\t",       "\r\n",        "\n",
                               "\v\f", "\xC2\xA0", "\xC2\x85", "\xE3\x80\x80"};

chronoset::platform::Timestamp makeTimestamp(FuzzedDataProvider& in) {
  // Local wall-clock time from 0000-01-01T00:00:00 to 9999-12-31T23:59:59.
  const auto local = in.ConsumeIntegralInRange<std::int64_t>(-62167219200, 253402300799);
  const auto offsetMinutes = in.ConsumeIntegralInRange<std::int32_t>(-(23 * 60 + 59), 23 * 60 + 59);
  chronoset::platform::Timestamp t;
  t.Offset = offsetMinutes * 60;
  t.Seconds = local - t.Offset;
  t.Nanos = in.ConsumeIntegralInRange<std::int32_t>(0, 999999999);
  return t;
}

Record makeRecord(FuzzedDataProvider& in, std::size_t hashSize) {
  Record r;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hash;
  for (std::size_t i = 0; i < hashSize; ++i)
    hash += kHex[in.ConsumeIntegral<std::uint8_t>() % 16];
  r.Hash = std::string(in.PickValueInArray(kSpaces)) + hash + in.PickValueInArray(kSpaces);

  // Any identity reads back: whether it may be applied depends on whether it was edited.
  r.AuthorName = in.ConsumeRandomLengthString(48);
  r.AuthorEmail = in.ConsumeRandomLengthString(48);

  r.AuthorDate = makeTimestamp(in);
  r.CommitterDate = makeTimestamp(in);
  r.Message = in.ConsumeRandomLengthString(256);
  return r;
}

void expectText(std::size_t row, const char* field, const std::string& want,
                const std::string& got) {
  if (want != got) {
    fail("record " + std::to_string(row) + " " + field + ": want " + Quote(want) + ", got " +
         Quote(got));
  }
}

void expectDate(std::size_t row, const char* field, const chronoset::platform::Timestamp& written,
                const chronoset::platform::Timestamp& got) {
  if (got.Seconds != written.Seconds || got.Nanos != 0 || got.Offset != written.Offset) {
    fail("record " + std::to_string(row) + " " + field + ": wrote " +
         std::to_string(written.Seconds) + "." + std::to_string(written.Nanos) + "/" +
         std::to_string(written.Offset) + ", got " + std::to_string(got.Seconds) + "." +
         std::to_string(got.Nanos) + "/" + std::to_string(got.Offset));
  }
}

void checkRoundTrip(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // A SHA-1 or a SHA-256 repository's file.
  const std::size_t hashSize = in.ConsumeBool() ? 64 : 40;
  std::vector<Record> records(in.ConsumeIntegralInRange<std::size_t>(0, 8));
  for (Record& r : records)
    r = makeRecord(in, hashSize);

  std::string file;
  auto written = chronoset::csvio::Write(
      [&](std::string_view piece) -> chronoset::platform::Status {
        file.append(piece);
        return {};
      },
      records);
  if (!written)
    fail("Write failed: " + written.error().Message());
  if (chronoset::platform::ToValidUtf8(file) != file)
    fail("Write produced invalid UTF-8: " + Quote(file));

  auto read = chronoset::csvio::Read(chunkedSource(file), {.HashSize = hashSize});
  if (!read)
    fail("reading back " + Quote(file) + " failed: " + read.error().Message());
  if (read->Records.size() != records.size()) {
    fail("wrote " + std::to_string(records.size()) + " records, read " +
         std::to_string(read->Records.size()));
  }
  // Every date is in the form Write writes: no cell is kept aside.
  if (!read->DateCells.empty()) {
    fail("record " + std::to_string(read->DateCells[0].Row) + ": date cell " +
         Quote(read->DateCells[0].Text) + " kept as unlike the written form");
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& w = records[i];
    const Record& g = read->Records[i];
    expectText(i, "Hash", readBackTrimmed(w.Hash), g.Hash);
    expectText(i, "AuthorName", readBackTrimmed(w.AuthorName), g.AuthorName);
    expectText(i, "AuthorEmail", readBackTrimmed(w.AuthorEmail), g.AuthorEmail);
    expectDate(i, "AuthorDate", w.AuthorDate, g.AuthorDate);
    expectDate(i, "CommitterDate", w.CommitterDate, g.CommitterDate);
    expectText(i, "Message", readBack(w.Message), g.Message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkRead(std::string_view(reinterpret_cast<const char*>(data), size));
  checkRoundTrip(data, size);
  return 0;
}
