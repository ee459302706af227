// Quotes arbitrary bytes. The result must be valid UTF-8 in double quotes, hold no raw control
// character, and decode back to exactly the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/format.h"

namespace {

// One input is quoted once and judged by a decoder written here, not by the library's own code.
// The entry point first runs validUtf8 over the whole quoted text, then unquote, and compares the
// decoded bytes with the input. That order matters, because unquote copies unescaped bytes without
// looking at their encoding. A broken rule ends in fail, which aborts so that libFuzzer reports
// the input; the code after each call relies on fail not returning.
[[noreturn]] void fail(std::string_view input, std::string_view quoted, const std::string& what) {
  std::string hex;
  // The loop variable is unsigned because a negative char shifted right would index before the
  // table. Byte 0xE9 prints as e9: 0xE9 >> 4 is 14, 0xE9 & 15 is 9.
  for (unsigned char c : input) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  std::fprintf(stderr, "quote: input bytes %s, quoted %.*s: %s\n", hex.c_str(),
               static_cast<int>(quoted.size()), quoted.data(), what.c_str());
  std::abort();
}

// Well-formed UTF-8 as the Unicode standard's table of byte sequences defines it.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bounds test comes first, so a sequence cut off by the end of the text counts as malformed
  // instead of being read past the end.
  const auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  while (i < s.size()) {
    const unsigned b = at(i);
    if (b < 0x80) {
      i += 1;
    } else if (b >= 0xC2 && b <= 0xDF && in(i + 1, 0x80, 0xBF)) {
      i += 2;
    } else if (b == 0xE0 && in(i + 1, 0xA0, 0xBF) && in(i + 2, 0x80, 0xBF)) {
      // A second byte below 0xA0 would be an overlong form: E0 9F BF comes to 0x7FF, which fits in
      // two bytes.
      i += 3;
    } else if (((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) && in(i + 1, 0x80, 0xBF) &&
               in(i + 2, 0x80, 0xBF)) {
      i += 3;
    } else if (b == 0xED && in(i + 1, 0x80, 0x9F) && in(i + 2, 0x80, 0xBF)) {
      // The second byte stops at 0x9F because ED A0 80 would be 0xD800, the first surrogate.
      i += 3;
    } else if (b == 0xF0 && in(i + 1, 0x90, 0xBF) && in(i + 2, 0x80, 0xBF) &&
               in(i + 3, 0x80, 0xBF)) {
      i += 4;
    } else if (b >= 0xF1 && b <= 0xF3 && in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) &&
               in(i + 3, 0x80, 0xBF)) {
      i += 4;
    } else if (b == 0xF4 && in(i + 1, 0x80, 0x8F) && in(i + 2, 0x80, 0xBF) &&
               in(i + 3, 0x80, 0xBF)) {
      // F4 90 80 80 would be 0x110000, one past the last code point, hence the limit of 0x8F.
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Encodes without checking: the caller must already have refused surrogates and values above
// 0x10FFFF. For example, 0x20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t r) {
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

// Eight digits fill the 32 bits exactly; a longer string would lose its leading digits.
std::optional<std::uint32_t> hexValue(std::string_view digits) {
  std::uint32_t v = 0;
  for (char c : digits) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// The bytes the quoted text stands for, or an explanation of why it is not well formed.
std::string unquote(std::string_view input, std::string_view quoted) {
  // The length test keeps a lone quote from serving as both ends, and keeps size() - 2 below from
  // wrapping around.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
    fail(input, quoted, "not enclosed in double quotes");
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  while (!body.empty()) {
    const char c = body.front();
    body.remove_prefix(1);
    const auto uc = static_cast<unsigned char>(c);
    if (c == '"')
      fail(input, quoted, "unescaped double quote inside");
    if (uc < 0x20 || uc == 0x7F)
      fail(input, quoted, "raw control byte " + std::to_string(uc));
    if (c != '\\') {
      out += c;
      continue;
    }
    if (body.empty())
      fail(input, quoted, "backslash at the end");
    const char e = body.front();
    body.remove_prefix(1);
    // In the switch, continue goes on with the outer loop, as a one-character escape is complete;
    // break leads to the digit handling below.
    std::size_t digits = 0;
    switch (e) {
      case '"':
      case '\\':
        out += e;
        continue;
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        fail(input, quoted, std::string("unknown escape \\") + e);
    }
    // Must precede remove_prefix, which is undefined for more characters than remain.
    if (body.size() < digits)
      fail(input, quoted, "escape cut short");
    const std::optional<std::uint32_t> v = hexValue(body.substr(0, digits));
    body.remove_prefix(digits);
    if (!v)
      fail(input, quoted, "escape with a non-hexadecimal digit");
    if (e == 'x') {
      out += static_cast<char>(*v);
    } else {
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF))
        fail(input, quoted, "escape of a value that is no character");
      appendUtf8(out, *v);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string quoted = chronoset::platform::Quote(input);
  if (!validUtf8(quoted))
    fail(input, quoted, "result is not valid UTF-8");
  if (unquote(input, quoted) != input)
    fail(input, quoted, "decodes to other bytes");
  return 0;
}
