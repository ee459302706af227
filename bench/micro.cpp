// Microbenchmarks of the program's own work between git processes: the CSV writer and reader on a
// 50 MB file of realistic rows, the timestamp parser and formatter, Quote, and the parsing of one
// `git show` output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internal/csvio/csvio.h"
#include "internal/gitrepo/log.h"
#include "internal/gitrepo/repo.h"
#include "internal/platform/format.h"
#include "internal/platform/timestamp.h"

namespace {

using chronoset::csvio::Record;
using chronoset::platform::Timestamp;

// 50u << 20 is 52,428,800. records() compares its running estimate with this before adding a row,
// so the last row may carry the total past it.
constexpr std::size_t kCsvBytes = 50u << 20;

// Read with the same index as kEmails, i % 8, so the two lists must keep eight entries each and
// pair up by position. The non-ASCII names and the one with quotes give the writer and reader more
// than plain text to handle.
const char* const kNames[] = {
    "Alice Example", "Zoë Ångström", "José Müller-Núñez",   "Δημήτρης Παπαδόπουλος",
    "山田 太郎",     "Bob O'Neil",   "Chloé \"CJ\" Durand", "Søren Kierkegaard Jr."};
const char* const kEmails[] = {"alice@example.com",       "zoe@example.se",
                               "jose.mueller@example.de", "dimitris@example.gr",
                               "taro.yamada@example.jp",  "bob.oneil@example.ie",
                               "cj@example.fr",           "soren@example.dk"};
// Five lines, the fourth empty and the last without a newline. records() relies on that ending:
// its search for a fifth newline finds none and so takes the whole text.
const char* const kBody =
    "The old code read one byte past the end when the buffer was full, which\n"
    "only showed up with inputs of exactly 4096 bytes. This change checks the\n"
    "length first, adds a test, and keeps the \"fast path\" for short inputs.\n"
    "\n"
    "Reviewed-by: Someone Else <someone@example.net>";

// Forty hex digits that depend only on i, so every run measures the same rows. Each round mixes x
// and takes its top four bits, a value from 0 to 15. For i = 0, x starts at 1 and the first
// product begins with hex B, so the first digit is 'b'. Without the + 1, row 0 would start at
// zero, stay there and come out as forty '0' digits.
std::string hashOf(std::size_t i) {
  static const char kHex[] = "0123456789abcdef";
  std::string hash(40, '0');
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : hash) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    c = kHex[x >> 60];
  }
  return hash;
}

// Records whose file is at least 50 MB: a subject with commas and quotes, and for most rows a
// body of up to five lines.
const std::vector<Record>& records() {
  // Built on the first call and shared by the CSV benchmarks, which both call it before their
  // timed loops start.
  static const std::vector<Record> all = [] {
    std::vector<Record> out;
    std::size_t bytes = 0;
    for (std::size_t i = 0; bytes < kCsvBytes; ++i) {
      Record r;
      r.Hash = hashOf(i);
      r.AuthorName = kNames[i % 8];
      r.AuthorEmail = kEmails[i % 8];
      // Half-hour steps from -14400 (-04:00) at i % 9 = 0 up to 0 at i % 9 = 8. The committer date
      // takes the opposite sign, so row 1 has -03:30 for the author and +03:30 for the committer.
      const std::int32_t offset = static_cast<std::int32_t>((i % 9) * 1800) - 14400;
      r.AuthorDate = {1500000000 + static_cast<std::int64_t>(i) * 3600, 0, offset};
      r.CommitterDate = {r.AuthorDate.Seconds + 60, 0, -offset};
      r.Message = "Add \"quoted\" option, with commas (#" + std::to_string(i) + ")";
      const std::size_t bodyLines = i % 6;
      if (bodyLines > 0) {
        std::string_view body = kBody;
        std::size_t end = 0;
        // Moves end to the newline that closes the last wanted line; substr then leaves that
        // newline out. With bodyLines = 2 the message gets the first two lines, and with 5 the
        // last search gives npos, which substr takes as the whole body.
        for (std::size_t line = 0; line < bodyLines && end != std::string_view::npos; ++line)
          end = body.find('\n', end + 1);
        r.Message += "\n\n";
        r.Message += body.substr(0, end);
      }
      // An estimate that only decides when to stop. The benchmarks take their byte counts from the
      // text actually written.
      bytes +=
          r.Hash.size() + r.AuthorName.size() + r.AuthorEmail.size() + 50 + r.Message.size() + 16;
      out.push_back(std::move(r));
    }
    return out;
  }();
  return all;
}

// Writes the rows into out, which keeps its capacity from call to call: what is timed is the
// writer, not the page faults of a fresh 50 MB buffer.
void writeInto(std::string& out, const std::vector<Record>& rows) {
  out.clear();
  const auto status = chronoset::csvio::Write(
      [&](std::string_view bytes) -> chronoset::platform::Status {
        out.append(bytes);
        return {};
      },
      rows);
  if (!status)
    std::abort();
}

void BM_CsvWrite(benchmark::State& state) {
  const std::vector<Record>& rows = records();
  std::string out;
  // An untimed first write grows the buffer to full size, so the timed ones reuse it.
  writeInto(out, rows);
  for (auto _ : state) {
    writeInto(out, rows);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["rows"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_CsvWrite)->Unit(benchmark::kMillisecond);

void BM_CsvRead(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the file is written only once.
  static const std::string file = [] {
    std::string out;
    writeInto(out, records());
    return out;
  }();
  for (auto _ : state) {
    // Starts over in each iteration; otherwise the second read would find the file already used
    // up.
    std::size_t pos = 0;
    auto read = chronoset::csvio::Read(
        [&](char* buffer, std::size_t size) -> chronoset::platform::Result<std::size_t> {
          // Copies at most what is left, so the callback returns 0 once the file is used up.
          const std::size_t n = std::min(size, file.size() - pos);
          std::memcpy(buffer, file.data() + pos, n);
          pos += n;
          return n;
        });
    if (!read || read->Records.size() != records().size()) {
      state.SkipWithError("the CSV did not read back");
      return;
    }
    benchmark::DoNotOptimize(read->Records.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_CsvRead)->Unit(benchmark::kMillisecond);

void BM_ParseRFC3339(benchmark::State& state) {
  // Taken in turn, so the reported time is an average over an offset with minutes, a Z, and a time
  // before 1970 with a fraction and a negative offset.
  const std::string texts[] = {"2017-07-16T19:31:23+05:45", "2024-01-01T10:00:00Z",
                               "1969-12-31T23:59:59.123456789-03:30"};
  std::size_t i = 0;
  for (auto _ : state) {
    auto t = chronoset::platform::ParseRFC3339(texts[i++ % 3]);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ParseRFC3339);

void BM_FormatRFC3339(benchmark::State& state) {
  // The offsets are in seconds: 20700 is +05:45 and -12600 is -03:30. The last stamp lies one
  // second before 1970.
  const Timestamp stamps[] = {{1500000000, 0, 20700}, {1704103200, 0, 0}, {-1, 0, -12600}};
  std::size_t i = 0;
  for (auto _ : state) {
    std::string text = chronoset::platform::FormatRFC3339(stamps[i++ % 3]);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_FormatRFC3339);

void BM_Quote(benchmark::State& state) {
  // Mixes quotes, a tab, a newline, a control byte, multi-byte letters and a byte that is not
  // valid UTF-8. A \x escape takes every hex digit that follows it, so the spaces after \x01 and
  // \xff also end those escapes.
  const std::string value = "Chloé \"CJ\" Durand\t<cj@example.fr>\n\x01 山田 \xff tail";
  for (auto _ : state) {
    std::string quoted = chronoset::platform::Quote(value);
    benchmark::DoNotOptimize(quoted.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_Quote);

void BM_ParseShowOutput(benchmark::State& state) {
  const std::string hash = "dcdcd1142ecfc96472643e55996c6478f2ac2298";
  // The output opens with the same hash that is passed to the parser. The line with two hashes
  // holds the parents, which is why the loop expects exactly two.
  const std::string output = hash +
                             "\n1500213983 +0545\n1500212902 -0500\n"
                             "Δημήτρης Παπαδόπουλος\ndimitris@example.gr\nCI Bot\nci@example.org\n"
                             "d11fe3cb8a8f6a9c923a8f322ccd081f1bd6830d "
                             "628be247af75ac3628e837ce0c13cff2ff28ce48\n"
                             "4b825dc642cb6eb9a060e54bf8d69288fbee4904\n\n1500213983\n1500212902\n"
                             "Add \"quoted\" option, with commas (#56)\n\n" +
                             std::string(kBody) + "\n\n";
  for (auto _ : state) {
    auto info = chronoset::gitrepo::detail::parseShowOutput(hash, output);
    if (!info || info->Parents.size() != 2) {
      state.SkipWithError("the output did not parse");
      return;
    }
    benchmark::DoNotOptimize(info->Message.data());
  }
}
BENCHMARK(BM_ParseShowOutput);

}  // namespace

BENCHMARK_MAIN();
