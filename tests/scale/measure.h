// Runs of the chronoset binary with their wall time and peak memory, for the scale tests.
#pragma once

#include <string>
#include <vector>

namespace chronoset::e2e {

struct Measured {
  int Status = -1;  // exit status, or -1 when the program did not exit normally
  std::string Stdout;
  std::string Stderr;
  double Seconds = 0;
  // Peak resident set of the chronoset process alone, read as it exits; -1 where the system
  // does not let a process trace its child.
  long PeakKiB = -1;
  // The largest peak of chronoset and of every git process it waited for.
  long TreePeakKiB = 0;
};

// Runs chronoset in dir with exactly the environment given, standard input from /dev/null.
// The test program starts itself afresh to run it (MeasureMain): a child forked from the test
// process would count that process's memory as its own.
Measured RunMeasured(const std::vector<std::string>& args, const std::string& dir,
                     const std::vector<std::string>& env);

// The other side of RunMeasured: argv is the program name, "--measure", a result file and the
// arguments for chronoset. Returns the exit status to end with.
int MeasureMain(int argc, char** argv);

// "12.3 s, 45.6 MB peak (git included: 78.9 MB)" for the test log.
std::string Describe(const Measured& m);

}  // namespace chronoset::e2e
