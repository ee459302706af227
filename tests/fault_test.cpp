// Failures from outside the program: the process killed in the middle of a rewrite, paths that
// name the wrong kind of file, and git commands failing at the steps before the rewrite.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "internal/platform/process.h"
#include "tests/harness.h"

namespace chronoset::e2e {
namespace {

// Loose objects in the repository: a refusal before the rewrite writes none.
std::string objectCount(const GitRepo& repo) {
  return repo.Git({"count-objects"});
}

// root, a side commit, a main commit and the merge of both, with an untracked file in the work
// tree; the file names Alicia as the author of root and main work.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.WriteFile("tracked.txt", "tracked\n");
    repo_.Git({"add", "tracked.txt"});
    repo_.Commit("root", "Alice", "alice@example.com", "2024-01-01T10:00:00+02:00");
    repo_.Git({"checkout", "-q", "-b", "side"});
    repo_.Commit("side", "Bob", "bob@example.com", "2024-01-02T10:00:00-03:30");
    repo_.Git({"checkout", "-q", "main"});
    repo_.Commit("main work", "Alice", "alice@example.com", "2024-01-03T10:00:00Z");
    repo_.Git({"merge", "-q", "--no-ff", "-m", "merge side", "side"},
              {{"GIT_AUTHOR_DATE", "2024-01-04T10:00:00Z"},
               {"GIT_COMMITTER_DATE", "2024-01-04T10:00:00Z"}});
    repo_.WriteFile("untracked.txt", "untracked\n");
    order_ = repo_.Git({"rev-list", "--reverse", "HEAD"});
    tip_ = repo_.Git({"rev-parse", "HEAD"});
    csv_ = repo_.Tmp("commits.csv");
    ASSERT_EQ(repo_.Chronoset({"export", "-o", csv_}).Status, 0);
    std::string text = ReadWholeFile(csv_);
    ASSERT_EQ(ReplaceAll(text, "\"Alice\",", "\"Alicia\","), 2u);
    WriteWholeFile(csv_, text);
  }

  // The n-th listed commit, counted from 0.
  std::string commit(std::size_t n) const { return order_.substr(n * 41, 40); }

  GitRepo repo_;
  FakeGit git_{repo_.Tmp("bin")};
  std::string order_, tip_, csv_;
};

TEST_F(FaultTest, KilledDuringTheRewriteLeavesTheBranchAndAnotherRunSucceeds) {
  const std::string before = RepoState(repo_);
  // The script's parent is the chronoset process that started it.
  const std::string kill = "kill -9 $PPID; exit 1";
  const std::string packs = repo_.Git({"count-objects", "-v"});
  const struct {
    std::string cmd;
    int at;
    std::string action;
  } cases[] = {
      {"cat-file", 6, FakeGit::AfterCommits(2, kill)},  // two commits packed, two to come
      {"index-pack", 1, kill},                          // the pack whole, not yet handed over
      {"update-ref", 1, kill},
  };
  for (const auto& c : cases) {
    const platform::ProcessResult r =
        platform::RunCommand({CHRONOSET_BIN,
                              {"apply", "-file", csv_},
                              repo_.Dir(),
                              repo_.Env(git_.Env(c.cmd, c.at, c.action))});
    EXPECT_EQ(r.Failure, "signal: killed") << c.cmd << "\n" << r.Stderr;
    EXPECT_EQ(r.Stderr, "") << c.cmd;
    EXPECT_EQ(repo_.Git({"rev-parse", "refs/heads/main"}), tip_) << c.cmd;
    EXPECT_EQ(RepoState(repo_), before) << c.cmd;
    EXPECT_FALSE(std::filesystem::exists(repo_.Dir() + "/.git/refs/heads/main.lock"));
    // The pack was a file without a name: nothing of it is left, in the repository or out.
    EXPECT_TRUE(MessageFiles(repo_.Home()).empty()) << c.cmd;
    for (const auto& entry : std::filesystem::directory_iterator(repo_.Home()))
      EXPECT_FALSE(entry.path().filename().string().starts_with("chronoset-")) << entry.path();
    if (c.cmd != "update-ref") {
      EXPECT_EQ(repo_.Git({"count-objects", "-v"}), packs) << c.cmd;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(repo_.Dir() + "/.git"))
      EXPECT_FALSE(entry.path().filename().string().starts_with("tmp_pack")) << entry.path();
  }

  // The objects written before the kill do not get in the way of a full run.
  const RunResult r = repo_.Chronoset({"apply", "-file", csv_});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_NE(repo_.Git({"rev-parse", "refs/heads/main"}), tip_);
  EXPECT_EQ(repo_.Git({"log", "--format=%an", "--reverse", "main"}),
            "Alicia\nBob\nAlicia\nTest Author");
  const RunResult fsck = RunProgram("git", {"fsck", "--strict"}, repo_.Dir(), repo_.Env());
  EXPECT_EQ(fsck.Status, 0) << fsck.Stderr;
}

// Steps before the rewrite whose git command fails: the message is git's, with the operation's
// context where it adds one, and nothing at all is written.
TEST_F(FaultTest, GitFailingBeforeTheRewriteWritesNothing) {
  const std::string before = RepoState(repo_);
  const std::string objects = objectCount(repo_);
  const struct {
    std::string cmd;
    int at;
    std::string action;
    std::string message;
    int runs;  // of that subcommand in all: the walk's four readers all start
  } cases[] = {
      {"diff", 1, FakeGit::kFail, "git diff: injected failure", 1},  // unstaged changes
      {"diff", 2, FakeGit::kFail, "git diff: injected failure", 2},  // staged changes
      // The walk of the first pass: its listing, and one of its readers failing at once and
      // after two commits. The four readers start side by side, so the fake counts them in no
      // set order; whichever counts last sees four.
      {"rev-list", 1, FakeGit::kFail, "git rev-list: injected failure", 1},
      {"cat-file", 4, FakeGit::kFail, "git cat-file: injected failure", 4},
      {"cat-file", 4, FakeGit::AfterCommits(2, FakeGit::kFail), "git cat-file: injected failure",
       4},
      {"rev-parse", 3, FakeGit::kFail, "git rev-parse: injected failure",
       3},  // the old tip, after the first pass
  };
  for (const auto& c : cases) {
    const RunResult r = repo_.Chronoset({"apply", "-file", csv_}, git_.Env(c.cmd, c.at, c.action));
    EXPECT_EQ(r.Status, 1) << c.cmd << c.at;
    EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME ERROR " + c.message + "\n") << c.cmd << c.at;
    // The command stopped at the failing run: nothing more of its kind ran.
    std::stringstream log(git_.Log());
    int runs = 0;
    for (std::string line; std::getline(log, line);)
      runs += line == c.cmd ? 1 : 0;
    EXPECT_EQ(runs, c.runs) << c.cmd << c.at;
    EXPECT_EQ(RepoState(repo_), before) << c.cmd << c.at;
    EXPECT_EQ(objectCount(repo_), objects) << c.cmd << c.at;
  }
}

TEST_F(FaultTest, PathsOfTheWrongKind) {
  const std::string before = RepoState(repo_);
  const std::string dir = repo_.Tmp("a directory");
  std::filesystem::create_directory(dir);
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"apply", "-file", dir}, "read CSV header: read " + dir + ": is a directory"},
      {{"apply", "-file", csv_, "-repo", csv_},
       "not a git repository: git rev-parse: chdir " + csv_ + ": not a directory"},
      {{"export", "-repo", csv_},
       "not a git repository: git rev-parse: chdir " + csv_ + ": not a directory"},
  };
  for (const auto& c : cases) {
    const RunResult r = repo_.Chronoset(c.args);
    EXPECT_EQ(r.Status, 1) << c.message;
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME ERROR " + c.message + "\n");
  }
  EXPECT_EQ(RepoState(repo_), before);
}

TEST_F(FaultTest, UnreadableFile) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root reads a file of mode 000";
  ASSERT_EQ(::chmod(csv_.c_str(), 0), 0);
  const RunResult r = repo_.Chronoset({"apply", "-file", csv_});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME ERROR open CSV " + csv_ + ": open " + csv_ + ": permission denied\n");
  EXPECT_EQ(repo_.Git({"rev-parse", "refs/heads/main"}), tip_);
}

}  // namespace
}  // namespace chronoset::e2e
