// UTF-8 decoding and the two Unicode properties the program relies on: White_Space (for trimming)
// and printability (for quoting). Text is bytes; invalid UTF-8 is never rejected, only decoded as
// U+FFFD one byte at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace chronoset::platform {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // kReplacementChar for a byte that does not begin valid UTF-8
  std::size_t size;  // bytes consumed, 1 for an invalid byte, 0 only for empty input
  bool valid;        // false when the byte was not valid UTF-8
};

// Decodes the first character of text. Overlong forms, surrogates and values above U+10FFFF are
// invalid, and each byte of a malformed sequence counts as one invalid character.
DecodedRune DecodeRune(std::string_view text);

void AppendUtf8(std::string& out, char32_t rune);

// Unicode White_Space: space, tab, LF, VT, FF, CR, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000. The byte-order mark U+FEFF is not white space.
bool IsSpace(char32_t rune);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t rune);

// Letters of any script: the general categories Lu, Ll, Lt, Lm and Lo.
bool IsLetter(char32_t rune);

// Removes white space from both ends; invalid bytes are not white space.
std::string_view TrimSpace(std::string_view text);

// Whether every byte of text is part of valid UTF-8.
bool IsValidUtf8(std::string_view text);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ToValidUtf8(std::string_view text);

// Unicode lower-case mapping, character by character; invalid bytes pass through unchanged.
std::string ToLower(std::string_view text);

}  // namespace chronoset::platform
