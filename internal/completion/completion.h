// The bash and zsh completion scripts that `chronoset completion SHELL` prints.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace chronoset::completion {

// The script for the named shell ("bash" or "zsh", compared after trimming white space and
// lower-casing), or an error naming the argument as given.
platform::Result<std::string> Script(std::string_view shell);

}  // namespace chronoset::completion
