// The entry point: picks the command from the first argument, parses its options, runs it and
// turns its result into log lines and the exit status. Errors become output only here.
#include <unistd.h>

#include <cstdlib>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apply/apply.h"
#include "internal/completion/completion.h"
#include "internal/export/export.h"
#include "internal/platform/flags.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/platform/sys.h"
#include "internal/platform/unicode.h"

namespace chronoset {
namespace {

constexpr std::string_view kUsage =
    "Usage:\n"
    "  chronoset export [-o commits.csv] [-repo path]\n"
    "  chronoset apply -file=commits.csv [-repo path] [-allow-dirty]\n"
    "  chronoset completion bash|zsh\n"
    "\n"
    "Commands:\n"
    "  export      Export HEAD commit history to CSV\n"
    "  apply       Rewrite commit metadata from edited CSV\n"
    "  completion  Print shell completion script\n";

// Usage texts and scripts are best effort: a failed write does not change the status.
void writeOut(int fd, std::string_view text) {
  (void)platform::WriteAll(fd, text, fd == STDOUT_FILENO ? "/dev/stdout" : "/dev/stderr");
}

int report(const platform::Status& status) {
  if (status)
    return 0;
  platform::log::Error(status.error().Message());
  return 1;
}

// A rejected option or a help request ends the process inside the parser's caller.
void parseOrExit(platform::FlagSet& flags, const std::vector<std::string>& args) {
  const platform::FlagSet::Outcome outcome = flags.Parse(args);
  if (outcome != platform::FlagSet::Outcome::Ok)
    std::exit(platform::ExitStatus(outcome));
}

int runExport(const std::vector<std::string>& args) {
  std::string output;
  std::string repo;
  platform::FlagSet flags("export");
  flags.String(&output, "o", "", "Output CSV file (default: stdout)");
  flags.String(&repo, "repo", ".", "Path to git repository");
  parseOrExit(flags, args);
  return report(export_::Run(std::stop_token(), repo, output));
}

int runApply(const std::vector<std::string>& args) {
  std::string file;
  std::string repo;
  bool allowDirty = false;
  platform::FlagSet flags("apply");
  flags.String(&file, "file", "", "Path to edited CSV file");
  flags.String(&repo, "repo", ".", "Path to git repository");
  flags.Bool(&allowDirty, "allow-dirty", false,
             "Allow apply with uncommitted changes to tracked files");
  parseOrExit(flags, args);
  if (platform::TrimSpace(file).empty()) {
    platform::log::Error("apply requires -file");
    flags.PrintUsage();
    return 1;
  }
  return report(apply::Run(std::stop_token(), repo, file, allowDirty));
}

int runCompletion(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    writeOut(STDERR_FILENO, "usage: chronoset completion bash|zsh\n");
    return 1;
  }
  auto script = completion::Script(args.front());
  if (!script)
    return report(platform::Fail(script.error()));
  writeOut(STDOUT_FILENO, *script);
  return 0;
}

int dispatch(const std::vector<std::string>& argv) {
  if (argv.size() < 2) {
    writeOut(STDERR_FILENO, kUsage);
    return 1;
  }
  const std::string& command = argv[1];
  const std::vector<std::string> args(argv.begin() + 2, argv.end());
  if (command == "help" || command == "-h" || command == "--help") {
    writeOut(STDERR_FILENO, kUsage);
    return 0;
  }
  if (command == "export")
    return runExport(args);
  if (command == "apply")
    return runApply(args);
  if (command == "completion")
    return runCompletion(args);
  writeOut(STDERR_FILENO, platform::Sprintf("chronoset: unknown command %q\n\n", command));
  writeOut(STDERR_FILENO, kUsage);
  return 1;
}

}  // namespace
}  // namespace chronoset

int main(int argc, char** argv) {
  return chronoset::dispatch(std::vector<std::string>(argv, argv + argc));
}
