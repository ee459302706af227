// Parses arbitrary argument lists (the input split at NUL bytes) with the apply command's option
// set. Whatever the arguments, the output follows the parser's contract: nothing on success, the
// listing alone for a help request, one message line and then the listing for a fault.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/flags.h"
#include "internal/platform/format.h"

namespace {

using chronoset::platform::FlagSet;

constexpr std::string_view kListing =
    "Usage of apply:\n"
    "  -allow-dirty\n"
    "    \tAllow apply with uncommitted changes to tracked files\n"
    "  -file string\n"
    "    \tPath to edited CSV file\n"
    "  -repo string\n"
    "    \tPath to git repository (default \".\")\n";

constexpr std::string_view kFaultPrefixes[] = {
    "bad flag syntax: -",
    "flag provided but not defined: -",
    "flag needs an argument: -",
    "invalid boolean value \"",
};

std::string showArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (const std::string& a : args)
    out += (out.size() > 1 ? " " : "") + chronoset::platform::Quote(a);
  return out + "]";
}

[[noreturn]] void fail(const std::vector<std::string>& args, const std::string& what) {
  std::fprintf(stderr, "flags: args %s: %s\n", showArgs(args).c_str(), what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  if (size > 0) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (;;) {
      const std::size_t nul = rest.find('\0');
      args.emplace_back(rest.substr(0, nul));
      if (nul == std::string_view::npos)
        break;
      rest.remove_prefix(nul + 1);
    }
  }

  std::string output;
  FlagSet set("apply", [&](std::string_view text) { output.append(text); });
  std::string file, repo;
  bool allowDirty = false;
  set.String(&file, "file", "", "Path to edited CSV file");
  set.String(&repo, "repo", ".", "Path to git repository");
  set.Bool(&allowDirty, "allow-dirty", false,
           "Allow apply with uncommitted changes to tracked files");
  if (set.Usage() != kListing)
    fail(args, "listing is " + chronoset::platform::Quote(set.Usage()));

  const FlagSet::Outcome outcome = set.Parse(args);

  // What was not parsed is always the tail of the arguments.
  const std::vector<std::string>& left = set.Rest();
  if (left.size() > args.size() ||
      !std::equal(left.begin(), left.end(), args.end() - static_cast<std::ptrdiff_t>(left.size())))
    fail(args, "Rest " + showArgs(left) + " is not a tail of the arguments");

  const std::string_view out = output;
  switch (outcome) {
    case FlagSet::Outcome::Ok:
      if (!output.empty())
        fail(args, "success wrote " + chronoset::platform::Quote(output));
      break;
    case FlagSet::Outcome::Help:
      if (output != kListing)
        fail(args, "help wrote " + chronoset::platform::Quote(output));
      break;
    case FlagSet::Outcome::Fault: {
      if (!out.ends_with(kListing))
        fail(args, "fault did not end with the listing: " + chronoset::platform::Quote(output));
      const std::string_view message = out.substr(0, out.size() - kListing.size());
      bool known = false;
      for (std::string_view prefix : kFaultPrefixes)
        known = known || message.starts_with(prefix);
      if (!known || !message.ends_with('\n'))
        fail(args, "fault message " + chronoset::platform::Quote(message));
      // The message is one line, unless an argument it repeats holds a line feed itself.
      bool argHasLf = false;
      for (const std::string& a : args)
        argHasLf = argHasLf || a.find('\n') != std::string::npos;
      if (!argHasLf && message.find('\n') != message.size() - 1)
        fail(args, "fault message of several lines " + chronoset::platform::Quote(message));
      break;
    }
  }
  return 0;
}
