/*
 * Checks CsvReader against in-memory sources, covering records, error positions, source failures
 * and running time. stringSource deals out text in pieces of a chosen size, and readAll drains a
 * reader into records plus the first error text. The table runs each input under several piece and
 * buffer sizes, so a result that depends on where a read happens to end shows up as a mismatch.
 * The single tests below it use sources that fail or count their calls, other separators, and
 * inputs of many megabytes.
 */
#include "internal/platform/csv_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace chronoset::platform {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Serves text in pieces of at most chunk bytes, to cross buffer boundaries anywhere.
ByteSource stringSource(std::string text, std::size_t chunk = SIZE_MAX) {
  // The position lives inside the lambda, so a copy of the source continues on its own from where
  // it was copied. Once the text is used up n is 0, which the reader takes as the end of the
  // input.
  return [text = std::move(text), chunk, pos = std::size_t{0}](char* buffer,
                                                               std::size_t size) mutable {
    const std::size_t n = std::min({size, chunk, text.size() - pos});
    std::memcpy(buffer, text.data() + pos, n);
    pos += n;
    return Result<std::size_t>(n);
  };
}

// Reads every record; the text of the first error, if any, goes to error.
Records readAll(CsvReader& reader, std::string& error) {
  Records records;
  for (;;) {
    auto record = reader.Read();
    // Two layers are unwrapped here: a missing Result is an error, while a Result holding an empty
    // optional is the normal end. Records read before an error are still returned, so a case can
    // check both.
    if (!record) {
      error = record.error().Message();
      return records;
    }
    if (!*record)
      return records;
    records.push_back(std::move(**record));
  }
}

struct ReaderCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters and
  // digits only.
  std::string name;
  std::string input;
  Records records;    // read before the error, or all of them
  std::string error;  // empty: the input ends cleanly
};

// Without it gtest prints the case's raw bytes, unused string buffer space included, which
// valgrind reports as a read of uninitialised memory.
void PrintTo(const ReaderCase& c, std::ostream* os) {
  *os << c.name;
}

class CsvReaderTableTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(CsvReaderTableTest, ReadsRecordsOrFails) {
  const ReaderCase& c = GetParam();
  // Nine combinations for each case. With one-byte reads a CR and its LF, or the two quotes of an
  // escaped pair, always arrive in separate fills; SIZE_MAX leaves the buffer size as the only
  // limit.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
    for (std::size_t bufferSize : {std::size_t{1}, std::size_t{2}, std::size_t{64 * 1024}}) {
      // Each combination needs a new reader, because line number, end mark and unread bytes carry
      // over between calls.
      CsvReader reader(stringSource(c.input, chunk), ',', bufferSize);
      std::string error;
      Records records = readAll(reader, error);
      EXPECT_EQ(records, c.records) << "chunk " << chunk << " buffer " << bufferSize;
      EXPECT_EQ(error, c.error) << "chunk " << chunk << " buffer " << bufferSize;
    }
  }
}

// Spelled out here instead of using the header's constants, so a changed message makes these tests
// fail.
const std::string kBare = "bare \" in non-quoted-field";
const std::string kQuote = "extraneous or missing \" in quoted-field";

INSTANTIATE_TEST_SUITE_P(
    Table, CsvReaderTableTest,
    ::testing::Values(
        ReaderCase{"Empty", "", {}, ""},
        ReaderCase{"Simple", "a,b,c\nd,e,f\n", {{"a", "b", "c"}, {"d", "e", "f"}}, ""},
        ReaderCase{"LastRecordWithoutLineEnd", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}, ""},
        ReaderCase{"CrLfReadsAsLf", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}, ""},
        ReaderCase{"CrLfInsideQuotes", "\"a\r\nb\",c\r\n", {{"a\nb", "c"}}, ""},
        ReaderCase{"FinalCrDropped", "a,b\r", {{"a", "b"}}, ""},
        ReaderCase{"OnlyTheLastCrDropped", "a\r\r", {{"a\r"}}, ""},
        ReaderCase{"CrOnlyFileIsOneLine", "a,b\rc,d\re", {{"a", "b\rc", "d\re"}}, ""},
        ReaderCase{"CrAloneInsideLineIsData", "a\rb,\"c\rd\"\n", {{"a\rb", "c\rd"}}, ""},
        ReaderCase{"CrBeforeCrLf", "a\r\r\n", {{"a\r"}}, ""},
        ReaderCase{"EmptyLinesSkipped", "\n\r\na\n\n\nb\n\n", {{"a"}, {"b"}}, ""},
        ReaderCase{"OnlyEmptyLines", "\n\n\r\n\r", {}, ""},
        ReaderCase{"LineOfSpacesIsARecord", "  \n", {{"  "}}, ""},
        ReaderCase{"SpacesKept", " a , b \n", {{" a ", " b "}}, ""},
        ReaderCase{"HashIsData", "#a,b\n", {{"#a", "b"}}, ""},
        ReaderCase{"TrailingComma", "a,\n,\n", {{"a", ""}, {"", ""}}, ""},
        ReaderCase{"TrailingCommaAtEnd", "a,", {{"a", ""}}, ""},
        ReaderCase{"AnyFieldCount", "a\nb,c,d\n", {{"a"}, {"b", "c", "d"}}, ""},
        ReaderCase{
            "QuotedFields", "\"a\",\"b,c\",\"d\"\"e\",\"\"\n", {{"a", "b,c", "d\"e", ""}}, ""},
        ReaderCase{"QuotedAtEndWithoutLineEnd", "\"a\",\"b\"", {{"a", "b"}}, ""},
        ReaderCase{"MultiLineQuoted", "\"a\n\nb\",c\nd\n", {{"a\n\nb", "c"}, {"d"}}, ""},
        ReaderCase{"QuotedEmptyLineIsAField", "\"\"\n", {{""}}, ""},
        ReaderCase{"InvalidUtf8PassesThrough", "\xe9,\xc0\x80\n", {{"\xe9", "\xc0\x80"}}, ""},
        ReaderCase{"BareQuote", "ab\"c\n", {}, "parse error on line 1, column 3: " + kBare},
        ReaderCase{"BareQuoteInLaterField",
                   "x\nab,c\"d\n",
                   {{"x"}},
                   "parse error on line 2, column 5: " + kBare},
        ReaderCase{"SpaceBeforeQuoteMakesItBare",
                   "a, \"b\"\n",
                   {},
                   "parse error on line 1, column 4: " + kBare},
        ReaderCase{"BomBeforeQuotedHeader",
                   "\xef\xbb\xbf\"hash\",\"x\"\n",
                   {},
                   "parse error on line 1, column 4: " + kBare},
        ReaderCase{"SpaceAfterClosingQuote",
                   "\"abc\" ,d\n",
                   {},
                   "parse error on line 1, column 5: " + kQuote},
        ReaderCase{"TextAfterClosingQuoteInLaterField",
                   "a,\"b\"c\n",
                   {},
                   "parse error on line 1, column 5: " + kQuote},
        ReaderCase{
            "CrAfterClosingQuote", "\"a\"\rb\n", {}, "parse error on line 1, column 3: " + kQuote},
        ReaderCase{"ClosingQuoteOnLaterLine",
                   "h\n\"a\nbc\" ,d\n",
                   {{"h"}},
                   "record on line 2; parse error on line 3, column 3: " + kQuote},
        ReaderCase{"BareQuoteAfterMultiLineField",
                   "\"a\nb\",c\"d\n",
                   {},
                   "record on line 1; parse error on line 2, column 5: " + kBare},
        ReaderCase{
            "OpenQuoteAtEndSameLine", "\"abc", {}, "parse error on line 1, column 5: " + kQuote},
        ReaderCase{"OpenQuoteAloneAtEnd", "a,\"", {}, "parse error on line 1, column 4: " + kQuote},
        ReaderCase{
            "OpenQuoteWithLineEnd", "\"abc\n", {}, "parse error on line 1, column 6: " + kQuote},
        ReaderCase{"OpenQuoteColumnAfterCrLfFolded",
                   "\"abc\r\n",
                   {},
                   "parse error on line 1, column 6: " + kQuote},
        ReaderCase{
            "OpenQuoteFinalCrDropped", "\"abc\r", {}, "parse error on line 1, column 5: " + kQuote},
        ReaderCase{"OpenQuoteOverLines",
                   "h\n\n\"a\nbc",
                   {{"h"}},
                   "record on line 3; parse error on line 4, column 3: " + kQuote},
        ReaderCase{"OpenQuoteEndingInEmptyLine",
                   "\"a\n\n",
                   {},
                   "record on line 1; parse error on line 2, column 2: " + kQuote}),
    [](const ::testing::TestParamInfo<ReaderCase>& p) { return p.param.name; });

TEST(CsvReaderTest, EndOfInputIsNotAnErrorAndStays) {
  CsvReader reader(stringSource("a\n"));
  auto first = reader.Read();
  // Needs both layers: no error, and a record present.
  ASSERT_TRUE(first && *first);
  // The second round shows that the end is remembered: reading again gives the same empty result
  // and no error.
  for (int i = 0; i < 2; ++i) {
    auto end = reader.Read();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
  EXPECT_EQ(CsvEndOfInput().Message(), "EOF");
}

// Another separator takes the comma's place everywhere, and the comma becomes ordinary data.
TEST(CsvReaderTest, OtherSeparators) {
  // In the second case the comma is plain data, so the quote closing "a" is followed by neither a
  // separator nor the line's end, and the error names that quote, column 3. In the last case a
  // line of one space and a tab is a record of two fields, not an empty line.
  const struct {
    char separator;
    std::string input;
    Records records;
    std::string error;
  } cases[] = {
      {';', "a;b,c;\"d;e\"\"\";\n;\n", {{"a", "b,c", "d;e\"", ""}, {"", ""}}, ""},
      {';', "\"a\",\"b\"\n", {}, "parse error on line 1, column 3: " + kQuote},
      {';', "a;b\"\n", {}, "parse error on line 1, column 4: " + kBare},
      {'\t', "a\tb,c\t\"d\te\"\r\n \t\n", {{"a", "b,c", "d\te"}, {" ", ""}}, ""},
  };
  for (const auto& c : cases) {
    // Pieces of two bytes in a buffer of three make fills end inside fields and quoted parts.
    CsvReader reader(stringSource(c.input, 2), c.separator, 3);
    std::string error;
    EXPECT_EQ(readAll(reader, error), c.records) << c.input;
    EXPECT_EQ(error, c.error) << c.input;
  }
}

// The four beginnings stop the reader at different points: before any byte, in a plain field,
// inside quotes, and after a closed quoted field. In none of them may the partial line come back
// as a record.
TEST(CsvReaderTest, SourceFailureIsPassedOn) {
  // The first call yields a partial line, the next one fails.
  for (std::string partial : {"", "a,b", "a,\"b", "\"a\""}) {
    int calls = 0;
    CsvReader reader([&](char* buffer, std::size_t size) -> Result<std::size_t> {
      if (calls++ == 0) {
        const std::size_t n = std::min(size, partial.size());
        std::memcpy(buffer, partial.data(), n);
        // For the empty beginning the first call must fail straight away, since returning 0 would
        // mean a normal end of the input.
        if (n > 0)
          return n;
      }
      return Fail(Error("read in.csv: input/output error"));
    });
    auto record = reader.Read();
    ASSERT_FALSE(record.has_value()) << partial;
    EXPECT_EQ(record.error().Message(), "read in.csv: input/output error") << partial;
  }
}

// The bytes received before the failure are parsed first, so the stray quote at offset 1 is
// reported as column 2 and "boom" never surfaces.
TEST(CsvReaderTest, SyntaxErrorBeforeSourceFailureWins) {
  int calls = 0;
  CsvReader reader([&](char* buffer, std::size_t) -> Result<std::size_t> {
    if (calls++ > 0)
      return Fail(Error("boom"));
    std::memcpy(buffer, "a\"b", 3);
    return std::size_t{3};
  });
  auto record = reader.Read();
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().Message(), "parse error on line 1, column 2: " + kBare);
}

TEST(CsvReaderTest, ReadsInLargeChunks) {
  std::string input;
  for (int i = 0; i < 20000; ++i)
    input += "abc,def\n";
  int calls = 0;
  auto inner = stringSource(input);
  // inner is captured by reference, so its position advances across calls while the wrapper counts
  // them.
  CsvReader reader([&](char* buffer, std::size_t size) {
    ++calls;
    return inner(buffer, size);
  });
  std::string error;
  EXPECT_EQ(readAll(reader, error).size(), 20000u);
  EXPECT_EQ(error, "");
  // The input has 160000 bytes: two full buffers of 65536, one of 28928 and a last call that
  // returns 0 make 4 calls, exactly the bound of 2 + 2.
  EXPECT_LE(calls, static_cast<int>(input.size() / (64 * 1024)) + 2);
}

TEST(CsvReaderTest, LargeInputsStayLinear) {
  const auto start = std::chrono::steady_clock::now();
  // A few rows, then a quoted field left open over 10 MB of short lines.
  std::string input;
  for (int i = 0; i < 1000; ++i)
    input += "0123456789,\"quoted, field\"\n";
  input += "\"open";
  // Each piece starts with its line feed, so the whole input ends in "more text" without one.
  const std::string block = [] {
    std::string b;
    for (int i = 0; i < 1000; ++i)
      b += "\nmore text";
    return b;
  }();
  const int blocks = 1000;
  input.reserve(input.size() + block.size() * blocks);
  for (int i = 0; i < blocks; ++i)
    input += block;
  CsvReader reader(stringSource(std::move(input)));
  std::string error;
  EXPECT_EQ(readAll(reader, error).size(), 1000u);
  EXPECT_EQ(error, "record on line 1001; parse error on line " +
                       std::to_string(1001 + 1000 * blocks) + ", column 10: " + kQuote);

  // One 50 MB line with the quote never closed.
  std::string line = "\"" + std::string(50u << 20, 'x');
  CsvReader longReader(stringSource(std::move(line)));
  auto record = longReader.Read();
  ASSERT_FALSE(record.has_value());
  // One byte for the quote and 52428800 for the x's; the column just past them is 52428802.
  EXPECT_EQ(record.error().Message(),
            "parse error on line 1, column " + std::to_string((50u << 20) + 2) + ": " + kQuote);
  // The limit covers building and reading both inputs. It is wide enough for slow machines, yet
  // rescanning or copying the collected text on every new line would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace chronoset::platform
