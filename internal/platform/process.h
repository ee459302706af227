// The child-process runner: starts a program found on PATH with posix_spawn (never through a
// shell), standard input from /dev/null or a file, drains its standard output and standard error
// side by side, and waits for it. The runner keeps one descriptor of /dev/null open for the
// process's life (close-on-exec), which every child gets as its standard input.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace chronoset::platform {

struct Command {
  std::string Program;            // a name looked up on PATH, or a path containing a slash
  std::vector<std::string> Args;  // the arguments after the program's name
  std::string Dir;                // working directory; empty means the current one
  // nullopt: the program's own environment with PWD set to Dir (when Dir is not empty).
  // Otherwise exactly these NAME=value entries; of repeated names only the last one is kept,
  // at the place of the first.
  std::optional<std::vector<std::string>> Env;
  // The file to run, when the caller already looked Program up with LookPath (a caller that
  // starts the same program many times saves a PATH search per start). Empty: RunCommand looks
  // Program up itself. Program stays the child's argv[0] and the name in failures.
  std::string Path = {};
  // A file the child reads as its standard input; empty: /dev/null.
  std::string Stdin = {};
};

struct ProcessResult {
  std::string Stdout;
  std::string Stderr;
  // Empty when the program started and exited with status zero. Otherwise the runner's own
  // description of what went wrong:
  //   exec: "git": executable file not found in $PATH
  //   exec: "git": cannot run executable found relative to current directory
  //   exec: environment variable contains NUL
  //   chdir /some/dir: no such file or directory
  //   exit status 128
  //   signal: killed
  std::string Failure;

  bool Ok() const { return Failure.empty(); }
};

// Runs the command to completion. A stop requested on the token kills the child (SIGKILL); the
// child is always reaped before RunCommand returns.
ProcessResult RunCommand(const Command& command, std::stop_token stop = {});

// The PATH lookup of RunCommand: the path to run, or the "exec: ..." failure text.
struct LookPathResult {
  std::string Path;
  std::string Failure;
};
LookPathResult LookPath(const std::string& program);

}  // namespace chronoset::platform
