// A small printf-style formatter with the verbs the program's messages use, so that each message
// in the code reads like the text it produces:
//   %s  text unchanged (an integer in decimal, an error's message)
//   %d  an integer in decimal; a width and the 0 flag may precede it, as in %02d
//   %q  text in double quotes with backslash escapes (see Quote)
//   %v  a list as its items separated by single spaces within square brackets; other values as %s
//   %w  an error's message; Errorf keeps that error as the cause of the new one
//   %%  a percent sign
// A verb without a matching argument prints "%!v(MISSING)"; surplus arguments are ignored.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace chronoset::platform {

class FormatArg {
 public:
  enum class Kind { Text, Int, List, Err };

  FormatArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  FormatArg(const char* s) : kind_(Kind::Text), text_(s) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FormatArg(T n)
      : kind_(Kind::Int), int_(static_cast<std::int64_t>(n)) {}
  FormatArg(bool b) : kind_(Kind::Text), text_(b ? "true" : "false") {}
  FormatArg(const std::vector<std::string>& list) : kind_(Kind::List), list_(&list) {}
  FormatArg(const Error& err) : kind_(Kind::Err), text_(err.Message()), err_(&err) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t integer() const { return int_; }
  const std::vector<std::string>& list() const { return *list_; }
  const Error* error() const { return err_; }

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t int_ = 0;
  const std::vector<std::string>* list_ = nullptr;
  const Error* err_ = nullptr;
};

std::string FormatArgs(std::string_view format, std::initializer_list<FormatArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return FormatArgs(format, {FormatArg(args)...});
}

// Errorf formats the message; the first %w argument becomes the new error's cause.
Error ErrorfArgs(std::string_view format, std::initializer_list<FormatArg> args);

template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return ErrorfArgs(format, {FormatArg(args)...});
}

// Quote returns text in double quotes: \" and \\ for the quote and the backslash, \a \b \f \n \r
// \t \v, \xNN for other control bytes below 0x80 and for every byte that is not part of valid
// UTF-8, \uNNNN or \UNNNNNNNN for other characters that are not printable; printable characters,
// non-ASCII ones included, stand as they are.
std::string Quote(std::string_view text);

// Whether text is exactly size lower-case hexadecimal digits, as git writes an object name.
bool IsLowerHex(std::string_view text, std::size_t size);

}  // namespace chronoset::platform
