#include "internal/apply/spreadsheet_changes.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/csvio/csvio.h"
#include "internal/platform/unicode.h"

namespace chronoset::apply {
namespace {

// Windows-1252's characters for the bytes 0x80 to 0x9F. The five it leaves undefined read as the
// C1 controls of the same number, as in Latin-1, which takes every byte for the code point of its
// value.
constexpr char16_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// text's bytes read one by one as characters of a single-byte character set, in UTF-8.
std::string readAsSingleBytes(std::string_view text, bool windows1252) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
      out += c;
    else if (windows1252 && byte < 0xA0)
      platform::AppendUtf8(out, kWindows1252[byte - 0x80]);
    else
      platform::AppendUtf8(out, byte);
  }
  return out;
}

// A decimal number as 0.digits times ten to the exponent, digits without leading or trailing
// zeros (none for zero).
struct Decimal {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;

  bool operator==(const Decimal&) const = default;
};

// A number in the forms a spreadsheet reads: a sign, digits with one decimal point, an exponent
// ("1e5", "-0042", "+4930", ".5"). written: only in the forms a spreadsheet writes ("42",
// "1.23E+19", "1,23457E+019", "0.5"): no "+" sign, no leading zero but the one before a point,
// an exponent as "E" and its sign, and a comma for the point as in most European locales.
std::optional<Decimal> parseDecimal(std::string_view text, bool written) {
  Decimal d;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || (!written && text[i] == '+')))
    d.negative = text[i++] == '-';
  if (written && i + 1 < text.size() && text[i] == '0' && text[i + 1] != '.' && text[i + 1] != ',')
    return std::nullopt;
  std::string digits;
  std::int64_t pointAt = -1;  // digits before the point
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if ((c == '.' || (written && c == ',')) && pointAt < 0) {
      pointAt = static_cast<std::int64_t>(digits.size());
    } else {
      break;
    }
  }
  if (digits.empty())
    return std::nullopt;
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'E' || (!written && text[i] == 'e'))) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
      negative = text[i++] == '-';
    else if (written)
      return std::nullopt;
    const std::size_t start = i;
    // More digits than this are no exponent a spreadsheet takes.
    for (; i < text.size() && i - start < 6 && text[i] >= '0' && text[i] <= '9'; ++i)
      exponent = exponent * 10 + (text[i] - '0');
    if (i == start)
      return std::nullopt;
    if (negative)
      exponent = -exponent;
  }
  if (i != text.size())
    return std::nullopt;
  std::int64_t whole = pointAt < 0 ? static_cast<std::int64_t>(digits.size()) : pointAt;
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos)
    return Decimal{};  // zero, whatever its sign
  whole -= static_cast<std::int64_t>(first);
  digits.erase(0, first);
  digits.erase(digits.find_last_not_of('0') + 1);
  d.digits = std::move(digits);
  d.exponent = whole + exponent;
  return d;
}

// number cut to count significant digits, rounded half up or truncated, as spreadsheets do
// (a 15-digit limit truncates, a display format rounds).
Decimal shortened(const Decimal& number, std::size_t count, bool round) {
  Decimal d = number;
  d.digits.resize(count);
  if (round && number.digits[count] >= '5') {
    std::size_t at = count;
    while (at > 0 && d.digits[at - 1] == '9')
      d.digits[--at] = '0';
    if (at == 0) {
      d.digits.insert(d.digits.begin(), '1');
      ++d.exponent;
    } else {
      ++d.digits[at - 1];
    }
  }
  d.digits.erase(d.digits.find_last_not_of('0') + 1);
  return d;
}

// Whether cell is a spreadsheet's rendering of old as a number: the same value, or old rounded
// or truncated to the digits cell shows.
bool isNumberRendering(std::string_view old, std::string_view cell) {
  const std::optional<Decimal> before = parseDecimal(old, false);
  if (!before)
    return false;
  const std::optional<Decimal> after = parseDecimal(cell, true);
  if (!after)
    return false;
  if (*after == *before)
    return true;
  const std::size_t shown = after->digits.size();
  if (shown == 0 || shown >= before->digits.size())
    return false;
  return *after == shortened(*before, shown, true) || *after == shortened(*before, shown, false);
}

// Whether cell is what a spreadsheet shows for a formula it ran: a number, or one of the error
// values Excel and LibreOffice show.
bool isFormulaResult(std::string_view cell) {
  static constexpr std::string_view kErrors[] = {"#NAME?", "#VALUE!", "#REF!", "#DIV/0!",
                                                 "#N/A",   "#NUM!",   "#NULL!"};
  if (parseDecimal(cell, true) ||
      std::find(std::begin(kErrors), std::end(kErrors), cell) != std::end(kErrors)) {
    return true;
  }
  // LibreOffice's own: "Err:509", "Err:520" and the like.
  return cell.size() > 4 && cell.starts_with("Err:") &&
         std::all_of(cell.begin() + 4, cell.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string_view SpreadsheetChange(std::string_view old, std::string_view cell) {
  // A cell a spreadsheet takes for a formula ("=1+1", "-Bob"; "-1" is a number, below), become a
  // number or an error value.
  if (csvio::IdentityCellIsFormula(old) && !parseDecimal(old, false) && isFormulaResult(cell))
    return "most likely by a spreadsheet that ran it as a formula";
  if (std::any_of(old.begin(), old.end(), [](char c) { return (c & 0x80) != 0; })) {
    // Trimmed as the file's cells are: a character read this way may be white space (U+00A0
    // from the second byte of "à").
    if (cell == platform::TrimSpace(readAsSingleBytes(old, true))) {
      return "its UTF-8 read as Windows-1252, most likely by a spreadsheet that opened the file "
             "in another character set";
    }
    if (cell == platform::TrimSpace(readAsSingleBytes(old, false))) {
      return "its UTF-8 read as Latin-1, most likely by a spreadsheet that opened the file in "
             "another character set";
    }
    return {};
  }
  if (isNumberRendering(old, cell))
    return "most likely by a spreadsheet that took it for a number";
  return {};
}

}  // namespace chronoset::apply
