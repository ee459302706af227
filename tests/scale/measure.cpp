#include "tests/scale/measure.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/harness.h"

extern char** environ;

namespace chronoset::e2e {
namespace {

// VmHWM of a live process, in KiB.
long peakOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:"))
      return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

Measured RunMeasured(const std::vector<std::string>& args, const std::string& dir,
                     const std::vector<std::string>& env) {
  TempDir tmp;
  const std::string resultPath = tmp / "result";
  std::vector<std::string> measureArgs{"--measure", resultPath};
  measureArgs.insert(measureArgs.end(), args.begin(), args.end());
  // LeakSanitizer cannot run in a traced process and fails the run instead; a build with
  // AddressSanitizer checks leaks in the end-to-end tests, which do not trace.
  std::vector<std::string> childEnv;
  std::string asanOptions = "ASAN_OPTIONS=";
  for (const std::string& entry : env) {
    if (entry.starts_with(asanOptions)) {
      asanOptions = entry + ":";
    } else {
      childEnv.push_back(entry);
    }
  }
  childEnv.push_back(asanOptions + "detect_leaks=0");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const RunResult r = RunProgram(self, measureArgs, dir, childEnv);

  Measured m;
  m.Stdout = r.Stdout;
  m.Stderr = r.Stderr;
  std::istringstream result(ReadWholeFile(resultPath));
  if (!(result >> m.Status >> m.Seconds >> m.PeakKiB >> m.TreePeakKiB))
    ADD_FAILURE() << "no measurement: " << r.Stderr;
  return m;
}

int MeasureMain(int argc, char** argv) {
  if (argc < 3)
    return 2;
  std::vector<char*> chronosetArgv{const_cast<char*>(CHRONOSET_BIN)};
  chronosetArgv.insert(chronosetArgv.end(), argv + 3, argv + argc);
  chronosetArgv.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Traced, so that the parent can read the peak just before the process ends; where that is
    // refused the program simply runs untraced.
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execve(chronosetArgv[0], chronosetArgv.data(), environ);
    ::_exit(127);
  }
  if (pid < 0)
    return 2;

  long peak = -1;
  bool first = true;
  int status = 0;
  rusage usage{};
  for (;;) {
    if (::wait4(pid, &status, 0, &usage) < 0)
      return 2;
    if (!WIFSTOPPED(status))
      break;
    int forward = 0;
    if (first) {
      // The stop after exec: from now on, stop once more when the process ends.
      ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      peak = peakOf(pid);
    } else {
      forward = WSTOPSIG(status);  // the SIGCHLD of each git child, and anything else
    }
    first = false;
    ::ptrace(PTRACE_CONT, pid, nullptr, forward);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ofstream result(argv[2]);
  result << exitStatus << " " << seconds << " " << peak << " " << usage.ru_maxrss << "\n";
  return exitStatus < 0 ? 128 : exitStatus;
}

std::string Describe(const Measured& m) {
  char text[160];
  const double tree = static_cast<double>(m.TreePeakKiB) / 1024.0;
  if (m.PeakKiB < 0) {
    std::snprintf(text, sizeof text, "%.2f s, peak unknown (git included: %.1f MB)", m.Seconds,
                  tree);
  } else {
    std::snprintf(text, sizeof text, "%.2f s, %.1f MB peak (git included: %.1f MB)", m.Seconds,
                  static_cast<double>(m.PeakKiB) / 1024.0, tree);
  }
  return text;
}

}  // namespace chronoset::e2e
