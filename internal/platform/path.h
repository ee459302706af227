// Lexical path handling: nothing here touches the file system except Getwd.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace chronoset::platform {

// Clean returns the shortest lexically equivalent path: repeated separators and "." segments go,
// ".." removes the segment before it (and at the root stays at the root), no trailing separator
// stays. An empty path cleans to ".".
std::string Clean(std::string_view path);

// The current working directory ("getwd: reason" on failure).
Result<std::string> Getwd();

// An absolute path is only cleaned; a relative one, or empty text, is joined to the current
// working directory and cleaned. Symbolic links are not resolved.
Result<std::string> Abs(std::string_view path);

}  // namespace chronoset::platform
