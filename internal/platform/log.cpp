/*
 * Builds one text line from a time, a level, a message and key/value attributes, and writes it to
 * standard error. Info, Warn and Error fix the level and go through Emit, which reads the clock
 * and hands the string from FormatLine to writeLine. FormatLine takes the time as an argument, so
 * its output can be checked without a clock.
 */
#include "internal/platform/log.h"

#include <unistd.h>

#include "internal/platform/format.h"
#include "internal/platform/sys.h"
#include "internal/platform/unicode.h"

namespace chronoset::platform::log {
namespace {

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

void appendValue(std::string& out, const Attr& attr) {
  if (const auto* n = std::get_if<std::int64_t>(&attr.value)) {
    out += std::to_string(*n);
    return;
  }
  const std::string_view text = std::get<std::string_view>(attr.value);
  if (NeedsQuoting(text)) {
    out += Quote(text);
  } else {
    out += text;
  }
}

// One write per line keeps concurrent writers to standard error from interleaving inside a line;
// only a partial write or EINTR makes a second call. Failures have nowhere to be reported.
void writeLine(std::string_view line) {
  (void)WriteAll(STDERR_FILENO, line, "/dev/stderr");
}

// The span points into the caller's list, whose array lives until the logging call returns; it
// must not be kept longer.
std::span<const Attr> spanOf(std::initializer_list<Attr> attrs) {
  return {attrs.begin(), attrs.size()};
}

}  // namespace

bool NeedsQuoting(std::string_view value) {
  if (value.empty())
    return true;
  for (std::size_t i = 0; i < value.size();) {
    const DecodedRune d = DecodeRune(value.substr(i));
    const char32_t r = d.rune;
    if (!d.valid || r == kReplacementChar || r == U' ' || r == U'=' || r == U'"' || IsSpace(r) ||
        !IsPrint(r)) {
      return true;
    }
    i += d.size;
  }
  return false;
}

std::string FormatLine(const std::tm& local, Level level, std::string_view message,
                       std::span<const Attr> attrs) {
  std::string line =
      Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
              local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line += levelName(level);
  line += ' ';
  line += message;
  for (const Attr& attr : attrs) {
    line += ' ';
    line += attr.key;
    line += '=';
    appendValue(line, attr);
  }
  // The time prefix keeps the line non-empty, so back() is defined. Only the last character
  // counts: "m\n" followed by count=0 ends in "0" and still gets a line feed.
  if (line.back() != '\n')
    line += '\n';
  return line;
}

void Emit(Level level, std::string_view message, std::span<const Attr> attrs) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // If the conversion fails the line is still written, with zeroed fields that print as 1900/01/00
  // 00:00:00.
  if (localtime_r(&now, &local) == nullptr)
    local = std::tm{};
  writeLine(FormatLine(local, level, message, attrs));
}

void Info(std::string_view message, std::initializer_list<Attr> attrs) {
  Emit(Level::Info, message, spanOf(attrs));
}

void Warn(std::string_view message, std::initializer_list<Attr> attrs) {
  Emit(Level::Warn, message, spanOf(attrs));
}

void Error(std::string_view message, std::initializer_list<Attr> attrs) {
  Emit(Level::Error, message, spanOf(attrs));
}

}  // namespace chronoset::platform::log
