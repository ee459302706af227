// The child-process runner: starts a program found on PATH with posix_spawn (never through a
// shell), standard input from /dev/null, drains its standard output and standard error side by
// side, and waits for it. The runner keeps one descriptor of /dev/null open for the process's
// life (close-on-exec), which every child gets as its standard input.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/platform/error.h"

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
  // NAME=value entries added after the environment above, replacing any of the same name.
  std::vector<std::string> ExtraEnv = {};
  // Names left out of the environment above (ExtraEnv may still set them).
  std::vector<std::string> Unset = {};
  // RunCommand only: a descriptor of the caller's that the child reads as its standard input
  // (a file, read from where its offset stands). -1: the null device.
  int Stdin = -1;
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

// A child that lives while the caller talks to it: its standard input is written by the caller,
// its standard output read as it arrives, its standard error collected for the failure text. A
// child that writes output while the caller is still writing input cannot stall either side: what
// arrives meanwhile is kept. Dropping a CoProcess that was not finished kills and reaps the child.
class CoProcess {
 public:
  // Starts the command as RunCommand does, with the standard input a stream of the caller's.
  static Result<CoProcess> Start(const Command& command, std::stop_token stop = {});

  CoProcess(CoProcess&&) noexcept;
  CoProcess& operator=(CoProcess&&) noexcept;
  ~CoProcess();

  // Hands all of data to the child's standard input. A child that has gone makes it fail (never
  // a SIGPIPE); Finish then tells why.
  Status Write(std::string_view data);
  // The child sees the end of its input.
  void CloseInput();
  // Appends the child's output up to and including the next delim to out. False when the output
  // ended first; out then holds what came after the last delim.
  Result<bool> ReadUntil(char delim, std::string& out);
  // Appends the next n bytes of the child's output to out. False when the output ended first.
  Result<bool> ReadExactly(std::size_t n, std::string& out);
  // Appends all the rest of the child's output to out.
  Status ReadRest(std::string& out);
  // Closes the input, reads and drops what output is left, and waits for the child: the result
  // RunCommand would give, without the output.
  ProcessResult Finish();

 private:
  struct State;
  explicit CoProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The PATH lookup of RunCommand: the path to run, or the "exec: ..." failure text.
struct LookPathResult {
  std::string Path;
  std::string Failure;
};
LookPathResult LookPath(const std::string& program);

}  // namespace chronoset::platform
