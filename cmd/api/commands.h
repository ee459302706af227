// The program's commands and their options in one table, and the dispatcher that runs them.
// Dispatch, the usage text, each command's option listing and both completion scripts are all
// made from the table, so a new option is written down once.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/completion/completion.h"
#include "internal/platform/error.h"

namespace chronoset::api {

// The option values of the command that runs; each option in the table names its field.
struct Values {
  std::string output;
  std::string repo;
  std::string file;
  std::string map;
  std::string identities;
  std::string mailmap;
  bool identityRows = false;
  bool allowDirty = false;
  bool dryRun = false;
  bool committer = false;
  bool tags = false;
  bool branches = false;
  bool all = false;
  bool subject = false;
  bool sign = false;
  bool allowSpreadsheetChanges = false;
  bool keepMessages = false;
};

struct Option {
  std::string_view name = {};           // without the dash
  std::string Values::*text = nullptr;  // a text option's field, or
  bool Values::*flag = nullptr;         // a boolean option's field
  std::string_view defaultValue = {};   // a text option's; a boolean's default is false
  std::string_view help = {};           // the option listing's
  std::string_view zshHelp = {};        // the zsh script's
  completion::Value completes = completion::Value::None;  // what its value completes to
  std::string_view placeholder = {};  // a text option's value in the usage line: [-repo path]
  bool required = false;  // written -file=commits.csv in the usage line; blank is refused
};

struct Command {
  std::string_view name = {};
  std::span<const std::string_view> aliases = {};  // other first arguments that run it
  std::string_view summary = {};  // the usage text's; a command without one is not listed
  std::string_view zshSummary = {};
  std::span<const Option> options = {};          // parsed by an option set named after the command
  std::span<const std::string_view> words = {};  // the choices of the one plain argument
  // A command with options gets their parsed values; the dispatcher reports its error.
  platform::Status (*action)(const Values&) = nullptr;
  // A command without options gets its arguments as they are and returns the exit status.
  int (*run)(const Command& self, const std::vector<std::string>& args) = nullptr;
};

// The text `chronoset help` prints.
std::string UsageText();

// The completion script for a shell name as `chronoset completion` takes it.
platform::Result<std::string> CompletionScript(std::string_view shell);

// Runs the command that argv (the program path first) names and returns the exit status; a
// rejected option or a help request among a command's options ends the process itself.
int Dispatch(const std::vector<std::string>& argv);

}  // namespace chronoset::api
