#include "internal/platform/unicode.h"

#include <unicode/uchar.h>

namespace chronoset::platform {

DecodedRune DecodeRune(std::string_view text) {
  if (text.empty())
    return {kReplacementChar, 0, false};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto cont = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char b0 = byte(0);
  constexpr DecodedRune invalid{kReplacementChar, 1, false};
  if (b0 < 0x80)
    return {b0, 1, true};
  if (b0 >= 0xC0 && b0 <= 0xDF) {
    if (!cont(1))
      return invalid;
    const char32_t r = (char32_t{b0} & 0x1F) << 6 | (byte(1) & 0x3F);
    return r > 0x7F ? DecodedRune{r, 2, true} : invalid;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2))
      return invalid;
    const char32_t r = (char32_t{b0} & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    if (r <= 0x7FF || (r >= 0xD800 && r <= 0xDFFF))
      return invalid;
    return {r, 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF7) {
    if (!cont(1) || !cont(2) || !cont(3))
      return invalid;
    const char32_t r = (char32_t{b0} & 0x07) << 18 | (byte(1) & 0x3F) << 12 |
                       (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF)
      return invalid;
    return {r, 4, true};
  }
  return invalid;
}

void AppendUtf8(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))
    r = kReplacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsSpace(char32_t r) {
  // ASCII, by far the most common case, without a table lookup in ICU.
  if (r < 0x80)
    return r == ' ' || (r >= '\t' && r <= '\r');
  return u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_WHITE_SPACE) != 0;
}

bool IsPrint(char32_t r) {
  if (r == U' ')
    return true;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

bool IsLetter(char32_t r) {
  return u_isalpha(static_cast<UChar32>(r)) != 0;
}

namespace {

// Whether non-empty text ends in a character that is not white space, told without walking all of
// it. Decoding from the start begins a character at every byte that is not a continuation byte,
// so the last character starts at the last such byte; anything but one valid character reaching
// exactly to the end makes the caller walk.
bool endsInNonSpace(std::string_view text) {
  std::size_t lead = text.size() - 1;
  while (lead > 0 && text.size() - lead < 4 &&
         (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
    --lead;
  const DecodedRune d = DecodeRune(text.substr(lead));
  return d.valid && lead + d.size == text.size() && !IsSpace(d.rune);
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const DecodedRune d = DecodeRune(text.substr(begin));
    if (!d.valid || !IsSpace(d.rune))
      break;
    begin += d.size;
  }
  if (begin < text.size() && endsInNonSpace(text))
    return text.substr(begin);
  // Walk forward so that the end is found with the same decoding as the start. An ASCII byte is
  // always a character of its own, so it needs no decoding.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      if (!IsSpace(byte))
        end = i;
      continue;
    }
    const DecodedRune d = DecodeRune(text.substr(i));
    i += d.size;
    if (!d.valid || !IsSpace(d.rune))
      end = i;
  }
  return text.substr(begin, end - begin);
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(text.substr(i));
    if (!d.valid)
      return false;
    i += d.size;
  }
  return true;
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text.substr(i));
    if (d.valid) {
      out.append(text.substr(i, d.size));
    } else {
      AppendUtf8(out, kReplacementChar);
    }
    i += d.size;
  }
  return out;
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text.substr(i));
    if (d.valid) {
      AppendUtf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    } else {
      out += text[i];
    }
    i += d.size;
  }
  return out;
}

}  // namespace chronoset::platform
