// The process-wide structured logger. A line is
//   2006/01/02 15:04:05 LEVEL message key=value key=value\n
// in local time, written to standard error with one write(2). A text value is written unchanged
// unless it needs quoting (empty, or holding a space, "=", a double quote, a control character,
// invalid UTF-8, U+FFFD, white space or a non-printable character); then it is written as Quote
// writes it. Nothing below INFO is ever logged.
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace chronoset::platform::log {

enum class Level { Info, Warn, Error };

struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, std::int64_t v) : key(k), value(v) {}
  Attr(std::string_view k, int v) : key(k), value(std::int64_t{v}) {}
  Attr(std::string_view k, std::size_t v) : key(k), value(static_cast<std::int64_t>(v)) {}

  std::string_view key;
  std::variant<std::string_view, std::int64_t> value;
};

// The whole line for the given local time, line feed included.
std::string FormatLine(const std::tm& local, Level level, std::string_view message,
                       std::span<const Attr> attrs);
inline std::string FormatLine(const std::tm& local, Level level, std::string_view message,
                              std::initializer_list<Attr> attrs) {
  return FormatLine(local, level, message, std::span<const Attr>(attrs.begin(), attrs.size()));
}

// Whether a text value is written through Quote.
bool NeedsQuoting(std::string_view value);

// A line whose attributes are only known at run time.
void Emit(Level level, std::string_view message, std::span<const Attr> attrs);

void Info(std::string_view message, std::initializer_list<Attr> attrs = {});
void Warn(std::string_view message, std::initializer_list<Attr> attrs = {});
void Error(std::string_view message, std::initializer_list<Attr> attrs = {});

}  // namespace chronoset::platform::log
