#include "internal/platform/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chronoset::platform {
namespace {

// The valid rows sit on the edges of each length, such as 0x7F and 0x80 or 0x7FF and 0x800. An
// overlong row holds a value that a shorter form covers: E0 9F BF gives 0x1F << 6 | 0x3F = 0x7FF,
// which the three-byte branch refuses because it needs more than 0x7FF.
TEST(PlatformUnicodeTest, DecodeRune) {
  const struct {
    // A std::string and not a char pointer, so that the NUL row keeps its one byte; as a C string
    // it would be empty and decode with size 0.
    std::string in;
    char32_t rune;
    std::size_t size;
    bool valid;
  } cases[] = {
      {"", kReplacementChar, 0, false},
      {"A", U'A', 1, true},
      {std::string("\0", 1), 0, 1, true},
      {"\x7f", 0x7F, 1, true},
      {"\xc2\x80", 0x80, 2, true},
      {"\xc3\xa9xyz", 0xE9, 2, true},
      {"\xdf\xbf", 0x7FF, 2, true},
      {"\xe0\xa0\x80", 0x800, 3, true},
      {"\xe2\x82\xac", 0x20AC, 3, true},
      {"\xed\x9f\xbf", 0xD7FF, 3, true},
      {"\xee\x80\x80", 0xE000, 3, true},
      {"\xef\xbf\xbd", 0xFFFD, 3, true},  // the replacement character itself is valid
      {"\xef\xbf\xbf", 0xFFFF, 3, true},
      {"\xf0\x90\x80\x80", 0x10000, 4, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      // Malformed: each counts as one invalid byte.
      {"\x80", kReplacementChar, 1, false},  // continuation byte first
      {"\xbf\xbf", kReplacementChar, 1, false},
      {"\xc0\x80", kReplacementChar, 1, false},          // overlong NUL
      {"\xc1\xbf", kReplacementChar, 1, false},          // overlong
      {"\xe0\x9f\xbf", kReplacementChar, 1, false},      // overlong
      {"\xf0\x8f\xbf\xbf", kReplacementChar, 1, false},  // overlong
      {"\xed\xa0\x80", kReplacementChar, 1, false},      // surrogate
      {"\xed\xbf\xbf", kReplacementChar, 1, false},      // surrogate
      {"\xf4\x90\x80\x80", kReplacementChar, 1, false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kReplacementChar, 1, false},
      {"\xf8\x88\x80\x80\x80", kReplacementChar, 1, false},
      {"\xff", kReplacementChar, 1, false},
      {"\xc3", kReplacementChar, 1, false},  // truncated at the end
      {"\xc3"
       "A",
       kReplacementChar, 1, false},
      {"\xe2\x82"
       "A",
       kReplacementChar, 1, false},  // truncated before an ASCII byte
      {"\xe2\x82", kReplacementChar, 1, false},
      {"\xf0\x9f\x98", kReplacementChar, 1, false},
      {"\xf0\x9f\x98"
       "A",
       kReplacementChar, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
    EXPECT_EQ(d.valid, c.valid);
  }
}

TEST(PlatformUnicodeTest, MalformedSequenceDecodesByteByByte) {
  const std::string text =
      "\xe2\x82"
      "A\xc3\xa9";
  std::vector<char32_t> runes;
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(std::string_view(text).substr(i));
    runes.push_back(d.rune);
    i += d.size;
  }
  EXPECT_EQ(runes, (std::vector<char32_t>{kReplacementChar, kReplacementChar, U'A', 0xE9}));
  EXPECT_FALSE(IsValidUtf8(text));
  EXPECT_FALSE(IsValidUtf8("Jos\xe9"));
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_TRUE(IsValidUtf8("A\xc3\xa9\xef\xbf\xbd\xf0\x9f\x98\x80"));
  EXPECT_TRUE(IsValidUtf8(""));
}

TEST(PlatformUnicodeTest, AppendUtf8) {
  const struct {
    char32_t rune;
    std::string want;
  } cases[] = {
      {U'A', "A"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0xE9, "\xc3\xa9"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},  // not encodable: replaced
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.rune));
    // Starting from a non-empty string shows that the function appends and does not overwrite.
    std::string out = "x";
    AppendUtf8(out, c.rune);
    EXPECT_EQ(out, "x" + c.want);
    // The two rows left out are written as U+FFFD, so decoding them cannot give the original
    // number back.
    if (c.rune <= 0x10FFFF && c.rune != 0xD800) {
      const DecodedRune back = DecodeRune(c.want);
      EXPECT_EQ(back.rune, c.rune);
      EXPECT_EQ(back.size, c.want.size());
    }
  }
}

// The two properties are not opposites: the ASCII space has both, while control, private-use and
// unassigned code points such as 0x1F, 0xE000 and 0x1FFFF have neither.
TEST(PlatformUnicodeTest, IsSpaceAndIsPrint) {
  const struct {
    char32_t rune;
    bool space;
    bool print;
  } cases[] = {
      {U' ', true, true},       {U'\t', true, false},
      {U'\n', true, false},     {U'\v', true, false},
      {U'\f', true, false},     {U'\r', true, false},
      {0x85, true, false},      {0xA0, true, false},
      {0x1680, true, false},    {0x2000, true, false},
      {0x200A, true, false},    {0x2028, true, false},
      {0x2029, true, false},    {0x202F, true, false},
      {0x205F, true, false},    {0x3000, true, false},
      {0x00, false, false},     {0x1F, false, false},
      {0x7F, false, false},     {0x9F, false, false},
      {0x180E, false, false},  // no longer white space
      {0x200B, false, false},   {0xFEFF, false, false},
      {0xD800, false, false},   {0xE000, false, false},  // private use
      {0xE0001, false, false},                           // format character
      {0x1FFFF, false, false},                           // unassigned
      {0x110000, false, false}, {U'a', false, true},
      {U'~', false, true},      {U'\\', false, true},
      {0xE9, false, true},      {0x301, false, true},  // combining acute accent
      {0x20AC, false, true},    {0x4E2D, false, true},
      {0xFFFD, false, true},    {0x1F600, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.rune));
    EXPECT_EQ(IsSpace(c.rune), c.space);
    EXPECT_EQ(IsPrint(c.rune), c.print);
  }
}

// Rows ending in a valid character that is not white space, such as "abc", take the shortcut in
// TrimSpace; those ending in white space or a broken sequence take the forward walk. For "
// \xe3\x80" the walk counts E3 and 80 as two invalid bytes and keeps both.
TEST(PlatformUnicodeTest, TrimSpace) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {" \t\r\n\v\fa b\t\n", "a b"},
      {"\xc2\x85x\xc2\x85", "x"},                                    // U+0085
      {"\xc2\xa0x\xc2\xa0", "x"},                                    // U+00A0
      {"\xe3\x80\x80x\xe3\x80\x80", "x"},                            // U+3000
      {"\xe2\x80\xa8x\xe2\x80\x81", "x"},                            // U+2028, U+2001
      {"\xef\xbb\xbfx ", "\xef\xbb\xbfx"},                           // the BOM is kept
      {" \xe2\x80\x8bx\xe2\x80\x8b ", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is kept
      {" \xa0x\xa0 ", "\xa0x\xa0"},  // Latin-1 NBSP bytes are not white space
      {" \xc2", "\xc2"},             // a truncated sequence is kept
      {"\xc2 ", "\xc2"},
      {" \xe3\x80", "\xe3\x80"},
      {"\xe3\x80\x80\xe3\x80", "\xe3\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    // The result is a view into c.in, which outlives the comparison.
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

// Each character is mapped without looking at its neighbours, and the byte length may change: the
// three-byte KELVIN SIGN becomes a one-byte k. In "A\xc9Z" the C9 lacks its continuation byte, so
// it is copied alone and the Z after it is still lowered.
TEST(PlatformUnicodeTest, ToLower) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"BaSh", "bash"},
      {"zsh", "zsh"},
      {"\xc3\x89"
       "COLE",
       "\xc3\xa9"
       "cole"},                                                  // ÉCOLE
      {"\xce\xa3\xce\x9f\xce\xa6", "\xcf\x83\xce\xbf\xcf\x86"},  // ΣΟΦ, one character at a time
      {"\xd0\x96", "\xd0\xb6"},                                  // Ж
      {"\xe2\x84\xaa", "k"},                                     // KELVIN SIGN
      {"A\xc9Z", "a\xc9z"},                                      // invalid bytes pass through
      {"\xe2\x82"
       "A",
       "\xe2\x82"
       "a"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(ToLower(c.in), c.want);
  }
}

}  // namespace
}  // namespace chronoset::platform
