#include "internal/platform/flags.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "internal/platform/format.h"
#include "internal/platform/sys.h"

namespace chronoset::platform {
namespace {

// Write failures on standard error cannot be reported anywhere, so they are dropped.
void writeStderr(std::string_view text) {
  (void)WriteAll(STDERR_FILENO, text, "/dev/stderr");
}

// Only these spellings are booleans; anything else, "yes" included, is a parse error.
bool parseBool(std::string_view text, bool* value) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    *value = true;
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    *value = false;
    return true;
  }
  return false;
}

// Options are kept sorted by name (byte order) so that the listing needs no sort; defining a
// name again replaces the earlier definition.
template <class Opt>
void insertSorted(std::vector<Opt>& options, Opt option) {
  auto it = std::lower_bound(options.begin(), options.end(), option.name,
                             [](const Opt& o, const std::string& n) { return o.name < n; });
  if (it != options.end() && it->name == option.name) {
    *it = std::move(option);
  } else {
    options.insert(it, std::move(option));
  }
}

}  // namespace

FlagSet::FlagSet(std::string name, Sink output)
    : name_(std::move(name)), output_(output ? std::move(output) : Sink(writeStderr)) {}

void FlagSet::String(std::string* target, std::string name, std::string defaultValue,
                     std::string help) {
  *target = defaultValue;
  insertSorted(options_,
               Option{std::move(name), std::move(help), std::move(defaultValue), target, nullptr});
}

void FlagSet::Bool(bool* target, std::string name, bool defaultValue, std::string help) {
  *target = defaultValue;
  insertSorted(options_, Option{std::move(name), std::move(help), defaultValue ? "true" : "",
                                nullptr, target});
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  std::size_t i = 0;
  const auto keepRest = [&] {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A word, "" or a lone "-" ends the options and stays in Rest.
    if (arg.size() < 2 || arg[0] != '-')
      break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    ++i;
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      keepRest();
      return fault(Sprintf("bad flag syntax: %s", arg));
    }
    bool hasValue = false;
    std::string_view value;
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const auto it = std::find_if(options_.begin(), options_.end(),
                                 [&](const Option& o) { return o.name == name; });
    if (it == options_.end()) {
      keepRest();
      if (name == "h" || name == "help") {
        PrintUsage();
        return Outcome::Help;
      }
      return fault(Sprintf("flag provided but not defined: -%s", name));
    }

    if (it->boolean != nullptr) {
      // A boolean never takes the next argument, so "-allow-dirty false" stops at "false".
      if (!hasValue) {
        *it->boolean = true;
      } else if (!parseBool(value, it->boolean)) {
        keepRest();
        return fault(Sprintf("invalid boolean value %q for -%s: %v", value, name, "parse error"));
      }
      continue;
    }
    if (!hasValue) {
      if (i == args.size()) {
        keepRest();
        return fault(Sprintf("flag needs an argument: -%s", name));
      }
      value = args[i++];
    }
    it->text->assign(value);
  }
  keepRest();
  return Outcome::Ok;
}

FlagSet::Outcome FlagSet::RefuseRest() {
  if (rest_.empty())
    return Outcome::Ok;
  const std::string& word = rest_.front();
  std::string message = Sprintf("unexpected argument %q", word);
  // A dash left out is the likely slip: the word is read as the end of the options, and every
  // option after it would be lost.
  const std::string_view name = std::string_view(word).substr(0, word.find('='));
  if (std::any_of(options_.begin(), options_.end(),
                  [&](const Option& o) { return o.name == name; })) {
    message += Sprintf(" (did you mean -%s?)", name);
  }
  return fault(message);
}

std::string FlagSet::Usage() const {
  std::string out = Sprintf("Usage of %s:\n", name_);
  for (const Option& option : options_) {
    std::string head = "  -" + option.name;
    if (option.text != nullptr)
      head += " string";
    out += head;
    // Only a one-letter boolean has a head short enough to share the help's line.
    out += head.size() <= 4 ? "\t" : "\n    \t";
    out += option.help;
    if (!option.defaultText.empty())
      out += Sprintf(" (default %q)", option.defaultText);
    out += '\n';
  }
  return out;
}

void FlagSet::PrintUsage() const {
  output_(Usage());
}

FlagSet::Outcome FlagSet::fault(std::string_view message) {
  std::string text(message);
  text += '\n';
  text += Usage();
  output_(text);
  return Outcome::Fault;
}

int ExitStatus(FlagSet::Outcome outcome) {
  switch (outcome) {
    case FlagSet::Outcome::Ok:
    case FlagSet::Outcome::Help:
      return 0;
    case FlagSet::Outcome::Fault:
      return 2;
  }
  return 2;
}

}  // namespace chronoset::platform
