/*
 * Runs ParseRFC3339 and the formatter over two tables, one of accepted texts and one of refused
 * texts, then covers by hand what the tables cannot reach. An accepted text is parsed, its three
 * fields are compared, and the result is formatted again, so one row checks both directions. A
 * refused text must give the exact message, which also pins down which check fires first. The last
 * tests build Timestamps directly, for years the parser does not accept, and compare instants
 * written in different offsets.
 */
#include "internal/platform/timestamp.h"

#include <gtest/gtest.h>

#include <string>

namespace chronoset::platform {
namespace {

// One accepted text with the fields it must parse to and the text it must format back to.
struct ValidCase {
  std::string text;
  // The UTC instant, with the offset already taken away, not the local time in text.
  std::int64_t seconds;
  std::int32_t nanos;
  std::int32_t offset;
  // Differs from text where formatting loses something: a fraction is dropped and a zero offset
  // comes out as "Z".
  std::string formatted;
};

// Without it gtest prints the case's raw bytes, unused string buffer space included, which
// valgrind reports as a read of uninitialised memory.
void PrintTo(const ValidCase& c, std::ostream* os) {
  *os << c.text;
}

// Adds nothing of its own; it ties the parameter type to the suite name that TEST_P and the table
// below share.
class TimestampValidTest : public ::testing::TestWithParam<ValidCase> {};

TEST_P(TimestampValidTest, ParsesAndFormats) {
  const ValidCase& c = GetParam();
  auto t = ParseRFC3339(c.text);
  // Stops this case on a parse failure, since the lines below dereference the result.
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(t->Seconds, c.seconds);
  EXPECT_EQ(t->Nanos, c.nanos);
  EXPECT_EQ(t->Offset, c.offset);
  EXPECT_EQ(FormatRFC3339(*t), c.formatted);
}

// The 10:30Z, 12:30+02:00 and 07:00-03:30 rows share 1705314600, since they are one instant. In
// the +23:59 row, 1735689599 is that clock time read as UTC and 86340 is (23 * 60 + 59) * 60. A
// fraction counts forward even before 1970: 23:59:59.5 on the last day of 1969 is second -1 plus
// 500000000 nanoseconds, not -0.5 rounded to 0. The row with thirteen fraction digits shows that
// those past the ninth are dropped, and the years 0000 and 9999 are the ends of what four digits
// can hold.
INSTANTIATE_TEST_SUITE_P(
    Table, TimestampValidTest,
    ::testing::Values(
        ValidCase{"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
        ValidCase{"2024-01-15T10:30:00Z", 1705314600, 0, 0, "2024-01-15T10:30:00Z"},
        ValidCase{"2024-01-15T12:30:00+02:00", 1705314600, 0, 7200, "2024-01-15T12:30:00+02:00"},
        ValidCase{"2024-01-15T07:00:00-03:30", 1705314600, 0, -12600, "2024-01-15T07:00:00-03:30"},
        ValidCase{"2024-01-15T10:30:00+00:00", 1705314600, 0, 0, "2024-01-15T10:30:00Z"},
        ValidCase{"2024-01-15T10:30:00-00:00", 1705314600, 0, 0, "2024-01-15T10:30:00Z"},
        ValidCase{"2024-02-29T00:00:00Z", 1709164800, 0, 0, "2024-02-29T00:00:00Z"},
        ValidCase{"2000-02-29T23:59:59Z", 951868799, 0, 0, "2000-02-29T23:59:59Z"},
        ValidCase{"2024-12-31T23:59:59+23:59", 1735689599 - 86340, 0, 86340,
                  "2024-12-31T23:59:59+23:59"},
        ValidCase{"1969-12-31T23:59:59Z", -1, 0, 0, "1969-12-31T23:59:59Z"},
        ValidCase{"1969-07-20T20:17:40Z", -14182940, 0, 0, "1969-07-20T20:17:40Z"},
        ValidCase{"1970-01-01T00:30:00+01:00", -1800, 0, 3600, "1970-01-01T00:30:00+01:00"},
        ValidCase{"1969-12-31T23:59:59.5Z", -1, 500000000, 0, "1969-12-31T23:59:59Z"},
        ValidCase{"2024-01-15T10:30:00.5Z", 1705314600, 500000000, 0, "2024-01-15T10:30:00Z"},
        ValidCase{"2024-01-15T10:30:00.123456789+01:00", 1705311000, 123456789, 3600,
                  "2024-01-15T10:30:00+01:00"},
        ValidCase{"2024-01-15T10:30:00.1234567891234Z", 1705314600, 123456789, 0,
                  "2024-01-15T10:30:00Z"},
        ValidCase{"0000-01-01T00:00:00Z", -62167219200, 0, 0, "0000-01-01T00:00:00Z"},
        ValidCase{"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z"}));

// One refused text with the whole error message expected for it, the quoted input included.
struct InvalidCase {
  std::string text;
  std::string message;
};

// Without it gtest prints the case's raw bytes, unused string buffer space included, which
// valgrind reports as a read of uninitialised memory.
void PrintTo(const InvalidCase& c, std::ostream* os) {
  *os << c.text;
}

// Separate from the accepted cases because a suite has a single parameter type.
class TimestampInvalidTest : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(TimestampInvalidTest, Refuses) {
  const InvalidCase& c = GetParam();
  auto t = ParseRFC3339(c.text);
  // Prints the text if it was accepted by mistake, and stops before error() is asked of a result
  // that holds a value.
  ASSERT_FALSE(t.has_value()) << c.text;
  EXPECT_EQ(t.error().Message(), c.message);
}

// The rows roughly follow the parser from left to right, and each text is wrong at the spot its
// message names. Since fields have fixed widths, a missing digit shows up at the separator:
// "2024-1-01" fails in the month because "-" stands where its second digit should be. In "00:00Z"
// the seconds are missing, so the complaint is about the ":" after the minute. 1900 is no leap
// year, though divisible by four. In the newline row the text holds a real line feed, while the
// raw string expects a backslash and an n, because the message quotes the input with escapes.
INSTANTIATE_TEST_SUITE_P(
    Table, TimestampInvalidTest,
    ::testing::Values(
        InvalidCase{"", R"(parsing time "": cannot parse year)"},
        InvalidCase{"24-01-01T00:00:00Z",
                    R"(parsing time "24-01-01T00:00:00Z": cannot parse year)"},
        InvalidCase{"2024/01/01T00:00:00Z",
                    R"(parsing time "2024/01/01T00:00:00Z": expected "-" after year)"},
        InvalidCase{"2024-1-01T00:00:00Z",
                    R"(parsing time "2024-1-01T00:00:00Z": cannot parse month)"},
        InvalidCase{"2024-13-01T00:00:00Z",
                    R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
        InvalidCase{"2024-00-01T00:00:00Z",
                    R"(parsing time "2024-00-01T00:00:00Z": month out of range)"},
        InvalidCase{"2023-02-29T00:00:00Z",
                    R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
        InvalidCase{"2024-02-30T00:00:00Z",
                    R"(parsing time "2024-02-30T00:00:00Z": day out of range)"},
        InvalidCase{"1900-02-29T00:00:00Z",
                    R"(parsing time "1900-02-29T00:00:00Z": day out of range)"},
        InvalidCase{"2024-04-31T00:00:00Z",
                    R"(parsing time "2024-04-31T00:00:00Z": day out of range)"},
        InvalidCase{"2024-01-00T00:00:00Z",
                    R"(parsing time "2024-01-00T00:00:00Z": day out of range)"},
        InvalidCase{"2024-01-01 00:00:00Z",
                    R"(parsing time "2024-01-01 00:00:00Z": expected "T" after day)"},
        InvalidCase{"2024-01-01t00:00:00Z",
                    R"(parsing time "2024-01-01t00:00:00Z": expected "T" after day)"},
        InvalidCase{"2024-01-01T1:00:00Z",
                    R"(parsing time "2024-01-01T1:00:00Z": cannot parse hour)"},
        InvalidCase{"2024-01-01T24:00:00Z",
                    R"(parsing time "2024-01-01T24:00:00Z": hour out of range)"},
        InvalidCase{"2024-01-01T00-00:00Z",
                    R"(parsing time "2024-01-01T00-00:00Z": expected ":" after hour)"},
        InvalidCase{"2024-01-01T00:60:00Z",
                    R"(parsing time "2024-01-01T00:60:00Z": minute out of range)"},
        InvalidCase{"2024-01-01T00:00:60Z",
                    R"(parsing time "2024-01-01T00:00:60Z": second out of range)"},
        InvalidCase{"2024-01-01T00:00Z",
                    R"(parsing time "2024-01-01T00:00Z": expected ":" after minute)"},
        InvalidCase{"2024-01-01T00:00:0Z",
                    R"(parsing time "2024-01-01T00:00:0Z": cannot parse second)"},
        InvalidCase{"2024-01-01T00:00:00.Z",
                    R"(parsing time "2024-01-01T00:00:00.Z": cannot parse fraction)"},
        InvalidCase{"2024-01-01T00:00:00,5Z",
                    R"(parsing time "2024-01-01T00:00:00,5Z": expected "Z" or an offset)"},
        InvalidCase{"2024-01-01T00:00:00",
                    R"(parsing time "2024-01-01T00:00:00": expected "Z" or an offset)"},
        InvalidCase{"2024-01-01T00:00:00z",
                    R"(parsing time "2024-01-01T00:00:00z": expected "Z" or an offset)"},
        InvalidCase{"2024-01-01T00:00:00+0100",
                    R"(parsing time "2024-01-01T00:00:00+0100": expected ":" in offset)"},
        InvalidCase{"2024-01-01T00:00:00+1:00",
                    R"(parsing time "2024-01-01T00:00:00+1:00": cannot parse offset hour)"},
        InvalidCase{"2024-01-01T00:00:00+01:0",
                    R"(parsing time "2024-01-01T00:00:00+01:0": cannot parse offset minute)"},
        InvalidCase{"2024-01-01T00:00:00+24:00",
                    R"(parsing time "2024-01-01T00:00:00+24:00": offset hour out of range)"},
        InvalidCase{"2024-01-01T00:00:00-01:60",
                    R"(parsing time "2024-01-01T00:00:00-01:60": offset minute out of range)"},
        InvalidCase{"2024-01-01T00:00:00Z ", R"(parsing time "2024-01-01T00:00:00Z ": extra text)"},
        InvalidCase{"2024-01-01T00:00:00+01:00:00",
                    R"(parsing time "2024-01-01T00:00:00+01:00:00": extra text)"},
        InvalidCase{" 2024-01-01T00:00:00Z",
                    R"(parsing time " 2024-01-01T00:00:00Z": cannot parse year)"},
        InvalidCase{"2024-01-01T00:00:00Z\n",
                    R"(parsing time "2024-01-01T00:00:00Z\n": extra text)"},
        InvalidCase{"+2024-01-01T00:00:00Z",
                    R"(parsing time "+2024-01-01T00:00:00Z": cannot parse year)"}));

TEST(TimestampFormatTest, UsesOwnOffsetAndFloorsBefore1970) {
  // One nanosecond before 1970: the fraction is cut off, not rounded up into the next day.
  EXPECT_EQ(FormatRFC3339(Timestamp{-1, 999999999, 0}), "1969-12-31T23:59:59Z");
  // An exact multiple of a day must not be floored once more; it is midnight of the day before
  // 1970.
  EXPECT_EQ(FormatRFC3339(Timestamp{-86400, 0, 0}), "1969-12-31T00:00:00Z");
  // One second earlier the quotient has a remainder and drops to day -2, leaving -86401 + 172800 =
  // 86399, the last second of that day.
  EXPECT_EQ(FormatRFC3339(Timestamp{-86401, 0, 0}), "1969-12-30T23:59:59Z");
  // The offset moves the local time back over midnight, so the date changes too: -12600 is day -1
  // plus 73800 seconds, or 20:30.
  EXPECT_EQ(FormatRFC3339(Timestamp{0, 0, -12600}), "1969-12-31T20:30:00-03:30");
  EXPECT_EQ(FormatRFC3339(Timestamp{0, 0, 19800}), "1970-01-01T05:30:00+05:30");
  // Years the parser cannot read back still format: more digits, or a sign.
  EXPECT_EQ(FormatRFC3339(Timestamp{253402300800, 0, 0}), "10000-01-01T00:00:00Z");
  // The instant is 365 days of 86400 seconds before the start of year 0000, -62167219200 in the
  // table above, so it is the start of year -1 in UTC; the offset of 19800 then shows as 05:30.
  EXPECT_EQ(FormatRFC3339(Timestamp{-62198755200, 0, 19800}), "-0001-01-01T05:30:00+05:30");
}

// The first two texts differ in clock time and offset but both give 10:30 UTC. The third has the
// same Seconds as they do and differs only by a Nanos of 1, so it fails if the comparison ignores
// the fraction.
TEST(TimestampCompareTest, SameInstantIgnoresOffset) {
  auto utc = ParseRFC3339("2024-01-15T10:30:00Z");
  auto east = ParseRFC3339("2024-01-15T12:30:00+02:00");
  auto later = ParseRFC3339("2024-01-15T10:30:00.000000001Z");
  ASSERT_TRUE(utc && east && later);
  EXPECT_TRUE(utc->SameInstant(*east));
  EXPECT_FALSE(utc->SameInstant(*later));
}

}  // namespace
}  // namespace chronoset::platform
