/*
 * Formats text from a printf-like pattern and a list of typed arguments, and quotes strings with
 * escapes. One scanner serves both plain text and errors; for an error it also reports which
 * argument is to become the cause. The kind of the argument decides how it is written, and the
 * verb matters only as q or w on text and errors. Mistakes in a pattern become visible marks in
 * the output instead of failures.
 */
#include "internal/platform/format.h"

#include <algorithm>

#include <memory>

#include "internal/platform/unicode.h"

namespace chronoset::platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly the given number of digits, highest first, and drops higher bits: 0x7F with 2
// digits gives "7f", with 4 "007f".
void appendHex(std::string& out, unsigned long value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHex[(value >> shift) & 0xF];
}

// The width counts the sign and never cuts a number. For -5 and width 4, zero padding goes after
// the sign, "-005", and blanks before it, "  -5".
void appendInt(std::string& out, std::int64_t n, int width, bool zeroPad) {
  std::string digits = std::to_string(n);
  const bool negative = n < 0;
  std::size_t len = digits.size();
  if (width > 0 && len < static_cast<std::size_t>(width)) {
    const std::size_t pad = static_cast<std::size_t>(width) - len;
    if (zeroPad) {
      digits.insert(negative ? 1 : 0, pad, '0');
    } else {
      digits.insert(0, pad, ' ');
    }
  }
  out += digits;
}

// Items are joined as they are, without quoting, even under %q; an empty list gives "[]".
void appendList(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0)
      out += ' ';
    out += list[i];
  }
  out += ']';
}

// Arguments are used up in order, and those beyond the last verb are ignored. wrapped is null when
// the caller wants no cause.
std::string formatImpl(std::string_view format, std::initializer_list<FormatArg> args,
                       const Error** wrapped) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A "%" as the last character is copied as it stands.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    ++i;
    if (format[i] == '%') {
      out += '%';
      continue;
    }
    bool zeroPad = false;
    int width = 0;
    // In "%05d" the first 0 asks for zero padding and 5 is the width; both affect integers only.
    if (format[i] == '0') {
      zeroPad = true;
      ++i;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      width = width * 10 + (format[i] - '0');
      ++i;
    }
    if (i == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i];
    if (next == args.end()) {
      // "%s %s" with the single argument "a" gives "a %!s(MISSING)".
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = *next++;
    switch (arg.kind()) {
      case FormatArg::Kind::Int:
        appendInt(out, arg.integer(), width, zeroPad);
        break;
      case FormatArg::Kind::List:
        appendList(out, arg.list());
        break;
      case FormatArg::Kind::Err:
        // Only the first %w sets the cause; later ones just add their text.
        if (verb == 'w' && wrapped != nullptr && *wrapped == nullptr)
          *wrapped = arg.error();
        [[fallthrough]];
      case FormatArg::Kind::Text:
        if (verb == 'q') {
          out += Quote(arg.text());
        } else {
          out += arg.text();
        }
        break;
    }
  }
  return out;
}

}  // namespace

std::string FormatArgs(std::string_view format, std::initializer_list<FormatArg> args) {
  return formatImpl(format, args, nullptr);
}

Error ErrorfArgs(std::string_view format, std::initializer_list<FormatArg> args) {
  const Error* wrapped = nullptr;
  std::string message = formatImpl(format, args, &wrapped);
  // The cause is copied into shared ownership, because wrapped points to an error that belongs to
  // the caller.
  return Error(std::move(message), wrapped ? std::make_shared<const Error>(*wrapped) : nullptr);
}

// The length must match exactly, so empty text passes only for size 0.
bool IsLowerHex(std::string_view text, std::size_t size) {
  if (text.size() != size)
    return false;
  bool hex = true;
  for (const char c : text)  // no early exit: a loop the compiler can widen
    hex &= (c >= '0' && c <= '9') | (c >= 'a' && c <= 'f');
  return hex;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text.substr(i));
    const char32_t r = d.rune;
    if (!d.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
    } else if (r == '"' || r == '\\') {
      // Tested before IsPrint, since a bare quote or backslash would make the quoted text
      // ambiguous.
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(text.substr(i, d.size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // Control characters without a short form: 0x01 becomes "\x01" and 0x7F "\x7f". Other
          // unprintable runes take 4 digits below 0x10000 and 8 from there on.
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    // The loop ends only if DecodeRune reports a size of at least 1, for invalid input too.
    i += d.size;
  }
  out += '"';
  return out;
}

}  // namespace chronoset::platform
