/*
 * Starts real child processes, mostly short sh scripts, and compares captured output, failure text
 * and timing with exact expectations. Commands either run to completion through RunCommand or stay
 * open for a dialogue through CoProcess, and LookPath is checked on its own and through
 * RunCommand. Small scope guards change the environment, the current directory and the temporary
 * files, then put them back, so a guard has to be alive while the call that depends on it runs.
 * That state belongs to the whole process, so these tests can't share it across threads. Failure
 * messages are matched as whole strings, which makes their wording part of the contract.
 */
#include "internal/platform/process.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/path.h"

namespace chronoset::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "chronoset-process-XXXXXX");
    // mkdtemp replaces the X's inside the buffer itself, so afterwards pattern holds the real
    // directory name. A constructor can't use ASSERT, which returns from the function, hence
    // EXPECT.
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr) << "mkdtemp failed";
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The error_code overload keeps a filesystem error from being thrown out of a destructor,
    // which would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets a variable for the length of a scope, or removes it when the value is nullopt, and restores
// the earlier state on destruction. Guards for the same name must nest, since each one restores
// what it found.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change, because setenv and unsetenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = ::getenv(name))
      old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // nullopt means the variable did not exist, which is different from existing with an empty
  // value; the destructor unsets it in the first case and sets it to "" in the second.
  std::optional<std::string> old_;
};

// Switches the current directory for a scope. The old directory is read in the initializer list,
// before chdir runs in the body, and it must still exist when the guard ends.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(Getwd().value()) {
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  ~ScopedCwd() { EXPECT_EQ(::chdir(old_.c_str()), 0) << old_; }

 private:
  std::string old_;
};

// The temporary stream is flushed and closed at the end of its statement, so the file is complete
// before chmod and is not still open for writing when a test executes it. chmod also makes the
// mode exact, whatever the umask. A failed ASSERT leaves only this helper; the calling test goes
// on.
void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The empty third field keeps the caller's directory and nullopt lets the child inherit the
// environment. sh is given without a slash, so it is looked up on PATH.
Command shell(const std::string& script) {
  return Command{"sh", {"-c", script}, "", std::nullopt};
}

// Returns only lines that end in a line feed, without it: "a\n\nb" gives "a" and "", and the
// unfinished "b" is dropped.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// Runs the command but stops it after a generous deadline, so that a hang fails the test instead
// of stalling the whole run.
ProcessResult runWithDeadline(const Command& command, std::chrono::seconds limit) {
  // Declared before the watchdog, so it is destroyed after it. On return the jthread destructor
  // first requests its own stop, which wakes the wait early, and then joins, so a quick command
  // doesn't sit out the limit.
  std::stop_source deadline;
  std::jthread watchdog([&deadline, limit](std::stop_token finished) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so only the stop request or the time limit ends the wait and
    // spurious wake-ups don't count. The check that follows tells the two apart.
    cv.wait_for(lock, finished, limit, [] { return false; });
    if (!finished.stop_requested())
      deadline.request_stop();
  });
  return RunCommand(command, deadline.get_token());
}

// An empty failure stands for success, and the loop derives the expected Ok() from it.
struct OutcomeCase {
  const char* name;
  Command command;
  std::string stdoutText;
  std::string stderrText;
  std::string failure;
};

TEST(ProcessRunCommandTest, Outcomes) {
  // In the last row the second "sh" becomes $0, so "$@" starts at "a b". printf repeats its format
  // for each argument, and the result [a b][*][$HOME][] shows that nothing was split, expanded or
  // dropped, not even the empty argument. The segmentation fault row sets the core size to 0 so
  // that no core file is written.
  const OutcomeCase cases[] = {
      {"streams kept apart", shell("printf 'out\\n'; printf 'err 1\\nerr 2' >&2; printf more"),
       "out\nmore", "err 1\nerr 2", ""},
      {"exit status", shell("echo partial; echo oops >&2; exit 3"), "partial\n", "oops\n",
       "exit status 3"},
      {"killed", shell("kill -9 $$"), "", "", "signal: killed"},
      {"terminated", shell("kill -TERM $$"), "", "", "signal: terminated"},
      {"segmentation fault", shell("ulimit -c 0; kill -SEGV $$"), "", "",
       "signal: segmentation fault"},
      {"stdin is the null device",
       shell("readlink /proc/self/fd/0; if read line; then echo data; else echo eof; fi"),
       "/dev/null\neof\n", "", ""},
      {"arguments reach the child verbatim",
       Command{
           "sh", {"-c", "printf '[%s]' \"$@\"", "sh", "a b", "*", "$HOME", ""}, "", std::nullopt},
       "[a b][*][$HOME][]", "", ""},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = RunCommand(c.command);
    EXPECT_EQ(r.Stdout, c.stdoutText);
    EXPECT_EQ(r.Stderr, c.stderrText);
    EXPECT_EQ(r.Failure, c.failure);
    // Text on standard error alone is not a failure: the first row writes there and still has to
    // be Ok.
    EXPECT_EQ(r.Ok(), c.failure.empty());
  }
}

TEST(ProcessRunCommandTest, DrainsLargeOutputOnBothStreamsAtOnce) {
  // 8 << 20 is 8388608, the count given to head in the script; change them together. One pipeline
  // runs in the background while the other runs in front, and wait keeps the shell alive until
  // both are through.
  constexpr std::size_t kSize = 8 << 20;
  // Standard error is filled from the start, so a runner that read standard output to its end
  // first would leave the child blocked on a full pipe.
  const ProcessResult r = runWithDeadline(
      shell("head -c 8388608 /dev/zero | tr '\\0' e >&2 & head -c 8388608 /dev/zero | tr '\\0' o; "
            "wait"),
      std::chrono::seconds(60));
  EXPECT_EQ(r.Failure, "");
  EXPECT_EQ(r.Stdout.size(), kSize);
  EXPECT_EQ(r.Stderr.size(), kSize);
  // The sizes alone would not notice bytes that landed in the wrong stream; the letters o and e
  // do.
  EXPECT_TRUE(std::all_of(r.Stdout.begin(), r.Stdout.end(), [](char ch) { return ch == 'o'; }));
  EXPECT_TRUE(std::all_of(r.Stderr.begin(), r.Stderr.end(), [](char ch) { return ch == 'e'; }));
}

TEST(ProcessRunCommandTest, StopKillsChild) {
  using Clock = std::chrono::steady_clock;
  {
    SCOPED_TRACE("stop requested mid-run");
    std::stop_source stop;
    std::jthread stopper([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop.request_stop();
    });
    const auto start = Clock::now();
    // exec turns the shell into sleep itself, so the kill hits the process that holds the pipes.
    // The ten-second bound is far below the 30 seconds the sleep would take.
    const ProcessResult r = RunCommand(shell("exec sleep 30"), stop.get_token());
    EXPECT_EQ(r.Failure, "signal: killed");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  }
  {
    SCOPED_TRACE("stop requested before the start");
    std::stop_source stop;
    // The token is already stopped when RunCommand gets it, and the result must read the same as
    // for a stop that arrives mid-run.
    stop.request_stop();
    const auto start = Clock::now();
    const ProcessResult r = RunCommand(shell("exec sleep 30"), stop.get_token());
    EXPECT_EQ(r.Failure, "signal: killed");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  }
  {
    SCOPED_TRACE("a grandchild keeps the pipes open");
    std::stop_source stop;
    std::jthread stopper([&stop] {
      // The half second gives the shell time to start the background sleep and print its pid
      // before the kill.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      stop.request_stop();
    });
    const auto start = Clock::now();
    const ProcessResult r =
        RunCommand(shell("sleep 20 & echo $!; exec sleep 30"), stop.get_token());
    EXPECT_EQ(r.Failure, "signal: killed");
    // The background sleep inherited both output pipes and holds them for 20 seconds, so a runner
    // that waited for end of file after the kill would miss this bound.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    // Output captured before the kill is still returned, which is how the pid gets here. atoi
    // gives 0 when there is none, and kill with 0 would signal this process's own group, hence the
    // check.
    const pid_t grandchild = static_cast<pid_t>(std::atoi(r.Stdout.c_str()));
    if (grandchild > 0)
      ::kill(grandchild, SIGKILL);
  }
}

TEST(CoProcessTest, TalksToTheChildWhileItRuns) {
  auto cat = CoProcess::Start(shell("cat"));
  ASSERT_TRUE(cat) << cat.error().Message();
  std::string line;
  // One line at a time: each answer is read before the next line is written.
  for (const std::string sent : {"one\n", "two\n"}) {
    ASSERT_TRUE(cat->Write(sent));
    // The read calls append to the string, so it has to be emptied before each new answer.
    line.clear();
    EXPECT_TRUE(cat->ReadUntil('\n', line).value());
    EXPECT_EQ(line, sent);
  }
  ASSERT_TRUE(cat->Write("abcdef"));
  // Gives cat its end of file. Without it the ReadUntil below would wait for a line feed that
  // never comes.
  cat->CloseInput();
  line.clear();
  EXPECT_TRUE(cat->ReadExactly(2, line).value());
  EXPECT_EQ(line, "ab");
  // line still holds "ab" and the read appends "cdef", so the caller gets the unfinished rest even
  // though the result is false.
  EXPECT_FALSE(cat->ReadUntil('\n', line).value());  // the end came first
  EXPECT_EQ(line, "abcdef");
  EXPECT_FALSE(cat->ReadExactly(1, line).value());
  const ProcessResult end = cat->Finish();
  EXPECT_EQ(end.Failure, "");
  // Finish doesn't repeat output that the read calls have already taken.
  EXPECT_EQ(end.Stdout, "");
}

// A child that answers while its input is still being written: what it says meanwhile is kept,
// so neither side waits for the other forever.
TEST(CoProcessTest, LargeInputAndOutputAtOnce) {
  // Far more than a pipe holds by default, so cat blocks on its own output long before Write is
  // through unless that output is taken in meanwhile.
  const std::string input(8 << 20, 'x');
  auto cat = CoProcess::Start(shell("cat; echo done >&2"));
  ASSERT_TRUE(cat);
  ASSERT_TRUE(cat->Write(input));
  cat->CloseInput();
  std::string out;
  ASSERT_TRUE(cat->ReadRest(out));
  EXPECT_EQ(out.size(), input.size());
  const ProcessResult end = cat->Finish();
  EXPECT_EQ(end.Failure, "");
  EXPECT_EQ(end.Stderr, "done\n");
}

TEST(CoProcessTest, AChildThatEndsEarly) {
  // Writing to a child that has gone fails (no SIGPIPE ends this process); Finish tells why.
  auto gone = CoProcess::Start(shell("echo 'fatal: no' >&2; exit 3"));
  ASSERT_TRUE(gone);
  // One mebibyte doesn't fit in a default pipe, so the write can't complete before the child
  // exits. A short text could sit in the pipe and appear to succeed.
  const Status written = gone->Write(std::string(1 << 20, 'x'));
  EXPECT_EQ(written.error().Message(), "write to child: broken pipe");
  const ProcessResult end = gone->Finish();
  EXPECT_EQ(end.Failure, "exit status 3");
  EXPECT_EQ(end.Stderr, "fatal: no\n");

  auto killed = CoProcess::Start(shell("kill -KILL $$"));
  ASSERT_TRUE(killed);
  std::string out;
  // A killed child looks like a plain end of output here: the result holds false and is not an
  // error. Only Finish gives the signal.
  EXPECT_FALSE(killed->ReadUntil('\n', out).value());
  EXPECT_EQ(killed->Finish().Failure, "signal: killed");

  // A program that can't be found is reported by Start itself, so there is no child to finish.
  EXPECT_EQ(CoProcess::Start({"no-such-program-here", {}, "", std::nullopt}).error().Message(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
}

TEST(CoProcessTest, DroppedUnfinishedKillsTheChild) {
  const auto start = std::chrono::steady_clock::now();
  {
    auto sleeper = CoProcess::Start(shell("exec sleep 30"));
    ASSERT_TRUE(sleeper);
  }
  // The inner block ends without Finish, so the destructor has run by now. Had it waited for the
  // child to end by itself, this would take 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ProcessRunCommandTest, InheritedEnvironmentGetsPwdOfDir) {
  TempDir tmp;
  // Deliberately wrong for the child's directory, so a PWD passed through unchanged can be told
  // from one that was set for it.
  const ScopedEnv pwd("PWD", "/somewhere/else");
  const ScopedEnv kept("CHRONOSET_PROCESS_TEST", "kept value");

  const ProcessResult inDir = RunCommand(Command{"env", {}, tmp.path(), std::nullopt});
  ASSERT_EQ(inDir.Failure, "");
  const std::vector<std::string> env = lines(inDir.Stdout);
  // Counted because an entry appended next to the inherited one would satisfy the Contains check
  // below while leaving two.
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.starts_with("PWD="); }),
            1);
  EXPECT_THAT(env, ::testing::Contains("PWD=" + tmp.path()));
  EXPECT_THAT(env, ::testing::Contains("CHRONOSET_PROCESS_TEST=kept value"));

  // The child really runs there.
  const ProcessResult where = RunCommand(Command{"pwd", {"-P"}, tmp.path(), std::nullopt});
  // pwd -P prints the path with symbolic links resolved, hence canonical on this side; PWD above
  // is the path exactly as it was given.
  EXPECT_EQ(where.Stdout, std::filesystem::canonical(tmp.path()).string() + "\n");

  // Without a directory in the command, the inherited PWD stays as it is.
  const ProcessResult noDir = RunCommand(Command{"env", {}, "", std::nullopt});
  ASSERT_EQ(noDir.Failure, "");
  EXPECT_THAT(lines(noDir.Stdout), ::testing::Contains("PWD=/somewhere/else"));

  // Entries added to the inherited environment replace those of the same name.
  Command extra{"env", {}, tmp.path(), std::nullopt};
  extra.ExtraEnv = {"CHRONOSET_PROCESS_TEST=replaced", "CHRONOSET_PROCESS_EXTRA=added"};
  const std::vector<std::string> withExtra = lines(RunCommand(extra).Stdout);
  EXPECT_THAT(withExtra, ::testing::Contains("CHRONOSET_PROCESS_TEST=replaced"));
  EXPECT_THAT(withExtra, ::testing::Not(::testing::Contains("CHRONOSET_PROCESS_TEST=kept value")));
  EXPECT_THAT(withExtra, ::testing::Contains("CHRONOSET_PROCESS_EXTRA=added"));
  EXPECT_THAT(withExtra, ::testing::Contains("PWD=" + tmp.path()));

  // Names left out of the inherited environment, which ExtraEnv may still set.
  Command unset{"env", {}, tmp.path(), std::nullopt};
  unset.Unset = {"CHRONOSET_PROCESS_TEST", "CHRONOSET_PROCESS_EXTRA"};
  unset.ExtraEnv = {"CHRONOSET_PROCESS_EXTRA=added"};
  const std::vector<std::string> withUnset = lines(RunCommand(unset).Stdout);
  EXPECT_THAT(
      withUnset,
      ::testing::Not(::testing::Contains(::testing::StartsWith("CHRONOSET_PROCESS_TEST="))));
  EXPECT_THAT(withUnset, ::testing::Contains("CHRONOSET_PROCESS_EXTRA=added"));
  EXPECT_THAT(withUnset, ::testing::Contains("PWD=" + tmp.path()));
}

TEST(ProcessRunCommandTest, ExplicitEnvironmentKeepsLastOfRepeatedNames) {
  TempDir tmp;
  // No PWD is added to an explicit environment, even with a working directory.
  const ProcessResult r = RunCommand(
      Command{"env", {}, tmp.path(), std::vector<std::string>{"A=1", "B=2", "A=3", "C=", "B=4=x"}});
  EXPECT_EQ(r.Failure, "");
  // Names end at the first '=', so "B=4=x" is B with the value "4=x" and replaces B=2, and C=
  // stays with its empty value. The output runs A, B, C, although the surviving entries stand in
  // the order A, C, B in the input.
  EXPECT_EQ(r.Stdout, "A=3\nB=4=x\nC=\n");

  Command unset{"env", {}, tmp.path(), std::vector<std::string>{"A=1", "AB=2", "A=3", "C="}};
  // Names are matched whole: A removes both A=1 and A=3 but leaves AB=2.
  unset.Unset = {"A", "C"};
  EXPECT_EQ(RunCommand(unset).Stdout, "AB=2\n");
}

TEST(ProcessRunCommandTest, NulRefusedBeforeStart) {
  TempDir tmp;
  // Either script would create this file if its child ever ran, so its absence at the end shows
  // that both commands were refused beforehand.
  const std::string marker = tmp.path() + "/started";
  Command withEnv = shell("touch '" + marker + "'");
  // The explicit length is needed, as a string built from the bare literal would stop at the NUL
  // and lose the "y".
  withEnv.Env = std::vector<std::string>{"A=1", std::string("B=x\0y", 5)};
  EXPECT_EQ(RunCommand(withEnv).Failure, "exec: environment variable contains NUL");

  Command withArg = shell("touch '" + marker + "'");
  withArg.Args.push_back(std::string("x\0y", 3));
  EXPECT_EQ(RunCommand(withArg).Failure, "exec: \"sh\": argument contains NUL");

  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessRunCommandTest, StartFailures) {
  TempDir tmp;
  const std::string& t = tmp.path();
  writeFile(t + "/plain", "#!/bin/sh\necho hi\n", 0644);
  writeFile(t + "/noshebang", "echo hi\n", 0755);
  ::mkdir((t + "/empty").c_str(), 0755);
  // With only an empty directory on PATH, git can't be found even where it is installed. The other
  // rows use absolute paths and don't depend on it.
  const ScopedEnv path("PATH", t + "/empty");

  // The start of each message names the step that failed: "chdir" for the working directory,
  // "exec:" for the PATH lookup, "fork/exec" when the program file itself can't be run.
  struct Case {
    const char* name;
    Command command;
    std::string failure;
  } cases[] = {
      {"missing directory", Command{"/bin/sh", {"-c", "true"}, t + "/missing", std::nullopt},
       "chdir " + t + "/missing: no such file or directory"},
      {"directory is a file", Command{"/bin/sh", {"-c", "true"}, t + "/plain", std::nullopt},
       "chdir " + t + "/plain: not a directory"},
      {"not on PATH", Command{"git", {"--version"}, "", std::nullopt},
       "exec: \"git\": executable file not found in $PATH"},
      {"no execute permission", Command{t + "/plain", {}, "", std::nullopt},
       "fork/exec " + t + "/plain: permission denied"},
      // Without a #! line the kernel refuses the file; no shell is tried instead.
      {"not an executable format", Command{t + "/noshebang", {}, "", std::nullopt},
       "fork/exec " + t + "/noshebang: exec format error"},
      {"missing program path", Command{t + "/nothing", {}, "", std::nullopt},
       "fork/exec " + t + "/nothing: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = RunCommand(c.command);
    EXPECT_EQ(r.Failure, c.failure);
    // The reason belongs in Failure alone; a child that could not start must leave nothing in the
    // captured streams.
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr, "");
  }
}

TEST(ProcessRunCommandTest, UnsearchableDirectoryReportedAsChdir) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root may enter any directory";
  TempDir tmp;
  const std::string locked = tmp.path() + "/locked";
  // Mode 0600 lacks the search bit, so the directory exists but can't be entered. The "chdir"
  // prefix expected below keeps this apart from a program that may not be executed.
  ASSERT_EQ(::mkdir(locked.c_str(), 0600), 0);
  const ProcessResult r = RunCommand(Command{"/bin/sh", {"-c", "true"}, locked, std::nullopt});
  EXPECT_EQ(r.Failure, "chdir " + locked + ": permission denied");
  ::chmod(locked.c_str(), 0700);
}

// A directory tree for PATH lookups: abs/ and rel/ hold a runnable chronoset-fake, noexec/ one
// without execute permission, dironly/ a directory of that name, empty/ nothing. The tests run
// with abs/ as the current directory.
class ProcessLookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdir creates one level at a time, so dironly has to come before dironly/chronoset-fake.
    for (const char* dir : {"abs", "rel", "noexec", "dironly", "dironly/chronoset-fake", "empty"}) {
      ASSERT_EQ(::mkdir((t() + "/" + dir).c_str(), 0755), 0) << dir;
    }
    writeFile(t() + "/abs/chronoset-fake", "#!/bin/sh\necho fake \"$@\"\n", 0755);
    writeFile(t() + "/rel/chronoset-fake", "#!/bin/sh\necho rel\n", 0755);
    writeFile(t() + "/noexec/chronoset-fake", "#!/bin/sh\necho noexec\n", 0644);
    cwd_.emplace(t() + "/abs");
  }
  // Leaves the tree before tmp_ deletes it, so the process isn't left in a removed directory.
  void TearDown() override { cwd_.reset(); }

  const std::string& t() const { return tmp_.path(); }

 private:
  TempDir tmp_;
  // Optional because abs/ doesn't exist until SetUp has created it. Declared after tmp_, it would
  // also be destroyed first.
  std::optional<ScopedCwd> cwd_;
};

TEST_F(ProcessLookPathTest, SearchOrderAndRefusals) {
  const std::string found = t() + "/abs/chronoset-fake";
  const std::string notFound = "exec: \"chronoset-fake\": executable file not found in $PATH";
  const std::string relative =
      "exec: \"chronoset-fake\": cannot run executable found relative to current directory";
  // The first usable match decides. A directory or a file without execute permission is passed
  // over, so dironly:noexec:abs reaches abs/. An empty element means the current directory, which
  // is abs/ here, so ":" before abs/ is refused although the later entry would do, while "abs:."
  // succeeds before "." is reached. A PATH that is empty as a whole counts as unset, not as the
  // current directory.
  struct Case {
    std::optional<std::string> path;
    std::string wantPath;
    std::string wantFailure;
  } cases[] = {
      {t() + "/abs", found, ""},
      {t() + "/abs/", found, ""},
      {t() + "/dironly:" + t() + "/noexec:" + t() + "/abs", found, ""},
      {t() + "/abs:.", found, ""},
      {t() + "/empty:" + t() + "/noexec", "", notFound},
      {".", "", relative},
      {":" + t() + "/abs", "", relative},
      {t() + "/empty:", "", relative},
      {t() + "/empty::" + t() + "/abs", "", relative},
      {"../rel", "", relative},
      {"", "", notFound},
      {std::nullopt, "", notFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.value_or("(unset)"));
    const ScopedEnv path("PATH", c.path);
    const LookPathResult r = LookPath("chronoset-fake");
    EXPECT_EQ(r.Path, c.wantPath);
    EXPECT_EQ(r.Failure, c.wantFailure);
  }
}

TEST_F(ProcessLookPathTest, SlashMeansNoLookup) {
  // rel/ holds a script of the same name that prints "rel", so "fake x" proves that the file in
  // the current directory ran.
  const ScopedEnv path("PATH", t() + "/rel");
  EXPECT_EQ(LookPath("./chronoset-fake").Path, "./chronoset-fake");
  const ProcessResult r = RunCommand(Command{"./chronoset-fake", {"x"}, "", std::nullopt});
  EXPECT_EQ(r.Failure, "");
  EXPECT_EQ(r.Stdout, "fake x\n");
}

TEST_F(ProcessLookPathTest, GivenPathIsRunWithoutLookup) {
  // A lookup would fail here; the fifth field of the command names the file instead.
  const ScopedEnv path("PATH", t() + "/empty");
  const ProcessResult r =
      RunCommand(Command{"chronoset-fake", {"a"}, "", std::nullopt, t() + "/abs/chronoset-fake"});
  EXPECT_EQ(r.Failure, "");
  EXPECT_EQ(r.Stdout, "fake a\n");
  // The program's name, not the file, is the child's argv[0].
  const ProcessResult named = RunCommand(Command{"given-name",
                                                 {"-c", "head -c 10 /proc/$$/cmdline"},
                                                 "",
                                                 std::vector<std::string>{"PATH=/usr/bin:/bin"},
                                                 "/bin/sh"});
  EXPECT_EQ(named.Failure, "");
  // /proc/PID/cmdline starts with argv[0], and "given-name" is exactly the 10 bytes head reads.
  // The explicit PATH is there so that the shell finds head.
  EXPECT_EQ(named.Stdout, "given-name");
}

TEST_F(ProcessLookPathTest, RunCommandUsesLookup) {
  {
    const ScopedEnv path("PATH", t() + "/empty:" + t() + "/abs");
    const ProcessResult r = RunCommand(Command{"chronoset-fake", {"a", "b"}, "", std::nullopt});
    EXPECT_EQ(r.Failure, "");
    EXPECT_EQ(r.Stdout, "fake a b\n");
  }
  // Both values lead to the current directory, the second through its empty first element.
  for (const char* pathValue : {".", ":/nonexistent"}) {
    SCOPED_TRACE(pathValue);
    const ScopedEnv path("PATH", pathValue);
    const ProcessResult r = RunCommand(Command{"chronoset-fake", {}, "", std::nullopt});
    EXPECT_EQ(
        r.Failure,
        "exec: \"chronoset-fake\": cannot run executable found relative to current directory");
    // The refusal must come before the start: the file is there and would print "fake" if it ran.
    EXPECT_THAT(r.Stdout, Not(HasSubstr("fake")));
  }
}

// The kernel refuses one string of 32 pages or more; the failure names the string at fault.
TEST(ProcessTooLong, NamesTheValueOverTheLimit) {
  // With pages of 4096 bytes this is 131072, which both strings below exceed.
  const std::string limit = std::to_string(::sysconf(_SC_PAGESIZE) * 32);
  Command command{"/bin/true", {}, "", std::vector<std::string>{"BIG=" + std::string(200000, 'x')}};
  // 200005 is 4 bytes for "BIG=", 200000 for the value and 1 for the terminating NUL.
  EXPECT_EQ(RunCommand(command).Failure,
            "exec: environment variable BIG is 200005 bytes, over the limit of " + limit);
  // Cleared so that only the argument is too long. Arguments are counted from 1 without the
  // program name, so "a" is 1 and the long one is 2, with 150000 bytes plus the NUL.
  command.Env = std::vector<std::string>{};
  command.Args = {"a", std::string(150000, 'y')};
  EXPECT_EQ(RunCommand(command).Failure,
            "exec: argument 2 is 150001 bytes, over the limit of " + limit);
}

}  // namespace
}  // namespace chronoset::platform
