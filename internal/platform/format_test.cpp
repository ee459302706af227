/*
 * Checks the formatter's output for each verb, the text left for missing arguments, the chain of
 * causes Errorf builds and the escapes Quote chooses. The calls go through the Sprintf and Errorf
 * templates, so the conversion of each argument type to FormatArg is exercised along with the
 * formatting itself.
 */
#include "internal/platform/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace chronoset::platform {
namespace {

// Pairs each verb with the argument types it may meet, including verbs that do not match the type,
// such as %s with an integer.
TEST(PlatformFormatTest, Verbs) {
  const std::string owned = "owned";
  const std::vector<std::string> list = {"a", "b c", ""};
  const std::vector<std::string> none;
  const Error err("boom");

  EXPECT_EQ(Sprintf("git %s: %s", "rev-parse", owned), "git rev-parse: owned");
  EXPECT_EQ(Sprintf("%s", std::string_view("view")), "view");
  EXPECT_EQ(Sprintf("line %d: x", 2), "line 2: x");
  // Integers are held as std::int64_t, so these are its two limits. The lowest is written as a
  // subtraction because 9223372036854775808 does not fit the type before the minus sign applies.
  EXPECT_EQ(Sprintf("%d %d %d", -7, std::size_t{18446744073709551615u} / 2,
                    std::int64_t{-9223372036854775807 - 1}),
            "-7 9223372036854775807 -9223372036854775808");
  EXPECT_EQ(Sprintf("%s %v", 5, 6), "5 6");
  EXPECT_EQ(Sprintf("%02d:%02d:%02d", 0, 7, 59), "00:07:59");
  // 123 is longer than its width and stays whole, -5 already fills width 2, the zeros in "-005"
  // follow the sign, and a width without the 0 flag pads with spaces.
  EXPECT_EQ(Sprintf("%02d|%02d|%04d|%3d", 123, -5, -5, 5), "123|-5|-005|  5");
  EXPECT_EQ(Sprintf("%q", "a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(Sprintf("unknown command %q\n", "-help"), "unknown command \"-help\"\n");
  // The space before the closing bracket belongs to the empty third item.
  EXPECT_EQ(Sprintf("%v|%v", list, none), "[a b c ]|[]");
  EXPECT_EQ(Sprintf("%v", "plain"), "plain");
  // A bool is turned into text by its own constructor and so does not print as 1 or 0.
  EXPECT_EQ(Sprintf("%v %s", true, false), "true false");
  EXPECT_EQ(Sprintf("%s|%v|%w", err, err, err), "boom|boom|boom");
  EXPECT_EQ(Sprintf("100%% done"), "100% done");
  EXPECT_EQ(Sprintf("%s", "50%s"), "50%s");  // arguments are not formats
}

// A wrong argument count still yields a message, with the gap marked in place.
TEST(PlatformFormatTest, MissingAndSurplusArguments) {
  EXPECT_EQ(Sprintf("%s and %d", "x"), "x and %!d(MISSING)");
  // The marker names the verb alone, so the 02 of the last one is not shown.
  EXPECT_EQ(Sprintf("%q %v %02d"), "%!q(MISSING) %!v(MISSING) %!d(MISSING)");
  EXPECT_EQ(Sprintf("only %s", "a", "b", 3), "only a");
  EXPECT_EQ(Sprintf("no verbs", 1), "no verbs");
}

// Follows a chain of three errors from the outside in. Each message already contains the text of
// the ones inside it, while Cause gives them one at a time.
TEST(PlatformFormatTest, ErrorfKeepsTheWrappedCause) {
  const Error inner = Errorf("git %s: %s", "commit-tree", "fatal: bad object");
  EXPECT_EQ(inner.Message(), "git commit-tree: fatal: bad object");
  EXPECT_EQ(inner.Cause(), nullptr);

  // Declared outside the block so that it is still there once middle has been destroyed.
  Error outer;
  {
    // The cause is kept by value: it outlives the error it was copied from.
    const Error middle = Errorf("rewrite commit %s: %w", "abc", inner);
    outer = Errorf("apply: %w", middle);
  }
  EXPECT_EQ(outer.Message(), "apply: rewrite commit abc: git commit-tree: fatal: bad object");
  // ASSERT rather than EXPECT: the test must stop here on null, since the next line dereferences
  // the cause.
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "rewrite commit abc: git commit-tree: fatal: bad object");
  ASSERT_NE(outer.Cause()->Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Cause()->Message(), "git commit-tree: fatal: bad object");
  EXPECT_EQ(outer.Cause()->Cause()->Cause(), nullptr);

  // Only %w wraps, and the first one wins.
  EXPECT_EQ(Errorf("context: %s", inner).Cause(), nullptr);
  EXPECT_EQ(Errorf("context: %v", inner).Cause(), nullptr);
  const Error a("a");
  const Error b("b");
  // Both messages are printed, but only a becomes the cause.
  const Error both = Errorf("%w, %w", a, b);
  EXPECT_EQ(both.Message(), "a, b");
  ASSERT_NE(both.Cause(), nullptr);
  EXPECT_EQ(both.Cause()->Message(), "a");
}

// Compares input bytes with the quoted text. The cases cover named escapes, control bytes,
// malformed UTF-8, and valid characters that are printable or not. In the row for "\xe2\x82"
// followed by "A" the literal is split because A is a hex digit and would otherwise be read as
// part of the escape.
TEST(PlatformFormatTest, Quote) {
  const struct {
    // A std::string with an explicit length can hold the row that begins with a zero byte; a plain
    // C string would end there.
    std::string in;
    std::string want;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\tb", "\"a\\tb\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
      {std::string("\0\x01\x1b\x1f", 4), "\"\\x00\\x01\\x1b\\x1f\""},
      {"\x7f", "\"\\x7f\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},             // é stands as it is
      {"\xe9", "\"\\xe9\""},                    // a lone Latin-1 byte
      {"\xc3", "\"\\xc3\""},                    // truncated sequence
      {"\xc0\x80", "\"\\xc0\\x80\""},           // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate
      {"\xe2\x82"
       "A",
       "\"\\xe2\\x82A\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD encoded properly is printable
      {"\xc2\x80", "\"\\u0080\""},           // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xe2\x80\x8b", "\"\\u200b\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xe3\x80\x80", "\"\\u3000\""},
      {"\xe2\x82\xac 5", "\"\xe2\x82\xac 5\""},      // €
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600 is printable
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},       // U+E0001 LANGUAGE TAG
      {"\xf0\x9f\xbf\xbf", "\"\\U0001ffff\""},       // unassigned
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
  };
  for (const auto& c : cases) {
    // Labels a failure with the expected text, which shows bad input bytes in escaped form.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace chronoset::platform
