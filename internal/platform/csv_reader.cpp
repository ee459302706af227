#include "internal/platform/csv_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/platform/format.h"

namespace chronoset::platform {

Error CsvEndOfInput() {
  return Error("EOF");
}

CsvReader::CsvReader(ByteSource source, char separator, std::size_t bufferSize)
    : source_(std::move(source)),
      separator_(separator),
      buffer_(std::max<std::size_t>(bufferSize, 1)) {}

// Reads one physical line into line_. CR LF becomes LF, and a CR that is the very last byte of
// the input is dropped. A line is counted only when it holds at least one byte, so that a
// position past the end of the input stays on the last line that had any.
CsvReader::LineStatus CsvReader::readLine() {
  line_.clear();
  if (failure_)
    return LineStatus::kFailed;
  if (atEnd_)
    return LineStatus::kEnd;
  for (;;) {
    if (begin_ == end_) {
      Result<std::size_t> n = source_(buffer_.data(), buffer_.size());
      if (!n) {
        failure_ = std::move(n).error();
        break;
      }
      if (*n == 0) {
        atEnd_ = true;
        break;
      }
      begin_ = 0;
      end_ = std::min(*n, buffer_.size());
    }
    const char* start = buffer_.data() + begin_;
    const std::size_t available = end_ - begin_;
    const auto* lf = static_cast<const char*>(std::memchr(start, '\n', available));
    if (lf != nullptr) {
      const auto length = static_cast<std::size_t>(lf - start) + 1;
      line_.append(start, length);
      begin_ += length;
      if (line_.size() >= 2 && line_[line_.size() - 2] == '\r') {
        line_[line_.size() - 2] = '\n';
        line_.pop_back();
      }
      ++lineNumber_;
      return LineStatus::kLine;
    }
    line_.append(start, available);
    begin_ = end_;
  }
  if (failure_) {
    // The bytes read before the failure are still parsed, as a last line would be.
    if (!line_.empty())
      ++lineNumber_;
    return LineStatus::kFailed;
  }
  if (!line_.empty() && line_.back() == '\r')
    line_.pop_back();
  if (line_.empty())
    return LineStatus::kEnd;
  ++lineNumber_;
  return LineStatus::kLine;
}

Error CsvReader::syntaxError(std::int64_t recordLine, std::int64_t line, std::int64_t column,
                             std::string_view what) const {
  if (recordLine == line) {
    return Errorf("parse error on line %d, column %d: %v", line, column, what);
  }
  return Errorf("record on line %d; parse error on line %d, column %d: %v", recordLine, line,
                column, what);
}

Result<std::optional<std::vector<std::string>>> CsvReader::Read() {
  for (;;) {
    const LineStatus status = readLine();
    if (status == LineStatus::kEnd)
      return std::nullopt;
    if (status == LineStatus::kFailed && line_.empty())
      return Fail(*failure_);
    // A line holding nothing but its end yields no record.
    if (line_ != "\n")
      break;
  }

  const std::int64_t recordLine = lineNumber_;
  std::vector<std::string> fields;
  fields.reserve(lastFieldCount_);  // records of one file mostly have as many fields
  std::string_view rest = line_;
  std::int64_t column = 1;  // of rest's first byte
  for (bool moreFields = true; moreFields;) {
    moreFields = false;
    if (rest.empty() || rest.front() != '"') {
      const std::size_t comma = rest.find(separator_);
      std::string_view field = rest.substr(0, comma);
      if (comma == std::string_view::npos && !field.empty() && field.back() == '\n') {
        field.remove_suffix(1);
      }
      if (const std::size_t quote = field.find('"'); quote != std::string_view::npos) {
        return Fail(syntaxError(recordLine, lineNumber_, column + static_cast<std::int64_t>(quote),
                                kCsvBareQuote));
      }
      fields.emplace_back(field);
      if (comma != std::string_view::npos) {
        rest.remove_prefix(comma + 1);
        column += static_cast<std::int64_t>(comma) + 1;
        moreFields = true;
      }
      continue;
    }

    rest.remove_prefix(1);
    ++column;
    std::string value;
    for (;;) {
      const std::size_t quote = rest.find('"');
      if (quote != std::string_view::npos) {
        value.append(rest.substr(0, quote));
        rest.remove_prefix(quote + 1);
        column += static_cast<std::int64_t>(quote) + 1;
        if (!rest.empty() && rest.front() == '"') {
          value += '"';
          rest.remove_prefix(1);
          ++column;
          continue;
        }
        if (!rest.empty() && rest.front() == separator_) {
          rest.remove_prefix(1);
          ++column;
          moreFields = true;
          break;
        }
        if (rest.empty() || rest == "\n")
          break;
        return Fail(syntaxError(recordLine, lineNumber_, column - 1, kCsvQuote));
      }
      if (rest.empty()) {
        if (failure_)
          return Fail(*failure_);
        // The input ended inside the quotes: the position is just past the last byte read.
        return Fail(syntaxError(recordLine, lineNumber_, column, kCsvQuote));
      }
      // The line ends inside the quotes: the field carries on over the next line.
      value.append(rest);
      if (failure_)
        return Fail(*failure_);
      column += static_cast<std::int64_t>(rest.size());
      readLine();
      rest = line_;
      if (!rest.empty())
        column = 1;
    }
    fields.push_back(std::move(value));
  }
  if (failure_)
    return Fail(*failure_);
  lastFieldCount_ = fields.size();
  return fields;
}

}  // namespace chronoset::platform
