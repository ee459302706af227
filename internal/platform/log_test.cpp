/*
 * Checks log lines in two ways: FormatLine gets fixed times and its whole result is compared,
 * while Info, Warn and Error run with descriptor 2 pointed at a temporary file that is then read
 * back. StderrInZone does the redirection and also sets TZ. Both belong to the whole process, so
 * no other thread may log or use local time meanwhile.
 */
#include "internal/platform/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace chronoset::platform::log {
namespace {

// Every field after the year is a single digit, so a missing zero pad would show in 2024/03/05
// 07:08:09.
std::tm sampleTime() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;  // March
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  return tm;
}

TEST(PlatformLogTest, LineShape) {
  const std::tm tm = sampleTime();
  EXPECT_EQ(FormatLine(tm, Level::Info, "hello", {}), "2024/03/05 07:08:09 INFO hello\n");
  EXPECT_EQ(FormatLine(tm, Level::Warn, "careful", {}), "2024/03/05 07:08:09 WARN careful\n");
  EXPECT_EQ(FormatLine(tm, Level::Error, "git rev-parse: fatal", {}),
            "2024/03/05 07:08:09 ERROR git rev-parse: fatal\n");
  // The message is written unchanged, quotes and all.
  EXPECT_EQ(FormatLine(tm, Level::Error, "chronoset: unknown command \"x\"", {}),
            "2024/03/05 07:08:09 ERROR chronoset: unknown command \"x\"\n");
  // The space after the level is written even when the message is empty.
  EXPECT_EQ(FormatLine(tm, Level::Info, "", {}), "2024/03/05 07:08:09 INFO \n");
  // A line that already ends with a line feed gets no second one.
  EXPECT_EQ(FormatLine(tm, Level::Error, "done\n", {}), "2024/03/05 07:08:09 ERROR done\n");
  // A message holding line feeds continues over several lines.
  EXPECT_EQ(FormatLine(tm, Level::Error, "line 3: bad\nsecond", {}),
            "2024/03/05 07:08:09 ERROR line 3: bad\nsecond\n");
  // Attributes follow the message in the order given, even after a line feed in it.
  EXPECT_EQ(
      FormatLine(tm, Level::Info, "rewrote",
                 {{"branch", "main"}, {"commits", 3}, {"changed", std::size_t{2}}, {"a", -1}}),
      "2024/03/05 07:08:09 INFO rewrote branch=main commits=3 changed=2 a=-1\n");
  // The message's line feed is no longer last once an attribute follows, so a second one ends the
  // line, and the separating space opens the continuation.
  EXPECT_EQ(FormatLine(tm, Level::Info, "m\n", {{"count", 0}}),
            "2024/03/05 07:08:09 INFO m\n count=0\n");
  // The smallest value is written as a subtraction because 9223372036854775808 does not fit in a
  // signed 64-bit literal.
  EXPECT_EQ(FormatLine(tm, Level::Info, "big", {{"n", std::int64_t{-9223372036854775807 - 1}}}),
            "2024/03/05 07:08:09 INFO big n=-9223372036854775808\n");
}

TEST(PlatformLogTest, DateAndTimeFields) {
  std::tm tm{};
  tm.tm_year = 1999 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 31;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 58;
  EXPECT_EQ(FormatLine(tm, Level::Info, "x", {}), "1999/12/31 23:59:58 INFO x\n");
  tm = std::tm{};
  // tm_year becomes -1895; adding 1900 gives 5, which %04d pads to 0005.
  tm.tm_year = 5 - 1900;
  tm.tm_mday = 1;
  EXPECT_EQ(FormatLine(tm, Level::Info, "x", {}), "0005/01/01 00:00:00 INFO x\n");
}

TEST(PlatformLogTest, TextValueQuoting) {
  // The values are strings with a length, so the entry holding a NUL byte keeps all four of its
  // bytes.
  const struct {
    std::string value;
    std::string written;
  } cases[] = {
      {"main", "main"},
      {"/tmp/out dir/x.csv", "\"/tmp/out dir/x.csv\""},
      {"/tmp/x.csv", "/tmp/x.csv"},
      {"0123456789abcdef0123456789abcdef01234567", "0123456789abcdef0123456789abcdef01234567"},
      {"", "\"\""},
      {"a=b", "\"a=b\""},
      {"say\"hi", "\"say\\\"hi\""},
      {"back\\slash", "back\\slash"},  // a backslash alone needs no quotes
      {"école", "école"},
      {"😀", "😀"},
      {"a\tb", "\"a\\tb\""},
      {"a\nb", "\"a\\nb\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"del\x7f", "\"del\\x7f\""},
      {"\xe9t\xe9", "\"\\xe9t\\xe9\""},                   // Latin-1, not UTF-8
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},               // U+FFFD itself
      {"a\xc2\x85", "\"a\\u0085\""},                      // NEL
      {"a\xc2\xa0z", "\"a\\u00a0z\""},                    // no-break space
      {"\xe3\x80\x80", "\"\\u3000\""},                    // ideographic space
      {"zero\xe2\x80\x8bwidth", "\"zero\\u200bwidth\""},  // not white space, not printable
      {"\xef\xbb\xbf"
       "bom",
       "\"\\ufeffbom\""},
      {"\xee\x80\x80", "\"\\ue000\""},  // private use
  };
  const std::tm tm = sampleTime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(FormatLine(tm, Level::Info, "m", {{"output", c.value}}),
              "2024/03/05 07:08:09 INFO m output=" + c.written + "\n");
    // Quoting adds at least the two outer quotes, so the written text differs from the value
    // exactly when quoting was needed. This ties NeedsQuoting to what FormatLine does for each
    // row.
    EXPECT_EQ(NeedsQuoting(c.value), c.value != c.written);
  }
}

// Redirects fd 2 into a temporary file and sets the local zone for the lifetime of the object.
class StderrInZone {
 public:
  explicit StderrInZone(const char* zone) : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    // The old value is copied, since the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ"))
      oldZone_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
    // Bytes still buffered for the old standard error must leave before descriptor 2 changes, or
    // they would land in the temporary file.
    std::fflush(stderr);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrInZone() {
    // Does nothing when the test has already restored descriptor 2.
    Restore();
    std::fclose(file_);
    // Unset and empty are different settings for TZ, so a variable that was absent is removed
    // again.
    if (oldZone_) {
      ::setenv("TZ", oldZone_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  void Restore() {
    if (saved_ < 0)
      return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // Marks the work as done, so that a second call cannot use a descriptor number that may since
    // have been given to another file.
    saved_ = -1;
  }
  std::string Text() {
    std::string text;
    char buffer[4096];
    std::size_t n;
    // Descriptor 2 and file_ share one file offset, which the log writes left at the end; without
    // the rewind the read would find nothing.
    std::rewind(file_);
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
      text.append(buffer, n);
    return text;
  }

 private:
  std::FILE* file_;
  int saved_;
  std::optional<std::string> oldZone_;
};

// The conversion uses the zone in force at the call, so this must run while the StderrInZone
// object is alive.
std::string lineAt(std::time_t t, Level level, std::string_view message,
                   std::initializer_list<Attr> attrs) {
  std::tm local{};
  localtime_r(&t, &local);
  return FormatLine(local, level, message, attrs);
}

TEST(PlatformLogTest, WritesOneLocalTimeLineToStandardError) {
  {
    // A zone far from UTC, so that a line stamped in UTC cannot pass.
    StderrInZone capture("XYZ-13:30");
    // The clock is read on both sides of the call because the second may change in between; the
    // line must match one of the two readings.
    const std::time_t before = std::time(nullptr);
    Info("exported", {{"count", 2}, {"output", "a b.csv"}});
    const std::time_t after = std::time(nullptr);
    const std::string written = capture.Text();
    capture.Restore();
    const std::string first =
        lineAt(before, Level::Info, "exported", {{"count", 2}, {"output", "a b.csv"}});
    const std::string last =
        lineAt(after, Level::Info, "exported", {{"count", 2}, {"output", "a b.csv"}});
    EXPECT_TRUE(written == first || written == last) << written;
    // Date, space and time take 10 + 1 + 8 = 19 characters, so index 19 is the space before the
    // level.
    EXPECT_EQ(first.substr(19), " INFO exported count=2 output=\"a b.csv\"\n");
  }
  {
    StderrInZone again("UTC0");
    Warn("w");
    Error("e\n");
    const std::string text = again.Text();
    again.Restore();
    // The lines are 19 + 8 = 27 and 19 + 9 = 28 bytes, 55 together. The second starts at 27, so
    // its level part starts at 27 + 19 = 46.
    ASSERT_EQ(text.size(), 55u) << text;
    EXPECT_EQ(text.substr(19, 8), " WARN w\n");
    EXPECT_EQ(text.substr(46), " ERROR e\n");
  }
}

}  // namespace
}  // namespace chronoset::platform::log
