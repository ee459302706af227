/*
 * Converts between RFC 3339 text and a Timestamp, which holds UTC seconds, nanoseconds and the
 * offset. Parsing runs a Scanner over the text once, checks each field's range as soon as it is
 * read, and returns at the first failure, so the order of the checks decides which message the
 * caller sees. Only then is the offset subtracted from the local time to get the instant.
 * Formatting goes the other way: it adds the offset back, splits the sum into day and second of
 * day, and writes the digits by hand.
 */
#include "internal/platform/timestamp.h"

#include <chrono>

#include "internal/platform/format.h"

namespace chronoset::platform {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Walks the text left to right; each step either consumes what it expects or names what failed.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  // Has no bounds check: callers test AtEnd first.
  char Peek() const { return text_[pos_]; }
  void Skip() { ++pos_; }

  bool Literal(char c) {
    if (AtEnd() || text_[pos_] != c)
      return false;
    ++pos_;
    return true;
  }

  // Exactly n decimal digits.
  bool Digits(int n, int& value) {
    // Collected in a local, so value is untouched on failure. The position is not rewound then,
    // which is fine for a parser that gives up at the first error.
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (AtEnd() || !isDigit(text_[pos_]))
        return false;
      v = v * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    value = v;
    return true;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Floor division, so that instants before 1970 land on the right day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  // Division truncates toward zero, so a nonzero remainder with differing signs means the quotient
  // is one too high: -1 / 86400 gives 0 and is lowered to -1, while -86400 / 86400 is exactly -1
  // and stays.
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0)))
    --q;
  return q;
}

// Writes n as two digits and returns the position after them, so calls can be chained. n must be 0
// to 99; anything else yields characters that are not digits.
char* putTwo(char* p, int n) {
  p[0] = static_cast<char>('0' + n / 10);
  p[1] = static_cast<char>('0' + n % 10);
  return p + 2;
}

}  // namespace

Result<Timestamp> ParseRFC3339(std::string_view text) {
  auto fail = [&](std::string_view what) {
    return Fail(Errorf("parsing time %q: %s", text, what));
  };
  Scanner s(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

  if (!s.Digits(4, year))
    return fail("cannot parse year");
  if (!s.Literal('-'))
    return fail("expected \"-\" after year");
  if (!s.Digits(2, month))
    return fail("cannot parse month");
  if (month < 1 || month > 12)
    return fail("month out of range");
  if (!s.Literal('-'))
    return fail("expected \"-\" after month");
  if (!s.Digits(2, day))
    return fail("cannot parse day");
  // Building the date checks nothing; ok() below knows the month lengths and leap years, so
  // 2024-02-29 passes and 1900-02-29 does not.
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (day < 1 || !ymd.ok())
    return fail("day out of range");
  if (!s.Literal('T'))
    return fail("expected \"T\" after day");
  if (!s.Digits(2, hour))
    return fail("cannot parse hour");
  if (hour > 23)
    return fail("hour out of range");
  if (!s.Literal(':'))
    return fail("expected \":\" after hour");
  if (!s.Digits(2, minute))
    return fail("cannot parse minute");
  if (minute > 59)
    return fail("minute out of range");
  if (!s.Literal(':'))
    return fail("expected \":\" after minute");
  if (!s.Digits(2, second))
    return fail("cannot parse second");
  // A leap second, written as 60, is refused too.
  if (second > 59)
    return fail("second out of range");

  std::int32_t nanos = 0;
  if (s.Literal('.')) {
    int digits = 0;
    while (!s.AtEnd() && Scanner::isDigit(s.Peek())) {
      // Digits past the nanosecond are read and dropped.
      if (digits < 9)
        nanos = nanos * 10 + (s.Peek() - '0');
      ++digits;
      s.Skip();
    }
    if (digits == 0)
      return fail("cannot parse fraction");
    // Scales a short fraction up to nanoseconds: ".5" leaves nanos at 5 with one digit, and eight
    // more rounds make it 500000000. With nine digits or more the loop does not run.
    for (; digits < 9; ++digits)
      nanos *= 10;
  }

  std::int32_t offset = 0;
  if (s.Literal('Z')) {
    offset = 0;
  } else if (!s.AtEnd() && (s.Peek() == '+' || s.Peek() == '-')) {
    const bool negative = s.Peek() == '-';
    s.Skip();
    int offsetHour = 0, offsetMinute = 0;
    if (!s.Digits(2, offsetHour))
      return fail("cannot parse offset hour");
    if (offsetHour > 23)
      return fail("offset hour out of range");
    if (!s.Literal(':'))
      return fail("expected \":\" in offset");
    if (!s.Digits(2, offsetMinute))
      return fail("cannot parse offset minute");
    if (offsetMinute > 59)
      return fail("offset minute out of range");
    // In seconds, as Timestamp keeps it: "-03:30" gives (3 * 60 + 30) * 60 = 12600, then -12600.
    // Both "+00:00" and "-00:00" end as 0, the same as "Z".
    offset = (offsetHour * 60 + offsetMinute) * 60;
    if (negative)
      offset = -offset;
  } else {
    return fail("expected \"Z\" or an offset");
  }
  if (!s.AtEnd())
    return fail("extra text");

  const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  Timestamp t;
  // The fields are local time, so an eastern offset is taken away to reach UTC: 12:30:00+02:00
  // becomes 10:30:00Z.
  t.Seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  t.Nanos = nanos;
  t.Offset = offset;
  return t;
}

std::string FormatRFC3339(const Timestamp& t) {
  std::string out;
  AppendRFC3339(out, t);
  return out;
}

void AppendRFC3339(std::string& out, const Timestamp& t) {
  const std::int64_t local = t.Seconds + t.Offset;
  // Flooring keeps secondOfDay within 0 to 86399 before 1970 as well: local -1 is day -1 and
  // second 86399, that is 23:59:59.
  const std::int64_t days = floorDiv(local, kSecondsPerDay);
  const auto secondOfDay = static_cast<int>(local - days * kSecondsPerDay);
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};

  const int year = static_cast<int>(ymd.year());
  // Everything has a fixed width but a year outside 0000-9999: it goes into a buffer and is
  // appended at once, which keeps the CSV writer fast.
  char buffer[32];
  char* p = buffer;
  if (year >= 0 && year <= 9999) {
    p = putTwo(p, year / 100);
    p = putTwo(p, year % 100);
  } else {
    // Goes straight to out while the buffer is still empty, so the year lands ahead of the rest.
    // The sign is written apart from the padding: -1 becomes "-0001", where "%04d" alone would
    // give "-001".
    out += Sprintf(year < 0 ? "-%04d" : "%04d", year < 0 ? -year : year);
  }
  *p++ = '-';
  p = putTwo(p, static_cast<int>(static_cast<unsigned>(ymd.month())));
  *p++ = '-';
  p = putTwo(p, static_cast<int>(static_cast<unsigned>(ymd.day())));
  *p++ = 'T';
  p = putTwo(p, secondOfDay / 3600);
  *p++ = ':';
  p = putTwo(p, secondOfDay / 60 % 60);
  *p++ = ':';
  p = putTwo(p, secondOfDay % 60);

  if (t.Offset == 0) {
    *p++ = 'Z';
  } else {
    std::int32_t minutes = t.Offset / 60;
    if (minutes < 0) {
      *p++ = '-';
      // The sign is already written; putTwo needs the parts to be non-negative.
      minutes = -minutes;
    } else {
      *p++ = '+';
    }
    p = putTwo(p, minutes / 60 % 100);
    *p++ = ':';
    p = putTwo(p, minutes % 60);
  }
  out.append(buffer, static_cast<std::size_t>(p - buffer));
}

}  // namespace chronoset::platform
