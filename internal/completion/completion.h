// The bash and zsh completion scripts that `chronoset completion SHELL` prints, rendered from a
// description of the commands and their options that the caller owns.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace chronoset::completion {

// What the value of an option completes to. bash offers any file name for both kinds; zsh
// offers only directories for Directory.
enum class Value { None, File, Directory };

// The texts are views of constants that outlive the call to Script. Descriptions stand inside
// single quotes and square brackets in the zsh script, so they hold none of ' [ ] :.
struct Option {
  std::string_view name;         // without the dash
  std::string_view description;  // shown by zsh
  Value value = Value::None;     // None: a boolean, which takes no value
};

struct Command {
  std::string_view name;
  std::string_view description;  // shown by zsh
  std::vector<Option> options;
  std::vector<std::string_view> words;  // the choices of the first argument, for a command
                                        // without options
};

// The script for the named shell ("bash" or "zsh", compared after trimming white space and
// lower-casing) completing these commands in their order, or an error naming the argument as
// given.
platform::Result<std::string> Script(std::string_view shell, std::span<const Command> commands);

}  // namespace chronoset::completion
