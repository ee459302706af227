// A strict RFC 4180 reader: comma-separated unless told otherwise, no comment lines, no
// field-count check, no leading-space trimming, stray quotes refused. Bytes pass through
// unchecked; CR LF reads as LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace chronoset::platform {

// Fills the buffer with up to size bytes and returns how many; 0 at the end of the input.
using ByteSource = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

// The reader's syntax errors, as they appear after the position.
inline constexpr std::string_view kCsvBareQuote = "bare \" in non-quoted-field";
inline constexpr std::string_view kCsvQuote = "extraneous or missing \" in quoted-field";

// The end of the input where a caller needed one more record.
Error CsvEndOfInput();

class CsvReader {
 public:
  explicit CsvReader(ByteSource source, char separator = ',', std::size_t bufferSize = 64 * 1024);

  // The next record as a fresh list of fields, or std::nullopt at the end of the input. Syntax
  // errors name the physical line and byte column; a failing source's error is returned as is.
  Result<std::optional<std::vector<std::string>>> Read();

 private:
  enum class LineStatus { kLine, kEnd, kFailed };

  LineStatus readLine();
  Error syntaxError(std::int64_t recordLine, std::int64_t line, std::int64_t column,
                    std::string_view what) const;

  ByteSource source_;
  char separator_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  bool atEnd_ = false;
  std::optional<Error> failure_;  // the source's error, kept once it failed
  std::string line_;              // the current physical line, LF included when present
  std::int64_t lineNumber_ = 0;   // physical line number of line_
  std::size_t lastFieldCount_ = 0;
};

}  // namespace chronoset::platform
