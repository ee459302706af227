/*
 * Tests the commit CSV format from both ends: what Write and WriteFd produce, what Read, ReadRows
 * and ReadFile accept or refuse, and the cell rules for emails and formulas. Most tests run in
 * memory: a CollectingSink gathers what Write hands out, and stringSource feeds text back through
 * readTable or readString, so one test can send records through a whole round trip. Refused input
 * is a table of ErrorCase values run through one parameterised test, which compares whole
 * messages. Real files appear where file behaviour is the point, and those tests change
 * process-wide state (file size limit, signal handler, working directory) that has to be put back
 * afterwards.
 */
#include "internal/csvio/csvio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/platform/format.h"
#include "internal/platform/sys.h"
#include "internal/platform/unicode.h"

namespace chronoset::csvio {
namespace {

namespace fs = std::filesystem;

// The constants below are built from kHash while the program starts, in the order they are
// defined, so kHash has to stay above kGoodRow. Its 40 digits fit the default HashSize; kHash256
// has 64.
const std::string kHash = "0123456789abcdef0123456789abcdef01234567";
const std::string kHash256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The header exactly as Write makes it, with every name quoted. kPlainHeader holds the same names
// unquoted, as a person or a spreadsheet might save them, and both must read alike.
const std::string kHeaderLine =
    "\"hash\",\"author_name\",\"author_email\",\"author_date\",\"committer_date\",\"message\"\n";
const std::string kPlainHeader =
    "hash,author_name,author_email,author_date,committer_date,message\n";
// Ends with its own line feed, so it can be appended to a header or to another row as it stands.
// Tests that need the bare row cut the last character off.
const std::string kGoodRow =
    kHash + ",Ann,ann@example.com,2024-01-15T10:30:00Z,2024-01-15T10:30:00Z,m\n";
const std::string kDate = "2024-01-15T10:30:00Z";
// The fixed start of the column errors. Cases append the quoted header line and, where there is
// one, the reason in parentheses.
const std::string kHeaderError =
    "invalid CSV header: expected [hash author_name author_email author_date committer_date "
    "message], got ";

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. After a text that does not parse, the test is marked failed and goes
// on with a default Timestamp.
platform::Timestamp ts(std::string_view text) {
  auto t = platform::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(platform::Timestamp{});
}

// The position lives in the closure, so a source is used up by one read, and a second read of the
// same text needs a new call. Once pos reaches the end, n is 0, which is how a Source reports the
// end of the input.
Source stringSource(std::string text) {
  return [text = std::move(text), pos = std::size_t{0}](char* buffer, std::size_t size) mutable {
    const std::size_t n = std::min(size, text.size() - pos);
    std::memcpy(buffer, text.data() + pos, n);
    pos += n;
    return platform::Result<std::size_t>(n);
  };
}

// Keeps the whole Table, date cells included, for the tests that check DateCells; the others go
// through readString.
platform::Result<Table> readTable(std::string text, std::size_t hashSize = 40) {
  return Read(stringSource(std::move(text)), {.HashSize = hashSize});
}

// The records alone, for the tests that are not about date cells.
platform::Result<std::vector<Record>> readString(std::string text, std::size_t hashSize = 40) {
  TRY_ASSIGN(Table table, readTable(std::move(text), hashSize));
  return std::move(table.Records);
}

// Collects every piece handed to the sink.
struct CollectingSink {
  // Copies of the pieces, one per successful call, since the string_view is promised to the sink
  // for no longer than the call. Their number shows how Write divides its output, which joined()
  // hides.
  std::vector<std::string> pieces;
  // With -1 no call fails, as the number of pieces is never negative.
  int failAt = -1;  // the call that fails, counted from 0

  // The returned function points at this object, so the collector must outlive it and stay where
  // it is.
  Sink sink() {
    return [this](std::string_view data) -> platform::Status {
      // Each successful call adds one piece, so the count of pieces is also the index of the
      // current call. A failing call adds nothing: with failAt 2, the pieces left are the header
      // and the first row.
      if (static_cast<int>(pieces.size()) == failAt)
        return platform::Fail(platform::Error("disk full"));
      pieces.emplace_back(data);
      return {};
    };
  }
  std::string joined() const {
    std::string out;
    for (const auto& p : pieces)
      out += p;
    return out;
  }
};

// An empty history still gives a file that Read accepts, as AcceptedShapes shows for this same
// header line.
TEST(CsvioWriteTest, EmptyListWritesHeaderOnly) {
  CollectingSink out;
  ASSERT_TRUE(Write(out.sink(), {}).has_value());
  EXPECT_EQ(out.joined(), kHeaderLine);
}

TEST(CsvioWriteTest, QuotesEveryFieldAndRepairsUtf8) {
  // The second record holds text that Read would refuse or change: "ABC" is no valid hash, and the
  // name and email are not UTF-8. Write has to take it all the same. The message literal is split
  // after \x82 because the A that follows would otherwise be read as another hex digit of the
  // escape.
  std::vector<Record> records = {
      {kHash, "Ann \"The\" Dev", "ann@example.com", ts("2024-01-15T10:30:00.75Z"),
       ts("2024-01-15T07:00:00-03:30"), " line1,\r\nline2\t\n"},
      {"ABC", "caf\xe9", "\xc0\x80@x.y", ts("1969-12-31T23:59:59+00:00"),
       ts("2024-01-15T12:30:00+02:00"),
       "\xe2\x82"
       "A \xe2\x82\xac"},
      {"", "", "", platform::Timestamp{}, platform::Timestamp{}, ""},
  };
  CollectingSink out;
  ASSERT_TRUE(Write(out.sink(), records).has_value());
  // The fraction .75 is dropped, the offset -03:30 stays, and +00:00 becomes Z. Invalid UTF-8 is
  // replaced byte by byte: \xc0\x80 gives two U+FFFD, and so does the cut-off \xe2\x82 before the
  // A. The message keeps its outer white space and its CR LF, and a default Timestamp is written
  // as the start of 1970 in UTC.
  const std::string want =
      kHeaderLine + "\"" + kHash +
      "\",\"Ann \"\"The\"\" Dev\",\"ann@example.com\",\"2024-01-15T10:30:00Z\","
      "\"2024-01-15T07:00:00-03:30\",\" line1,\r\nline2\t\n\"\n"
      "\"ABC\",\"caf\xef\xbf\xbd\",\"\xef\xbf\xbd\xef\xbf\xbd@x.y\",\"1969-12-31T23:59:59Z\","
      "\"2024-01-15T12:30:00+02:00\",\"\xef\xbf\xbd\xef\xbf\xbd"
      "A \xe2\x82\xac\"\n"
      "\"\",\"\",\"\",\"1970-01-01T00:00:00Z\",\"1970-01-01T00:00:00Z\",\"\"\n";
  EXPECT_EQ(out.joined(), want);
  // One whole line per call, the header first.
  ASSERT_EQ(out.pieces.size(), 4u);
  EXPECT_EQ(out.pieces[0], kHeaderLine);
  EXPECT_EQ(out.pieces[3],
            "\"\",\"\",\"\",\"1970-01-01T00:00:00Z\",\"1970-01-01T00:00:00Z\",\"\"\n");
}

// The writer scans eight bytes at a time: a quote, a multi-byte character or an invalid byte
// must come out right wherever it falls within or across those words.
TEST(CsvioWriteTest, SpecialBytesAtEveryOffset) {
  // One case for each path of the writer: a quote to double, a valid two-byte character to copy,
  // an invalid byte to replace, and the first two bytes of a three-byte character, which give one
  // U+FFFD each.
  const struct {
    std::string in, out;
  } specials[] = {
      {"\"", "\"\""},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", "\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& special : specials) {
    // Offsets 0 to 20 cover more than two words of eight bytes. At 7 a two-byte special lies
    // across the first and second word; at 20 it ends the value, so a cut-off character meets the
    // end of the text instead of another letter.
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string before(at, 'a');
      const std::string after(20 - at, 'b');
      SCOPED_TRACE(::testing::PrintToString(before + special.in + after));
      CollectingSink out;
      ASSERT_TRUE(Write(out.sink(), {{kHash, before + special.in + after, "a@b.c", {}, {}, ""}})
                      .has_value());
      ASSERT_EQ(out.pieces.size(), 2u);
      EXPECT_EQ(out.pieces[1],
                "\"" + kHash + "\",\"" + before + special.out + after +
                    "\",\"a@b.c\",\"1970-01-01T00:00:00Z\",\"1970-01-01T00:00:00Z\",\"\"\n");
    }
  }
}

TEST(CsvioWriteTest, StopsAtFailingSink) {
  // The second hash differs from the other two, so the message checked below shows which row the
  // failure is blamed on.
  const std::vector<Record> records = {
      {kHash, "a", "a@b.c", {}, {}, "one"},
      {"feed", "b", "b@c.d", {}, {}, "two"},
      {kHash, "c", "c@d.e", {}, {}, "three"},
  };
  CollectingSink header;
  header.failAt = 0;
  auto status = Write(header.sink(), records);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(), "write CSV header: disk full");
  EXPECT_TRUE(header.pieces.empty());

  CollectingSink row;
  // Call 0 is the header, call 1 the row "one" and call 2 the row "feed". The two pieces collected
  // before the failure stay, as Write does not take back what the sink already has.
  row.failAt = 2;
  status = Write(row.sink(), records);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(), "write CSV row for feed: disk full");
  ASSERT_EQ(row.pieces.size(), 2u);
  EXPECT_NE(row.pieces[1].find("\"one\""), std::string::npos);
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// WriteFd against Write with a sink that writes each line at once: the same bytes, and where the
// file may grow no further (a size limit cuts a write short, then fails the next), the same
// message and the same bytes left.
TEST(CsvioWriteTest, WriteFdIsWriteWithFewerWrites) {
  // Rows of changing length, with messages of 0 to 299 bytes, so that the ends of the pieces
  // WriteFd writes fall at varied places in a row. The first 36 digits of kHash and a number from
  // 1000 to 3999 make 40 characters, different in every row, so an error message that names a row
  // names exactly one.
  std::vector<Record> records;
  for (int i = 0; i < 3000; ++i) {
    records.push_back({kHash.substr(0, 36) + std::to_string(1000 + i),
                       "Name " + std::to_string(i),
                       "n@example.com",
                       {},
                       {},
                       std::string(static_cast<std::size_t>(i % 300), 'm')});
  }
  const std::string dir = ::testing::TempDir();
  // Writes the same records line by line and in pieces, each to a fresh file, and compares the
  // files byte for byte. Both writers call the destination "out", so their messages can be
  // compared too. The tag keeps the files of one run apart from those of the next.
  const auto writeBoth = [&](const std::string& tag) {
    std::pair<platform::Status, platform::Status> results;
    const std::string byLine = dir + "/by-line-" + tag;
    const std::string chunked = dir + "/chunked-" + tag;
    platform::UniqueFd a(::open(byLine.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    platform::UniqueFd b(::open(chunked.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    results.first = Write(
        [&](std::string_view bytes) { return platform::WriteAll(a.Get(), bytes, "out"); }, records);
    results.second = WriteFd(b.Get(), "out", records);
    EXPECT_EQ(ReadWhole(byLine), ReadWhole(chunked)) << tag;
    return results;
  };

  const auto [lineOk, chunkOk] = writeBoth("whole");
  EXPECT_TRUE(lineOk);
  EXPECT_TRUE(chunkOk);

  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going past the size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, write fails with an error instead, and that error is what the test is after.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  // The header takes 77 bytes, so 10 cuts it short. 70000 and 100001 both lie beyond the first 64
  // KiB (65536 bytes), so there WriteFd has written one piece in full before a later one is cut.
  for (const rlim_t limit : {rlim_t{10}, rlim_t{70000}, rlim_t{100001}}) {
    struct rlimit small = old;
    // Lowers the soft limit alone. The hard limit stays, so the process may raise the soft one
    // again without special rights.
    small.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto [byLine, chunked] = writeBoth(std::to_string(limit));
    // Restored before the results are checked, because the limit holds for the whole process and
    // would also stop other files from growing, such as a log that the test output is sent to.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ASSERT_FALSE(byLine);
    ASSERT_FALSE(chunked);
    EXPECT_EQ(chunked.error().Message(), byLine.error().Message()) << limit;
  }
  ::signal(SIGXFSZ, oldHandler);
}

TEST(CsvioReadTest, ReadsBackWhatWriteWrote) {
  // Each cell is one that the round trip changes or might change: white space round the hash, name
  // and email, a fraction of a second, a date before 1970, bytes that are not UTF-8, and a message
  // with quotes, a comma and CR LF.
  const std::vector<Record> written = {
      {"  " + kHash + "\t", " Ann \"The\" Dev ", " ann@example.com\n",
       ts("2024-01-15T10:30:00.999Z"), ts("1969-07-20T20:17:40-03:30"),
       "  subject, with comma\r\n\r\nbody \"quoted\"\n  "},
      {kHash, "caf\xe9", "x\xc0@y.z", ts("2024-02-29T00:00:00+00:00"),
       ts("2024-02-29T00:00:00+05:45"), ""},
  };
  CollectingSink out;
  ASSERT_TRUE(Write(out.sink(), written).has_value());
  auto read = readString(out.joined());
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  ASSERT_EQ(read->size(), 2u);

  const Record& a = (*read)[0];
  EXPECT_EQ(a.Hash, kHash);
  EXPECT_EQ(a.AuthorName, "Ann \"The\" Dev");
  EXPECT_EQ(a.AuthorEmail, "ann@example.com");
  // Only the seconds can match, since Write dropped the .999; SameInstant would compare the
  // fraction as well. The committer date has no fraction, so it is compared as an instant below.
  EXPECT_EQ(a.AuthorDate.Seconds, written[0].AuthorDate.Seconds);
  EXPECT_EQ(a.AuthorDate.Nanos, 0);
  EXPECT_EQ(a.AuthorDate.Offset, 0);
  EXPECT_TRUE(a.CommitterDate.SameInstant(written[0].CommitterDate));
  // -03:30 in seconds: -(3 * 3600 + 30 * 60) = -12600. For the second record, +05:45 is 5 * 3600 +
  // 45 * 60 = 20700.
  EXPECT_EQ(a.CommitterDate.Offset, -12600);
  // The white space at both ends stays, as messages are not trimmed, but each CR LF inside the
  // quoted field comes back as a single LF. A message written with CR LF therefore does not read
  // back byte for byte.
  EXPECT_EQ(a.Message, "  subject, with comma\n\nbody \"quoted\"\n  ");

  const Record& b = (*read)[1];
  EXPECT_EQ(b.AuthorName, "caf\xef\xbf\xbd");
  EXPECT_EQ(b.AuthorEmail, "x\xef\xbf\xbd@y.z");
  EXPECT_EQ(b.AuthorDate.Offset, 0);
  EXPECT_EQ(b.CommitterDate.Offset, 20700);
  EXPECT_EQ(b.Message, "");

  // As rows without messages: the same cells and dates.
  auto rows = ReadRows(stringSource(out.joined()));
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Record& record = (*read)[i];
    const table::Row row = (*rows)[i];
    EXPECT_EQ(row.Hash, record.Hash);
    EXPECT_EQ(row.AuthorName, record.AuthorName);
    EXPECT_EQ(row.AuthorEmail, record.AuthorEmail);
    EXPECT_TRUE(row.AuthorDate.SameInstant(record.AuthorDate));
    EXPECT_EQ(row.AuthorDate.Offset, record.AuthorDate.Offset);
    EXPECT_TRUE(row.CommitterDate.SameInstant(record.CommitterDate));
    EXPECT_EQ(row.CommitterDate.Offset, record.CommitterDate.Offset);
  }
}

// Rows keep each name and email pair once, and tell apart pairs that only their split between
// name and email tells apart.
TEST(CsvioReadTest, RowsShareIdentities) {
  const std::string header = "hash,author_name,author_email,author_date,committer_date,message\n";
  const auto line = [](char digit, std::string_view name, std::string_view email) {
    return std::string(40, digit) + "," + std::string(name) + "," + std::string(email) +
           ",2024-01-01T00:00:00Z,2024-01-01T00:00:00+01:00,m\n";
  };
  auto rows = ReadRows(stringSource(header + line('1', "Ann", "a@b.c") + line('2', "An", "na@b.c") +
                                    line('3', "Ann", "a@b.c") + line('4', " An ", "na@b.c")));
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0].AuthorName, "Ann");
  EXPECT_EQ((*rows)[1].AuthorName, "An");
  EXPECT_EQ((*rows)[1].AuthorEmail, "na@b.c");
  // Compares addresses, not texts: equal texts could be two copies, while equal addresses prove
  // that both rows refer to one stored string.
  EXPECT_EQ(&(*rows)[0].AuthorName, &(*rows)[2].AuthorName);
  EXPECT_EQ(&(*rows)[1].AuthorEmail, &(*rows)[3].AuthorEmail);
  EXPECT_NE(&(*rows)[0].AuthorName, &(*rows)[1].AuthorName);
  EXPECT_EQ((*rows)[3].Hash, std::string(40, '4'));
  EXPECT_EQ((*rows)[3].CommitterDate.Offset, 3600);
  // A failing row is reported as Read reports it.
  auto bad = ReadRows(stringSource(header + line('1', "Ann", "a@b.c") + "xyz,a,b,c,d,e\n"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error().Message(),
      Read(stringSource(header + line('1', "Ann", "a@b.c") + "xyz,a,b,c,d,e\n")).error().Message());
}

TEST(CsvioReadTest, AcceptedShapes) {
  struct Case {
    std::string input;
    std::size_t records;
    std::size_t hashSize = 40;
  };
  // Covers a header with and without its last line feed, white space round header names both
  // inside and outside quotes, empty lines in any place, an empty message, a last field of "" with
  // no line end after it, and a 64-digit hash where the options ask for it.
  const Case cases[] = {
      {kHeaderLine, 0},
      {kHeaderLine.substr(0, kHeaderLine.size() - 1), 0},
      {kPlainHeader, 0},
      {kPlainHeader.substr(0, kPlainHeader.size() - 1), 0},
      {" hash , author_name,\tauthor_email,author_date ,committer_date,message \n", 0},
      {"\" hash \",\"author_name \",\" author_email\",author_date,committer_date,message\n", 0},
      {"\n\n" + kPlainHeader + "\n" + kGoodRow + "\r\n\n" + kGoodRow + "\n\n", 2},
      {kPlainHeader + "  " + kHash + "  ,Ann,ann@example.com,2024-01-15T10:30:00Z," +
           "2024-01-15T10:30:00.5+01:00,\n",
       1},
      {kPlainHeader + kHash + ",Ann,a.b@c.d.e,\t2024-02-29T00:00:00Z\t,2024-01-15T10:30:00Z,\"\"",
       1},
      {kPlainHeader + " " + kHash256 + " ,Ann,ann@example.com," + kDate + "," + kDate + ",m\n", 1,
       64},
  };
  for (const Case& c : cases) {
    auto read = readString(c.input, c.hashSize);
    ASSERT_TRUE(read.has_value()) << c.input << "\n" << read.error().Message();
    EXPECT_EQ(read->size(), c.records) << c.input;
  }
}

// What spreadsheets save: a UTF-8 byte-order mark (Excel's "CSV UTF-8"), a semicolon or a tab
// where the header says so, quotes only where a value needs them, CR LF line ends. Each reads as
// the file export wrote.
TEST(CsvioReadTest, SpreadsheetShapesReadAsExported) {
  // The first message holds both a semicolon and a comma, so it needs its quotes in either form.
  // The second holds a tab and a line break, and its hash, the last 40 of the 64 digits, is not
  // kHash, so rows in the wrong order would be noticed.
  const std::vector<Record> records = {
      {kHash, "José", "jose@example.com", ts(kDate), ts("2024-01-15T12:30:00+02:00"), "a;b,c"},
      {kHash256.substr(24), "Ann \"A\" Lee", "ann@example.com", ts(kDate), ts(kDate),
       "tab\there\nline two"},
  };
  CollectingSink out;
  ASSERT_TRUE(Write(out.sink(), records).has_value());
  const std::string exported = out.joined();
  // The file as it would be with separator and minimal quotes.
  const auto saved = [](char separator, std::string_view lineEnd) {
    const std::string sep(1, separator);
    std::string text = "hash" + sep + "author_name" + sep + "author_email" + sep + "author_date" +
                       sep + "committer_date" + sep + "message" + std::string(lineEnd);
    text += kHash + sep + "José" + sep + "jose@example.com" + sep + kDate + sep +
            "2024-01-15T12:30:00+02:00" + sep + "\"a;b,c\"" + std::string(lineEnd);
    text += kHash256.substr(24) + sep + "\"Ann \"\"A\"\" Lee\"" + sep + "ann@example.com" + sep +
            kDate + sep + kDate + sep + "\"tab\there" + std::string(lineEnd) + "line two\"" +
            std::string(lineEnd);
    return text;
  };
  std::string semicolons = exported;
  // Replaces the separators between quoted fields and nothing else: the comma in "a;b,c" has no
  // quotes beside it, so it does not match. The replacement has the same length, so stepping on by
  // 3 lands just after it.
  for (std::size_t at = 0; (at = semicolons.find("\",\"", at)) != std::string::npos; at += 3)
    semicolons.replace(at, 3, "\";\"");
  const std::pair<std::string, std::string> cases[] = {
      {"ByteOrderMark", "\xEF\xBB\xBF" + exported},
      {"ByteOrderMarkAndEmptyLines", "\xEF\xBB\xBF\r\n\n" + exported},
      {"SemicolonsQuoted", semicolons},
      {"SemicolonsAsExcelSavesThem", "\xEF\xBB\xBF" + saved(';', "\r\n")},
      {"CommasAsExcelSavesThem", saved(',', "\r\n")},
      {"Tabs", saved('\t', "\n")},
  };
  for (const auto& [name, text] : cases) {
    auto read = readString(text);
    ASSERT_TRUE(read.has_value()) << name << ": " << read.error().Message();
    ASSERT_EQ(read->size(), records.size()) << name;
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(read->at(i).Hash, records[i].Hash) << name;
      EXPECT_EQ(read->at(i).AuthorName, records[i].AuthorName) << name;
      EXPECT_EQ(read->at(i).AuthorEmail, records[i].AuthorEmail) << name;
      EXPECT_TRUE(read->at(i).CommitterDate.SameInstant(records[i].CommitterDate)) << name;
      EXPECT_EQ(read->at(i).Message, records[i].Message) << name;
    }
  }
  // A separator holds only where the header is in it: a row in another one is one field.
  auto mixed = readString(saved(';', "\n").substr(0, 65) + kGoodRow);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().Message(), "line 2: expected 6 columns, got 1");
}

TEST(CsvioReadTest, RowFieldsAreTrimmedExceptMessage) {
  // The hash is followed by U+00A0, so trimming must know more than ASCII white space. The
  // fraction .5 is read as 500000000 nanoseconds although Write would drop it, and the quoted
  // message keeps its spaces.
  auto read = readString(kPlainHeader + " " + kHash + "\xc2\xa0,\tAnn Lee ,  ann@example.com ," +
                         "2024-01-15T10:30:00.5+01:00 ,2024-01-15T10:30:00Z,\"  keep \"\n");
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  ASSERT_EQ(read->size(), 1u);
  const Record& r = (*read)[0];
  EXPECT_EQ(r.Hash, kHash);
  EXPECT_EQ(r.AuthorName, "Ann Lee");
  EXPECT_EQ(r.AuthorEmail, "ann@example.com");
  EXPECT_EQ(r.AuthorDate.Nanos, 500000000);
  EXPECT_EQ(r.AuthorDate.Offset, 3600);
  EXPECT_EQ(r.Message, "  keep ");
}

// Messages quote a date cell as the file held it; the reader keeps aside only the cells whose
// text is not what Write writes for their date.
TEST(CsvioReadTest, DateCellsOutsideTheWrittenFormAreKept) {
  struct Case {
    std::string cell;
    bool kept;
  };
  // Surrounding white space does not count, as the text is trimmed before it is compared. An
  // offset of zero is kept aside unless it is spelled Z, and so is any fraction, even .0, because
  // Write would spell both differently.
  const Case cases[] = {
      {"2024-01-15T10:30:00Z", false},
      {"2024-01-15T10:30:00+01:00", false},
      {"2024-01-15T10:30:00-00:30", false},
      {" 2024-01-15T10:30:00+14:00\t", false},
      {"0001-01-01T00:00:00Z", false},
      {"2024-01-15T10:30:00+00:00", true},
      {"2024-01-15T10:30:00-00:00", true},
      {"2024-01-15T10:30:00.5+01:00", true},
      {"2024-01-15T10:30:00.1234Z", true},  // as long as an offset
      {"2024-01-15T10:30:00.0Z", true},
      {"2024-01-15T10:30:00.123456+02:00", true},
      {"\t2024-01-15T10:30:00.000000000000Z ", true},
  };
  for (const Case& c : cases) {
    const std::string& cell = c.cell;
    const std::string_view text = platform::TrimSpace(cell);
    // The cell is tested in both date columns: as the committer date of row 0 and the author date
    // of row 1. The other date of each row is in the written form and must leave no entry.
    auto read = readTable(kPlainHeader + kHash + ",a,a@b.c," + kDate + "," + cell + ",m\n" + kHash +
                          ",a,a@b.c," + cell + "," + kDate + ",m\n");
    ASSERT_TRUE(read.has_value()) << cell << ": " << read.error().Message();
    const Table& table = *read;
    ASSERT_EQ(table.Records.size(), 2u);
    // What Write makes of the date decides, whatever the reader looks at.
    EXPECT_EQ(c.kept, text != platform::FormatRFC3339(table.Records[0].CommitterDate)) << cell;
    if (c.kept) {
      // The order matters as well as the number: by row first, so the committer cell of row 0
      // comes before the author cell of row 1.
      ASSERT_EQ(table.DateCells.size(), 2u) << cell;
      EXPECT_EQ(table.DateCells[0].Row, 0u);
      EXPECT_EQ(table.DateCells[0].Column, DateColumn::Committer);
      EXPECT_EQ(table.DateCells[0].Text, text);
      EXPECT_EQ(table.DateCells[1].Row, 1u);
      EXPECT_EQ(table.DateCells[1].Column, DateColumn::Author);
      EXPECT_EQ(table.DateCells[1].Text, text);
    } else {
      EXPECT_TRUE(table.DateCells.empty()) << cell << ": " << table.DateCells[0].Text;
    }
    for (std::size_t row = 0; row < 2; ++row) {
      const Record& r = table.Records[row];
      // For a cell kept aside, DateText gives the file's text; for the others it makes the text
      // from the date. Either way the answer is the trimmed text of the cell, so callers need not
      // know which happened.
      EXPECT_EQ(DateText(table.DateCells, row, DateColumn::Author, r.AuthorDate),
                row == 1 ? text : kDate)
          << cell;
      EXPECT_EQ(DateText(table.DateCells, row, DateColumn::Committer, r.CommitterDate),
                row == 0 ? text : kDate)
          << cell;
    }
  }
}

TEST(CsvioReadTest, DateTextFindsTheCellOfItsRowAndColumn) {
  const std::string plain = "2024-01-15T10:30:00Z";
  // Four cells differ from the written form: the committer date of row 1, both dates of row 2 and
  // the author date of row 4. Rows without any lie before and between them, so a lookup that takes
  // the nearest entry, or mixes up the two columns of row 2, gives a wrong text.
  const std::string rows[][2] = {
      {plain, plain},
      {plain, "2024-01-15T10:30:00.25Z"},
      {"2024-01-15T10:30:00+00:00", "2024-01-15T10:30:00.5Z"},
      {plain, plain},
      {"2024-01-15T10:30:00.75Z", plain},
  };
  std::string file = kPlainHeader;
  for (const auto& [author, committer] : rows)
    file += kHash + ",a,a@b.c," + author + "," + committer + ",m\n";
  auto read = readTable(file);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  ASSERT_EQ(read->Records.size(), 5u);
  EXPECT_EQ(read->DateCells.size(), 4u);
  for (std::size_t row = 0; row < 5; ++row) {
    const Record& r = read->Records[row];
    EXPECT_EQ(DateText(read->DateCells, row, DateColumn::Author, r.AuthorDate), rows[row][0])
        << row;
    EXPECT_EQ(DateText(read->DateCells, row, DateColumn::Committer, r.CommitterDate), rows[row][1])
        << row;
  }
  // Records made in memory have no cells: their dates as Write writes them.
  EXPECT_EQ(DateText({}, 0, DateColumn::Author, ts("2024-01-15T10:30:00.9+00:00")), plain);
}

// Whether a name or email may hold what it holds depends on whether it was edited, which only
// the commit can tell: the reader keeps every identity the history may have, trimmed.
TEST(CsvioReadTest, IdentitiesOfOldHistoriesAreRead) {
  // Email shapes that IsValidEmail turns down: no "@", two of them, nothing after it, or no dot in
  // the domain. The reader must not apply that check, or a file exported from such a history could
  // not be read back.
  const std::string identities[][2] = {
      {"root", "root@localhost"}, {"", ""},       {"name", "name@"},
      {"user", "user"},           {"a", "a.b.c"}, {" \t", "a@b@c.d"},
  };
  for (const auto& [name, email] : identities) {
    auto read = readString(kPlainHeader + kHash + "," + name + "," + email + "," +
                           "2024-01-15T10:30:00Z,2024-01-15T10:30:00Z,m\n");
    ASSERT_TRUE(read.has_value()) << email << ": " << read.error().Message();
    EXPECT_EQ(read->at(0).AuthorName, platform::TrimSpace(name));
    EXPECT_EQ(read->at(0).AuthorEmail, email);
  }
}

TEST(CsvioExportedCellTest, WhatTheReaderGivesBack) {
  const std::string cases[][2] = {
      {"Ann", "Ann"}, {" Ann\t", "Ann"}, {"Ren\xe9", "Ren\xef\xbf\xbd"}, {"\xc2\xa0x\xc2\xa0", "x"},
      {"", ""},
  };
  // ExportedCell predicts what the file round trip does, so each value is checked twice: against
  // the expected text, and through Write and Read themselves. If the two drifted apart, untouched
  // cells would look edited.
  for (const auto& [value, cell] : cases) {
    EXPECT_EQ(ExportedCell(value), cell) << value;
    // The same text through Write and Read.
    CollectingSink out;
    ASSERT_TRUE(Write(out.sink(), {{kHash, value, value, {}, {}, ""}}).has_value());
    auto read = readString(out.joined());
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    EXPECT_EQ(read->at(0).AuthorName, cell) << value;
  }
}

// One refused input and its full message. The name becomes part of the test's name, so it has to
// be unique and made of characters gtest allows there.
struct ErrorCase {
  std::string name;
  std::string input;
  std::string message;
  std::size_t hashSize = 40;  // the repository's object format: SHA-1 unless 64
};

// Without it gtest prints the case's raw bytes, unused string buffer space included, which
// valgrind reports as a read of uninitialised memory.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class CsvioReadErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CsvioReadErrorTest, FailsWithMessage) {
  const ErrorCase& c = GetParam();
  auto read = readString(c.input, c.hashSize);
  ASSERT_FALSE(read.has_value()) << c.input;
  EXPECT_EQ(read.error().Message(), c.message);
}

std::string row(const std::string& hash, const std::string& name, const std::string& email,
                const std::string& authorDate, const std::string& committerDate) {
  return kPlainHeader + hash + "," + name + "," + email + "," + authorDate + "," + committerDate +
         ",msg\n";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CsvioReadErrorTest,
    ::testing::Values(
        ErrorCase{"EmptyFile", "", "read CSV header: EOF"},
        ErrorCase{"EmptyLinesOnly", "\n\r\n\n", "read CSV header: EOF"},
        ErrorCase{
            "HeaderCase", "Hash,author_name,author_email,author_date,committer_date,message\n",
            kHeaderError + "\"Hash,author_name,author_email,author_date,committer_date,message\" "
                           "(column 1 is \"Hash\", not \"hash\")"},
        ErrorCase{
            "HeaderOrder", "hash;author_email;author_name;author_date;committer_date;message\n",
            kHeaderError + "\"hash;author_email;author_name;author_date;committer_date;message\" "
                           "(column 2 is \"author_email\", not \"author_name\")"},
        ErrorCase{"HeaderSeventhColumn", kPlainHeader.substr(0, kPlainHeader.size() - 1) + ",x\n",
                  kHeaderError +
                      platform::Quote(kPlainHeader.substr(0, kPlainHeader.size() - 1) + ",x") +
                      " (7 columns separated by \",\", not 6)"},
        ErrorCase{"HeaderFiveColumnsInTabs",
                  "\xEF\xBB\xBFhash\tauthor_name\tauthor_email\tauthor_date\tcommitter_date\r\n",
                  kHeaderError +
                      "\"hash\\tauthor_name\\tauthor_email\\tauthor_date\\tcommitter_date\" (5 "
                      "columns separated by \"\\t\", not 6)"},
        ErrorCase{"TwoByteOrderMarks", "\xEF\xBB\xBF\xEF\xBB\xBF" + kPlainHeader,
                  kHeaderError + "\"\\ufeff" + kPlainHeader.substr(0, kPlainHeader.size() - 1) +
                      "\" (column 1 is \"\\ufeffhash\", not \"hash\")"},
        ErrorCase{"OneColumn", "commits\n", kHeaderError + "\"commits\""},
        ErrorCase{"LongLineIsCut", std::string(99, 'x') + "\xc3\xa9\xc3\xa9\n",
                  kHeaderError + "\"" + std::string(99, 'x') + "\"..."},
        ErrorCase{"HeaderOpenQuote", "\n\"hash,author_name\n",
                  kHeaderError + "\"\\\"hash,author_name\""},
        ErrorCase{"Utf16", std::string("\xFF\xFEh\0a\0s\0h\0,\0", 12),
                  "invalid CSV header: the file is UTF-16, not UTF-8; " + std::string(kSaveAsUtf8)},
        ErrorCase{"Utf16BigEndian", std::string("\xFE\xFF\0h\0a", 6),
                  "invalid CSV header: the file is UTF-16, not UTF-8; " + std::string(kSaveAsUtf8)},
        ErrorCase{"CarriageReturnsAlone",
                  kHeaderLine.substr(0, kHeaderLine.size() - 1) + "\r" +
                      kGoodRow.substr(0, kGoodRow.size() - 1) + "\r",
                  "invalid CSV header: the lines end with a carriage return alone; save the file "
                  "with LF or CR LF line ends"},
        ErrorCase{"ColumnCount", kPlainHeader + "a,b,c\n", "line 2: expected 6 columns, got 3"},
        ErrorCase{"SevenColumns", kPlainHeader + kGoodRow.substr(0, kGoodRow.size() - 1) + ",x\n",
                  "line 2: expected 6 columns, got 7"},
        ErrorCase{"LineOfSpaces", kPlainHeader + "   \n", "line 2: expected 6 columns, got 1"},
        ErrorCase{"SixEmptyFields", kPlainHeader + ",,,,,\n", "line 2: empty hash"},
        ErrorCase{"BlankHash", row(" \t", "a", "a@b.c", kDate, kDate), "line 2: empty hash"},
        ErrorCase{"UpperCaseHash",
                  row("0123456789ABCDEF0123456789abcdef01234567", "a", "a@b.c", kDate, kDate),
                  "line 2: invalid hash \"0123456789ABCDEF0123456789abcdef01234567\""},
        ErrorCase{"Hash39", row(kHash.substr(1), "a", "a@b.c", kDate, kDate),
                  "line 2: invalid hash \"" + kHash.substr(1) + "\""},
        ErrorCase{"Hash41", row(kHash + "0", "a", "a@b.c", kDate, kDate),
                  "line 2: invalid hash \"" + kHash + "0\""},
        ErrorCase{"Hash64", row(kHash256, "a", "a@b.c", kDate, kDate),
                  "line 2: invalid hash \"" + kHash256 + "\""},
        ErrorCase{"Sha256Hash40", row(kHash, "a", "a@b.c", kDate, kDate),
                  "line 2: invalid hash \"" + kHash + "\"", 64},
        ErrorCase{"Sha256Hash63", row(kHash256.substr(1), "a", "a@b.c", kDate, kDate),
                  "line 2: invalid hash \"" + kHash256.substr(1) + "\"", 64},
        ErrorCase{"Sha256UpperCase", row("A" + kHash256.substr(1), "a", "a@b.c", kDate, kDate),
                  "line 2: invalid hash \"A" + kHash256.substr(1) + "\"", 64},
        ErrorCase{"HashQuoted", row("\"g\x01\"", "a", "a@b.c", kDate, kDate),
                  "line 2: invalid hash \"g\\x01\""},
        ErrorCase{"AuthorDate", row(kHash, "a", "a@b.c", "2024-01-15 10:30:00Z", kDate),
                  "line 2: invalid author_date: parsing time \"2024-01-15 10:30:00Z\": expected "
                  "\"T\" after day"},
        ErrorCase{"CommitterDate", row(kHash, "a", "a@b.c", kDate, "2023-02-29T10:30:00Z"),
                  "line 2: invalid committer_date: parsing time \"2023-02-29T10:30:00Z\": day out "
                  "of range"},
        ErrorCase{"CheckOrder", row("x", "", "", "bad", "bad"), "line 2: invalid hash \"x\""},
        ErrorCase{"EmptyLinesDoNotCount",
                  "\n\n" + kPlainHeader + "\n\n" + kGoodRow + "\n\n\n" +
                      row("x", "a", "a@b.c", kDate, kDate).substr(kPlainHeader.size()),
                  "line 3: invalid hash \"x\""},
        ErrorCase{"RecordNotPhysicalLine",
                  kPlainHeader + kHash + ",a,a@b.c," + kDate + "," + kDate +
                      ",\"line one\nline two\nline three\"\nnothex,a,a@b.c," + kDate + "," + kDate +
                      ",m\n",
                  "line 3: invalid hash \"nothex\""},
        ErrorCase{"SpaceAfterClosingQuote",
                  kPlainHeader + "\"" + kHash + "\" ,a,a@b.c," + kDate + "," + kDate + ",m\n",
                  "read CSV line 2: parse error on line 2, column 42: extraneous or missing \" in "
                  "quoted-field"},
        ErrorCase{"OpenQuoteAtEndSameLine",
                  kPlainHeader + kHash + ",a,a@b.c," + kDate + "," + kDate + ",\"msg",
                  "read CSV line 2: parse error on line 2, column 96: extraneous or missing \" in "
                  "quoted-field"},
        ErrorCase{"OpenQuoteAtEndOverLines",
                  kPlainHeader + kGoodRow + "\n" + kHash + ",a,a@b.c," + kDate + "," + kDate +
                      ",\"subject\n\nbody",
                  "read CSV line 3: record on line 4; parse error on line 6, column 5: extraneous "
                  "or missing \" in quoted-field"},
        ErrorCase{"BareQuoteInRow", kPlainHeader + kGoodRow + "a\"b,c\n",
                  "read CSV line 3: parse error on line 3, column 2: bare \" in non-quoted-field"}),
    [](const ::testing::TestParamInfo<ErrorCase>& p) { return p.param.name; });

TEST(CsvioReadTest, SourceErrorIsPassedOn) {
  int calls = 0;
  const std::string head = kPlainHeader + kGoodRow;
  auto read = Read([&](char* buffer, std::size_t size) -> platform::Result<std::size_t> {
    if (calls++ > 0)
      return platform::Fail(platform::Error("read in.csv: input/output error"));
    const std::size_t n = std::min(size, head.size());
    std::memcpy(buffer, head.data(), n);
    return n;
  });
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "read CSV line 3: read in.csv: input/output error");
}

TEST(CsvioPatternTest, HashAndEmail) {
  EXPECT_TRUE(platform::IsLowerHex(kHash, 40));
  // Puts the wrong character last with the length still right, so a check that stops early would
  // miss it. The next case adds a line feed after a valid hash, which must not be overlooked at
  // the end.
  EXPECT_FALSE(platform::IsLowerHex(kHash.substr(1) + "g", 40));
  EXPECT_FALSE(platform::IsLowerHex(kHash + "\n", 40));
  EXPECT_FALSE(platform::IsLowerHex("", 40));
  EXPECT_FALSE(platform::IsLowerHex(std::string(40, 'A'), 40));
  EXPECT_TRUE(platform::IsLowerHex(kHash256, 64));
  EXPECT_FALSE(platform::IsLowerHex(kHash256, 40));
  EXPECT_FALSE(platform::IsLowerHex(kHash, 64));
  EXPECT_FALSE(platform::IsLowerHex(kHash256.substr(1) + "g", 64));

  // Together the two lists fix the rule: exactly one "@", something before it, and after it a dot
  // with at least one character on each side. "a@.b.c" passes thanks to its second dot, while
  // "a@.b" has nothing before its only one. Spaces and line feeds inside are allowed.
  for (std::string good : {"a@b.c", "a b@c d.e f", "a@b.c.d", "a@b..c",
                           "\xc3\xa9@\xc3\xa9.\xc3\xa9", "a\n@b.c", "a@.b.c"}) {
    EXPECT_TRUE(IsValidEmail(good)) << good;
  }
  for (std::string bad :
       {"", "@b.c", "a@", "a@b", "a@.b", "a@b.", "a@.", "a@b@c.d", "@@b.c", "a.b.c", "a@b.c@"}) {
    EXPECT_FALSE(IsValidEmail(bad)) << bad;
  }
}

TEST(CsvioPatternTest, MegabyteEmailIsQuick) {
  const auto start = std::chrono::steady_clock::now();
  // 1 << 20 is 1048576 characters. A linear check needs a few million steps, while one that goes
  // back over the text for every character needs about 10^12 and would miss the generous limit of
  // 5 seconds.
  const std::string local(1 << 20, 'x');
  EXPECT_TRUE(IsValidEmail(local + "@example.com"));
  EXPECT_FALSE(IsValidEmail(local + "@example"));
  EXPECT_FALSE(IsValidEmail(local + "@" + local + "@x.y"));

  auto ok = readString(row(kHash, "a", local + "@x.y", kDate, kDate));
  // The message is cut to 100 characters because it could quote the whole megabyte cell.
  ASSERT_TRUE(ok.has_value()) << ok.error().Message().substr(0, 100);
  // The 4 further characters are "@x.y".
  EXPECT_EQ(ok->at(0).AuthorEmail.size(), local.size() + 4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Each value under both rules: as a name or email cell, and as a message cell.
TEST(CsvioFormulaTest, CellsThatASpreadsheetWouldRun) {
  // The identity column follows from the first byte alone. For a message, "=" is enough, while
  // "+", "-" and "@" also need a function call right behind them: "-x.y_2()" has one, but in
  // "-ab-c(1)" the name ends at the second "-", which is no parenthesis. Values are judged as
  // given, without trimming, so " =1" is no formula under either rule.
  const struct {
    std::string value;
    bool identity;
    bool message;
  } cases[] = {
      {"=HYPERLINK(\"https://example.net/?\"&C2,\"x\")", true, true},
      {"=", true, true},
      {"=Bob Smith", true, true},
      {"@SUM(A1)", true, true},
      {"+SUM  (1)", true, true},  // spaces between the name and the parenthesis
      {"-x.y_2()", true, true},
      {"-_f(", true, true},
      {"+L\u00c4NGE(A1)", true, true},  // a function's name in another language
      {"-\u674e(1)", true, true},
      {"+49 30 1234", true, false},
      {"-d option to attach", true, false},
      {"- update (docs)", true, false},
      {"@home", true, false},
      {"-Bob", true, false},
      {"+SUM", true, false},
      {"-1(2)", true, false},  // a name starts with a letter or "_"
      {"-.x(1)", true, false},
      {"+(1)", true, false},
      {"@ SUM(1)", true, false},
      {"-SUM\t(1)", true, false},  // only spaces before the parenthesis
      {"-SUM\n(1)", true, false},
      {"-ab-c(1)", true, false},
      {"-\xff(1)", true, false},  // invalid UTF-8, U+FFFD in the file, is no letter
      {"-\xc3(1)", true, false},
      {"\tname", true, false},
      {"\rname", true, false},
      {"", false, false},
      {" =1", false, false},
      {"\xef\xbc\x9dSUM(1)", false, false},  // U+FF1D FULLWIDTH EQUALS SIGN
      {"\xe2\x88\x92SUM(1)", false, false},  // U+2212 MINUS SIGN
      {"\xc2\xa0=1", false, false},          // U+00A0 before "="
      {"\xff=1", false, false},
      {"Jos\xc3\xa9", false, false},
      {"'=1", false, false},
      {"Fix =SUM(1)", false, false},
      {"\n=1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IdentityCellIsFormula(c.value), c.identity) << c.value;
    EXPECT_EQ(MessageCellIsFormula(c.value), c.message) << c.value;
  }
}

// A private directory, removed with everything in it; the working directory is restored.
class CsvioReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the real name over the XXXXXX, so it needs a buffer it may change, and
    // afterwards pattern holds the path of the new directory.
    std::string pattern = (fs::temp_directory_path() / "csvio-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    oldCwd_ = fs::current_path();
  }
  void TearDown() override {
    std::error_code ec;
    // The working directory goes back first, so the process is not left standing in a directory
    // that the next line removes. The error_code forms are used so that a failure here does not
    // throw.
    fs::current_path(oldCwd_, ec);
    fs::remove_all(dir_, ec);
  }
  void writeFile(const fs::path& path, const std::string& content) {
    // The stream is a temporary, closed at the end of the statement, so the content is in the file
    // before a test opens it.
    std::ofstream(path, std::ios::binary) << content;
  }

  fs::path dir_;
  // Taken before any test body runs, because DashIsAFileName moves into dir_.
  fs::path oldCwd_;
};

TEST_F(CsvioReadFileTest, ReadsFile) {
  const fs::path path = dir_ / "commits.csv";
  // A quoted header followed by an unquoted row: quoting is decided field by field, not for the
  // file as a whole.
  writeFile(path, kHeaderLine + kGoodRow);
  auto read = ReadFile(path.string());
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  ASSERT_EQ(read->Records.size(), 1u);
  EXPECT_EQ(read->Records[0].AuthorName, "Ann");
}

TEST_F(CsvioReadFileTest, MissingFile) {
  const std::string path = (dir_ / "missing.csv").string();
  auto read = ReadFile(path);
  ASSERT_FALSE(read.has_value());
  // The path appears twice because the message has two layers: ReadFile adds "open CSV" and the
  // path in front of the system error, which names the path itself.
  EXPECT_EQ(read.error().Message(),
            "open CSV " + path + ": open " + path + ": no such file or directory");
}

TEST_F(CsvioReadFileTest, Directory) {
  auto read = ReadFile(dir_.string());
  ASSERT_FALSE(read.has_value());
  // A directory can be opened for reading, and it is the first read that fails. The error
  // therefore comes up while the header is read, not as an "open CSV" error.
  EXPECT_EQ(read.error().Message(), "read CSV header: read " + dir_.string() + ": is a directory");
}

TEST_F(CsvioReadFileTest, DashIsAFileName) {
  // Moves into the empty private directory so that the relative name "-" is sure not to exist yet.
  // ReadFile must then report a missing file instead of waiting for standard input, and must read
  // the file of that name once it is there.
  fs::current_path(dir_);
  auto missing = ReadFile("-");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open CSV -: open -: no such file or directory");

  writeFile(dir_ / "-", kPlainHeader + kGoodRow + kGoodRow);
  auto read = ReadFile("-");
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(read->Records.size(), 2u);
}

}  // namespace
}  // namespace chronoset::csvio
