// Errors travel up as values. An Error holds the final text of its message; a layer that adds
// context makes a new Error whose text starts with that context and keeps the inner one as cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace chronoset::platform {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::shared_ptr<const Error> cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  const std::string& Message() const { return message_; }
  // The error this one wraps, or nullptr.
  const Error* Cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected(std::move(err));
}

}  // namespace chronoset::platform

#define CHRONOSET_CONCAT_INNER(a, b) a##b
#define CHRONOSET_CONCAT(a, b) CHRONOSET_CONCAT_INNER(a, b)

// TRY(expr): evaluates a Result or Status and returns its error from the calling function.
#define TRY(expr)                                             \
  do {                                                        \
    auto&& try_result_ = (expr);                              \
    if (!try_result_)                                         \
      return std::unexpected(std::move(try_result_).error()); \
  } while (false)

// TRY_ASSIGN(decl, expr): like TRY, and on success moves the value into the declaration,
// as in TRY_ASSIGN(auto branch, repo.CurrentBranch(stop));
#define TRY_ASSIGN(decl, expr) TRY_ASSIGN_IMPL(CHRONOSET_CONCAT(try_value_, __LINE__), decl, expr)
#define TRY_ASSIGN_IMPL(tmp, decl, expr)            \
  auto tmp = (expr);                                \
  if (!tmp)                                         \
    return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)
