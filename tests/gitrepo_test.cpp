// The repository handle against real repositories: Open, run, the commit queries, the streams
// that read and write commits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "internal/gitrepo/commit_writer.h"
#include "internal/gitrepo/log.h"
#include "internal/gitrepo/object_format.h"
#include "internal/gitrepo/objects.h"
#include "internal/gitrepo/repo.h"
#include "internal/platform/unicode.h"
#include "tests/harness.h"

namespace chronoset::e2e {
namespace {

// Names the k-th commit handed to a writer in its errors.
std::string label(std::size_t k) {
  // Numbering starts at zero, so a failure on the first commit of a session is reported against
  // "c0", the name the tests of refusals and failures look for.
  return "c" + std::to_string(k);
}

using gitrepo::Open;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Sets an environment variable of this process for one scope.
class ScopedEnv {
 public:
  // Keeps the bare pointer to the name and reads it again in the destructor, so the name must
  // outlive the object. String literals do.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name))
      old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An unset variable and an empty one are different things to git and to a PATH search, so a
    // variable that was absent before is removed again, not set to an empty string.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not a copy: see the constructor for how long the name has to live.
  const char* name_;
  std::optional<std::string> old_;
};

// Changes the working directory of the whole process for one scope, to test how relative paths are
// resolved. The old directory must still exist at the end, since going back to it happens in a
// destructor, where an exception would end the process.
class ScopedCwd {
 public:
  // The old directory is recorded in the initializer list, before the body moves away from it. In
  // the other order the destructor would go back to the new directory.
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// The queries run git with this process's environment: keep the user's configuration out.
class GitrepoTest : public ::testing::Test {
 protected:
  // Fixture setup relies on the order of the members: repo_ is declared first, so repo_.Home()
  // exists when TMPDIR is pointed at it. Temporary files then land in the test's own home, where
  // some tests look for leftovers at the end.
  explicit GitrepoTest(ObjectFormat format = ObjectFormat::Sha1)
      : repo_(format),
        noSystem_("GIT_CONFIG_NOSYSTEM", "1"),
        noGlobal_("GIT_CONFIG_GLOBAL", "/dev/null"),
        tmpdir_("TMPDIR", repo_.Home()) {}

  // The git that this handle uses is looked up here, on PATH as it stands at the call. Tests that
  // need a real handle but a fake git afterwards call this first and change PATH second.
  gitrepo::Repo open() const { return Open(repo_.Dir()).value(); }

  // Must stay the first member: tmpdir_ is initialized from it, and since members are destroyed in
  // reverse order, the environment is restored before the repository goes.
  GitRepo repo_;
  ScopedEnv noSystem_;
  ScopedEnv noGlobal_;
  ScopedEnv tmpdir_;
  // A default-constructed token has no stop state, so it never asks for a stop and the calls here
  // run to their own end.
  std::stop_token stop_;
};

TEST_F(GitrepoTest, OpenKeepsTheDirectoryAsNamed) {
  repo_.Commit("first");
  std::filesystem::create_directories(repo_.Dir() + "/sub/deeper");
  // The trailing slash goes, but the subdirectory stays: Dir is the directory that was named, not
  // the top of the work tree around it.
  EXPECT_EQ(Open(repo_.Dir() + "/sub/").value().Dir, repo_.Dir() + "/sub");
  {
    ScopedCwd cwd(repo_.Dir() + "/sub");
    // Both "." and the empty string mean the current directory, and both come back as an absolute
    // path.
    EXPECT_EQ(Open(".").value().Dir, repo_.Dir() + "/sub");
    EXPECT_EQ(Open("").value().Dir, repo_.Dir() + "/sub");
  }
  {
    ScopedCwd cwd(repo_.Home());
    // Starting from the home directory, "a/.." cancels out, the doubled slash becomes one and "."
    // vanishes, which leaves repo/sub/deeper.
    EXPECT_EQ(Open("a/../repo//sub/./deeper").value().Dir, repo_.Dir() + "/sub/deeper");
  }
}

// One git process tells Open that this is a repository, whether it is bare and its object
// format.
TEST_F(GitrepoTest, OpenLearnsTheObjectFormat) {
  // Both repositories, and the mirror below, are built before PATH is changed, so the git commands
  // that make them do not end up in the log that is compared at the end.
  const GitRepo sha256(ObjectFormat::Sha256);
  repo_.Commit("first");
  repo_.Git({"clone", "-q", "--mirror", repo_.Dir(), repo_.Tmp("mirror.git")});
  TempDir bin;
  ScopedEnv path("PATH", bin.Path() + ":/usr/bin:/bin");
  // The fake git appends its arguments to a log, one line for each start, and the real answers
  // still come through, as the expectations on hash size and bareness show.
  FakeGit(bin.Path(), "echo \"$*\" >> " + bin / "log" + "\n");
  const gitrepo::Repo sha1 = Open(repo_.Dir()).value();
  // HashSize counts hexadecimal digits, not bytes: 40 for SHA-1 and 64 for SHA-256.
  EXPECT_EQ(sha1.HashSize, 40u);
  EXPECT_FALSE(sha1.Bare);
  EXPECT_EQ(Open(sha256.Dir()).value().HashSize, 64u);
  const gitrepo::Repo mirror = Open(repo_.Tmp("mirror.git")).value();
  EXPECT_TRUE(mirror.Bare);
  // A bare repository has no work tree, so the answer is empty. The log below proves that no
  // process was started to find that out.
  EXPECT_EQ(mirror.DirtyPaths(stop_).value(), std::vector<std::string>{});
  std::string run;
  // The expected log line is built through pinnedArgs, the same helper that adds the fixed
  // options, so the test pins the query and the number of processes but does not repeat those
  // options here. Joining with one space matches what "$*" prints in the shell.
  for (const std::string& arg :
       gitrepo::detail::pinnedArgs({"rev-parse", "--is-bare-repository", "--git-path", "objects",
                                    "--show-object-format"})) {
    run += (run.empty() ? "" : " ") + arg;
  }
  // No diff in the bare repository, which has nothing to compare.
  EXPECT_EQ(ReadWholeFile(bin / "log"), run + "\n" + run + "\n" + run + "\n");

  // With false as the last argument the script answers by itself and real git is not run. Its
  // three lines answer the three questions of the query in order: bare or not, the objects path,
  // the format.
  FakeGit(bin.Path(), "echo false; echo .git; echo sha512\n", false);
  EXPECT_EQ(Open(repo_.Dir()).error().Message(),
            "git rev-parse: unsupported object format \"sha512\"");
}

TEST_F(GitrepoTest, OpenFailures) {
  const std::string missing = repo_.Home() + "/missing";
  // The directory does not exist, so the failure comes from changing into it before git can run,
  // and the message carries the system's reason instead of git's words.
  EXPECT_EQ(Open(missing).error().Message(), "not a git repository: git rev-parse: chdir " +
                                                 missing + ": no such file or directory");

  TempDir outside;
  // Stops git's upward search at /tmp, so that a repository somewhere above the temporary
  // directory cannot be found and turn the expected failure into a success.
  ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", "/tmp");
  EXPECT_EQ(Open(outside.Path()).error().Message(),
            "not a git repository: git rev-parse: fatal: not a git repository (or any of the "
            "parent directories): .git");

  // The directory is empty, so with PATH naming nothing else there is no git to be found. The
  // repository itself is fine, which leaves the lookup as the sole cause of the error.
  ScopedEnv path("PATH", outside.Path());
  EXPECT_EQ(Open(repo_.Dir()).error().Message(),
            "not a git repository: git rev-parse: exec: \"git\": executable file not found in "
            "$PATH");
}

TEST_F(GitrepoTest, RunReportsTrimmedStderrOrTheRunnersDescription) {
  // Opened with the real git while PATH is still untouched. The change of PATH below makes the
  // handle look git up again and find the fake.
  const gitrepo::Repo repo = open();
  TempDir bin;
  ScopedEnv path("PATH", bin.Path() + ":/usr/bin:/bin");

  // White space is trimmed at both ends of the error text while the line break inside it stays.
  // Where git printed something, the exit status 3 is not mentioned.
  FakeGit(bin.Path(), "printf '\\n  first line\\nsecond line \\n\\n' >&2; exit 3\n", false);
  EXPECT_EQ(repo.run(stop_, {"rev-parse", "HEAD"}).error().Message(),
            "git rev-parse: first line\nsecond line");

  // Nothing on standard error, so the description of how the process ended takes its place.
  FakeGit(bin.Path(), "exit 128\n", false);
  EXPECT_EQ(repo.run(stop_, {"rev-parse", "HEAD"}).error().Message(),
            "git rev-parse: exit status 128");

  // Here $$ is the script's own process, so the fake git dies from a signal and has no exit status
  // to report.
  FakeGit(bin.Path(), "kill -TERM $$\n", false);
  EXPECT_EQ(repo.run(stop_, {"rev-parse", "HEAD"}).error().Message(),
            "git rev-parse: signal: terminated");

  // A run that exits with 0 succeeds whatever it wrote to standard error, and its standard output
  // comes back untrimmed, trailing spaces included.
  FakeGit(bin.Path(), "echo 'warning: something odd' >&2; printf 'out\\n  '\n", false);
  EXPECT_EQ(repo.run(stop_, {"rev-parse", "HEAD"}).value(), "out\n  ");
}

// git is looked up when the repository is opened; a git that appears on PATH later is not
// seen until PATH itself changes.
TEST_F(GitrepoTest, GitFoundAtOpenServesWhilePathIsUnchanged) {
  // Still empty when the repository is opened, so the lookup passes over it and settles on the git
  // further along PATH.
  TempDir bin;
  ScopedEnv path("PATH", bin.Path() + ":/usr/bin:/bin");
  const gitrepo::Repo repo = open();
  FakeGit(bin.Path(), "echo fake\n", false);
  // The fake now stands first on PATH, yet the real git answers "true": the lookup is not repeated
  // while the value of PATH is the same.
  EXPECT_EQ(repo.run(stop_, {"rev-parse", "--is-inside-work-tree"}).value(), "true\n");

  // A different value of PATH forces a new lookup, which now meets the fake first. The inner
  // ScopedEnv is destroyed before the outer one, so the two changes unwind in the right order.
  ScopedEnv changed("PATH", bin.Path() + ":/bin");
  EXPECT_EQ(repo.run(stop_, {"rev-parse", "--is-inside-work-tree"}).value(), "fake\n");
}

TEST_F(GitrepoTest, RunRefusesGitFoundInARelativePathEntry) {
  const gitrepo::Repo repo = open();
  TempDir bin;
  FakeGit(bin.Path(), "echo fake\n", false);
  // Makes the directory with the fake git the current one, so that a relative entry of PATH would
  // really find something to run.
  ScopedCwd cwd(bin.Path());
  // An empty entry, as before the colon in ":/usr/bin", means the current directory just as "."
  // does.
  for (const char* path : {".:/usr/bin", ":/usr/bin", "/usr/bin/..:/nonexistent"}) {
    ScopedEnv env("PATH", path);
    const auto out = repo.run(stop_, {"rev-parse", "HEAD"});
    if (std::string(path).starts_with("/usr/bin/..")) {
      // An absolute entry with ".." is not relative; there is no git in /usr.
      EXPECT_EQ(out.error().Message(),
                "git rev-parse: exec: \"git\": executable file not found in $PATH");
    } else {
      // The search does not move on to /usr/bin after the relative hit. Finding git relative to
      // the current directory is an error of its own, so a repository's content cannot decide
      // which program runs.
      EXPECT_EQ(out.error().Message(),
                "git rev-parse: exec: \"git\": cannot run executable found relative to current "
                "directory")
          << path;
    }
  }
}

// Every commit ReadCommits hands over, with its index.
std::vector<std::pair<std::size_t, gitrepo::CommitInfo>> readAll(
    const gitrepo::Repo& repo, const std::vector<std::string>& hashes, platform::Status* status) {
  // Collects what the visitor is given until the reading ends. On failure the commits seen so far
  // are still returned, so the caller has to look at status, which must not be null.
  std::vector<std::pair<std::size_t, gitrepo::CommitInfo>> seen;
  *status = gitrepo::ReadCommits(repo, {}, hashes, [&](std::size_t i, gitrepo::CommitInfo& info) {
    // The visitor gets a reference it may move from, so the commit is taken over without a copy.
    seen.emplace_back(i, std::move(info));
    // A default Status means success and lets the reading go on; an error would end it, as
    // ReadCommitsFailures shows.
    return platform::Status();
  });
  return seen;
}

TEST_F(GitrepoTest, ReadCommitsReadsEveryFieldInTheOrderAsked) {
  // The dates carry different offsets on purpose. 14:30 at +05:30 is 09:00 UTC, which is
  // 1709629200, and the reading must keep both that instant and the offset "+0530".
  const std::string root = repo_.Commit("root\n\nbody line\n", "Ann", "ann@example.com",
                                        "2024-03-05T14:30:00+05:30", "2024-03-06T00:00:00Z");
  const std::string side =
      repo_.Commit("side", "Bob", "bob@example.com", "2023-11-30T23:15:00-03:30");
  // The branch starts at root and not at side, so history forks and the merge below has two real
  // parents.
  repo_.Git({"checkout", "-q", "-b", "other", root});
  const std::string other = repo_.Commit("other");
  repo_.Git({"checkout", "-q", "main"});
  // The merge is made on main, which stands at side, so side is the first parent and other the
  // second. The order of Parents is checked below and matters to whoever rewrites the commit.
  repo_.Git({"merge", "-q", "--no-ff", "-m", "merge", "other"});
  const std::string merge = repo_.Git({"rev-parse", "HEAD"});
  const gitrepo::Repo repo = open();

  platform::Status status;
  // Any order, as given: the callers pass git's own listing, or parents first.
  const auto seen = readAll(repo, {merge, root, other, side}, &status);
  ASSERT_TRUE(status) << status.error().Message();
  ASSERT_EQ(seen.size(), 4u);
  // The index is the position in the request, not in history, which lets a caller match answers to
  // the hashes it passed.
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i].first, i);
  EXPECT_EQ(seen[0].second.Hash, merge);
  EXPECT_THAT(seen[0].second.Parents, ElementsAre(side, other));
  const gitrepo::CommitInfo& first = seen[1].second;
  EXPECT_EQ(first.Hash, root);
  EXPECT_EQ(first.AuthorDate, "1709629200 +0530");
  EXPECT_EQ(first.CommitterDate, "1709683200 +0000");
  EXPECT_EQ(first.AuthorName, "Ann");
  EXPECT_EQ(first.AuthorEmail, "ann@example.com");
  EXPECT_EQ(first.CommitterName, "Test Committer");
  EXPECT_EQ(first.CommitterEmail, "committer@example.com");
  EXPECT_THAT(first.Parents, IsEmpty());
  EXPECT_EQ(first.Tree, repo_.Git({"rev-parse", root + "^{tree}"}));
  // The message keeps its blank line and its final line feed, neither of which could be restored
  // later if the reading trimmed them.
  EXPECT_EQ(first.Message, "root\n\nbody line\n");
  EXPECT_EQ(seen[2].second.Hash, other);
  EXPECT_EQ(seen[3].second.Hash, side);

  EXPECT_EQ(repo.HeadHash(stop_).value(), merge);
}

// The walk of ReadHistory is rev-list's, newest first, a parent listed before its child where
// clocks disagree.
TEST_F(GitrepoTest, ReadHistoryListsAsRevListDoes) {
  // No commit has been made yet, so HEAD names a branch that does not exist. This is an error from
  // git rev-list, not an empty history.
  const gitrepo::Repo unborn = open();
  platform::Status status = gitrepo::ReadHistory(
      unborn, stop_, [](std::size_t, gitrepo::CommitInfo&) { return platform::Status(); });
  EXPECT_TRUE(status.error().Message().starts_with("git rev-list: fatal: "))
      << status.error().Message();

  // One RawCommit is changed step by step, so what is not set again carries over: tip, for
  // example, has the same 2022 committer date as merge.
  RawCommit c;
  c.committerDate = "2020-01-01T00:00:00Z";
  const std::string root = MakeCommit(repo_, c);
  c.parents = {root};
  c.committerDate = "2021-01-01T00:00:00Z";
  const std::string main = MakeCommit(repo_, c);
  // The walk takes the newest waiting commit first. After merge, main (2021) and side (2019) wait;
  // main goes first and adds root (2020), which is newer than side. The order is tip, merge, main,
  // root, side, with root ahead of its own child.
  c.committerDate = "2019-01-01T00:00:00Z";  // behind its parent's clock
  const std::string side = MakeCommit(repo_, c);
  c.parents = {main, side};
  c.committerDate = "2022-01-01T00:00:00Z";
  const std::string merge = MakeCommit(repo_, c);
  c.parents = {merge, merge};  // a parent named twice
  const std::string tip = MakeCommit(repo_, c);
  repo_.Git({"update-ref", "refs/heads/main", tip});

  std::string listed;
  status = gitrepo::ReadHistory(open(), stop_, [&](std::size_t i, gitrepo::CommitInfo& info) {
    // Each entry is 40 hexadecimal digits and a line feed, 41 bytes, so the length divided by 41
    // is the number of commits listed so far: 0 on the first visit, 1 on the second.
    EXPECT_EQ(i, listed.size() / 41);
    listed += info.Hash + "\n";
    // The repeated parent is kept in the commit's own list, although the walk visits merge once.
    if (info.Hash == tip) {
      EXPECT_THAT(info.Parents, ElementsAre(merge, merge));
    }
    return platform::Status();
  });
  ASSERT_TRUE(status) << status.error().Message();
  // The line feed is added because the helper returns git's output without its last one, while the
  // visitor ends each hash with one.
  EXPECT_EQ(listed, repo_.Git({"rev-list", "HEAD"}) + "\n");
  // Guards the setup: if the dates no longer put root ahead of side, the comparison above would
  // still pass but would not cover the odd case.
  EXPECT_LT(listed.find(root), listed.find(side));

  // Where git printed something that is no commit's hash, git is named, not a commit.
  const gitrepo::Repo repo = open();
  TempDir bin;
  ScopedEnv path("PATH", bin.Path() + ":/usr/bin:/bin");
  // In the first case lines follow the "a", and the message quotes just the first line, so a flood
  // of output does not end up in the error.
  const struct {
    std::string output;
    std::string message;
  } garbage[] = {
      {"a\\n2\\n3\\n", "git rev-list: unexpected output \"a\""},
      {"warning: odd\\n", "git rev-list: unexpected output \"warning: odd\""},
  };
  for (const auto& g : garbage) {
    FakeGit(bin.Path(), "printf '" + g.output + "'\n", false);
    status = gitrepo::ReadHistory(
        repo, stop_, [](std::size_t, gitrepo::CommitInfo&) { return platform::Status(); });
    EXPECT_EQ(status.error().Message(), g.message);
  }
}

TEST_F(GitrepoTest, ReadCommitsFailures) {
  const std::string root = repo_.Commit("root");
  const gitrepo::Repo repo = open();
  // Well formed but naming no object, so git itself has to reject it.
  const std::string bogus(40, 'f');
  platform::Status status;
  readAll(repo, {root, bogus}, &status);
  // The reading blames the commit it was waiting for, which is root, since git gave up before
  // printing anything. The name that is really bad appears in git's own words after it.
  EXPECT_EQ(status.error().Message(),
            "show commit " + root + ": git log: fatal: bad object " + bogus);

  // The visitor's error ends the reading; git is not waited for.
  std::size_t visits = 0;
  // Two commits are asked for and the visitor fails on the first, so a count of 1 shows that the
  // second was not handed over. The visitor's message comes back unchanged, with no "show commit"
  // in front.
  const platform::Status stopped =
      gitrepo::ReadCommits(repo, stop_, {root, root}, [&](std::size_t, gitrepo::CommitInfo&) {
        ++visits;
        return platform::Status(platform::Fail(platform::Error("enough")));
      });
  EXPECT_EQ(stopped.error().Message(), "enough");
  EXPECT_EQ(visits, 1u);

  TempDir bin;
  ScopedEnv path("PATH", bin.Path() + ":/usr/bin:/bin");
  // The scripts drain standard input before they answer, so each outcome depends on the answer
  // alone and not on whether the hashes could still be written. The first record has eight line
  // feeds where thirteen are needed; the second has thirteen but names another commit.
  const struct {
    std::string script;
    std::string message;
  } cases[] = {
      // Fewer than thirteen line feeds in a record.
      {"cat >/dev/null; printf 'abc\\n2\\n3\\n4\\n5\\n6\\n7\\n8\\n9\\0'\n",
       "show commit abc: unexpected output"},
      // Another commit than the one asked for.
      {"cat >/dev/null; printf 'xyz\\n2\\n3\\n4\\n5\\n6\\n7\\n\\n t \\n\\n\\n\\nm\\n\\0'\n",
       "show commit abc: unexpected output"},
      // A record cut short by the end of the output.
      {"cat >/dev/null; printf 'abc\\n2\\n3'\n", "show commit abc: unexpected output"},
      // git dies before answering.
      {"cat >/dev/null; echo 'fatal: out of memory' >&2; kill -KILL $$\n",
       "show commit abc: git log: fatal: out of memory"},
      {"cat >/dev/null; kill -KILL $$\n", "show commit abc: git log: signal: killed"},
      {"cat >/dev/null\n", "show commit abc: git log: no output for this commit"},
  };
  for (const auto& c : cases) {
    FakeGit(bin.Path(), c.script, false);
    // No object is called "abc". That does not matter here, because the fake git prints the same
    // bytes whatever it is asked.
    readAll(repo, {"abc"}, &status);
    EXPECT_EQ(status.error().Message(), c.message) << c.script;
  }
  // The good counterpart of the broken records: exactly thirteen line feeds and the commit asked
  // for. Spaces around the hash and the tree are trimmed, so " abc " still matches "abc", and
  // nothing stands between the last line feed and the NUL, so the message is empty.
  FakeGit(bin.Path(),
          "cat >/dev/null; printf ' abc \\n2\\n3\\n4\\n5\\n6\\n7\\n\\n t \\n\\n\\n\\nm\\n\\0'\n",
          false);
  const auto seen = readAll(repo, {"abc"}, &status);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(seen.at(0).second.Tree, "t");
  EXPECT_EQ(seen.at(0).second.Message, "");
}

TEST_F(GitrepoTest, ReadCommitsKeepsIdentityBytesAsPrinted) {
  // A commit object written by hand holds what git's own tools would clean up.
  const std::string hash =
      WriteCommitObject(repo_, std::string("tree ") + kEmptyTree +
                                   "\nauthor Ren\xe9 < odd@example.com > 3600 +0100\n"
                                   "committer  C  <c@example.com> 0 +0000\n\nodd\n");
  platform::Status status;
  const auto seen = readAll(open(), {hash}, &status);
  ASSERT_EQ(seen.size(), 1u);
  // In the committer line one space separates the keyword from the name, so of the two spaces
  // before "C" one belongs to the name, while those before "<" are dropped. Spaces inside the
  // angle brackets stay, and the byte that is not UTF-8 is passed on as it is.
  const gitrepo::CommitInfo& info = seen[0].second;
  EXPECT_EQ(info.AuthorName, "Ren\xe9");
  EXPECT_EQ(info.AuthorEmail, " odd@example.com ");
  EXPECT_EQ(info.CommitterName, " C");
  EXPECT_EQ(info.AuthorDate, "3600 +0100");
  EXPECT_EQ(info.Message, "odd\n");
}

// Every date a commit object can hold, read through git log and written as the file writes it:
// exactly where RFC 3339 can, else a stand-in; git's placeholder text never comes through.
TEST_F(GitrepoTest, DatesGitHoldsAreWrittenExactlyOrAsAStandIn) {
  const struct {
    std::string line;  // the author line after "author "
    // Not always the text of the line: -0000 comes back as +0000, leading zeros go, and it is
    // empty where git shows no date.
    std::string raw;   // what the reading keeps of it
    // For 253402300000 +0100 the local time would be 00:46:40 on the first day of the year 10000,
    // which four digits cannot hold, so the UTC time, still in 9999, is written with exact false.
    std::string written;
    bool exact;
  } cases[] = {
      {"A <a@example.com> 1700000000 +0530", "1700000000 +0530", "2023-11-15T03:43:20+05:30", true},
      {"A <a@example.com> 1700000000 -0000", "1700000000 +0000", "2023-11-14T22:13:20Z", true},
      {"A <a@example.com> 0 -0100", "0 -0100", "1969-12-31T23:00:00-01:00", true},
      {"A <a@example.com> 1700000000 +5300", "1700000000 +5300", "2023-11-14T22:13:20Z", false},
      {"A <a@example.com> 1700000000 +0060", "1700000000 +0060", "2023-11-14T22:13:20Z", false},
      {"A <a@example.com> 1700000000 -2400", "1700000000 -2400", "2023-11-14T22:13:20Z", false},
      {"A <a@example.com> 01700000000 +12345", "1700000000 +12345", "2023-11-14T22:13:20Z", false},
      // The last second of 9999 in UTC, and in its own offset one past it.
      {"A <a@example.com> 253402300799 +0000", "253402300799 +0000", "9999-12-31T23:59:59Z", true},
      {"A <a@example.com> 253402300000 +0100", "253402300000 +0100", "9999-12-31T23:46:40Z", false},
      // Past what the file writes, past what git's time holds (git reads 0), before 1970, a
      // line git cannot split: git shows 1970 where it shows a date at all.
      {"A <a@example.com> 253402300800 +0000", "253402300800 +0000", "1970-01-01T00:00:00Z", false},
      {"A <a@example.com> 9223372036854775808 +0000", "", "1970-01-01T00:00:00Z", false},
      {"A <a@example.com> -100 +0000", "", "1970-01-01T00:00:00Z", false},
      {"A a@example.com 1700000000 +0100", "", "1970-01-01T00:00:00Z", false},
      {"A <a@example.com>", "", "1970-01-01T00:00:00Z", false},
  };
  std::vector<std::string> hashes;
  for (const auto& c : cases) {
    // The commits have no parents and differ in the author line alone, so a difference in the
    // result can come from nothing else.
    hashes.push_back(WriteCommitObject(repo_, std::string("tree ") + kEmptyTree + "\nauthor " +
                                                  c.line +
                                                  "\ncommitter C <c@example.com> 0 +0000\n\nm\n"));
  }
  platform::Status status;
  const auto seen = readAll(open(), hashes, &status);
  ASSERT_TRUE(status) << status.error().Message();
  // Must hold before the loop, which pairs the commits with the cases by position.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.line);
    EXPECT_EQ(seen[i].second.AuthorDate, c.raw);
    const auto dates = gitrepo::ParseCommitDates(seen[i].second);
    ASSERT_TRUE(dates) << dates.error().Message();
    EXPECT_EQ(platform::FormatRFC3339(dates->Author.Date), c.written);
    EXPECT_EQ(dates->Author.Exact, c.exact);
    EXPECT_TRUE(platform::ParseRFC3339(c.written));
  }
  EXPECT_EQ(gitrepo::WritableDateOf("1700000000 0100").error().Message(),
            "unexpected date \"1700000000 0100\"");
}

TEST_F(GitrepoTest, CurrentBranch) {
  repo_.Commit("first");
  const gitrepo::Repo repo = open();
  EXPECT_EQ(repo.CurrentBranch(stop_).value(), "main");

  repo_.Git({"tag", "main"});  // --abbrev-ref would now say "heads/main"
  EXPECT_EQ(repo.CurrentBranch(stop_).value(), "main");

  repo_.Git({"checkout", "-q", "-b", "feature/x"});
  EXPECT_EQ(repo.CurrentBranch(stop_).value(), "feature/x");

  // A detached HEAD gives an error and not an empty name, so a caller cannot carry on with a
  // branch called "".
  repo_.Git({"checkout", "-q", "--detach"});
  EXPECT_EQ(repo.CurrentBranch(stop_).error().Message(),
            "detached HEAD: cannot determine current branch");
}

TEST_F(GitrepoTest, DirtyPathsListsUnstagedThenStagedOnce) {
  repo_.WriteFile("a.txt", "a\n");
  repo_.WriteFile("b.txt", "b\n");
  repo_.WriteFile("c.txt", "c\n");
  repo_.Git({"add", "."});
  repo_.Commit("first");
  const gitrepo::Repo repo = open();
  // Git does not track this file, so it does not count as dirty.
  repo_.WriteFile("untracked.txt", "u\n");
  EXPECT_THAT(repo.DirtyPaths(stop_).value(), IsEmpty());

  // Three states are set up: c.txt is staged, a.txt is changed but not staged, and b.txt is both.
  // The unstaged list gives a.txt and b.txt, the staged one b.txt and c.txt; b.txt is listed once,
  // at its first place.
  repo_.WriteFile("c.txt", "staged\n");
  repo_.Git({"add", "c.txt"});
  repo_.WriteFile("b.txt", "staged\n");
  repo_.Git({"add", "b.txt"});
  repo_.WriteFile("b.txt", "and unstaged\n");
  repo_.WriteFile("a.txt", "unstaged\n");
  EXPECT_THAT(repo.DirtyPaths(stop_).value(), ElementsAre("a.txt", "b.txt", "c.txt"));
}

// What git commit-tree itself writes for these inputs: the commit's hash, or git's refusal.
std::string commitTree(const GitRepo& repo, const std::string& tree,
                       const std::vector<std::string>& parents, const gitrepo::CommitMeta& meta,
                       const std::string& encoding = "") {
  // The message goes through a file, so bytes that are not UTF-8, an empty message and a missing
  // final line feed reach git as they are.
  TempDir tmp;
  WriteWholeFile(tmp / "msg", meta.Message);
  std::vector<std::string> args;
  // The -c option belongs to git itself and has to stand before the subcommand.
  if (!encoding.empty())
    args = {"-c", "i18n.commitEncoding=" + encoding};
  // Keeps signing out whatever the configuration says; a signature would change the hash.
  args.insert(args.end(), {"commit-tree", "--no-gpg-sign", tree});
  for (const std::string& parent : parents)
    args.insert(args.end(), {"-p", parent});
  args.insert(args.end(), {"-F", tmp / "msg"});
  // The "@" makes git read the date as seconds since 1970. Without it git does not take small
  // numbers such as 0 or 99999999 for a timestamp. CommitMeta holds the date without the "@",
  // which is added here.
  const RunResult r = RunProgram("git", args, repo.Dir(),
                                 repo.Env({{"GIT_AUTHOR_NAME", meta.AuthorName},
                                           {"GIT_AUTHOR_EMAIL", meta.AuthorEmail},
                                           {"GIT_AUTHOR_DATE", "@" + meta.AuthorDate},
                                           {"GIT_COMMITTER_NAME", meta.CommitterName},
                                           {"GIT_COMMITTER_EMAIL", meta.CommitterEmail},
                                           {"GIT_COMMITTER_DATE", "@" + meta.CommitterDate}}));
  // A refusal is returned as text with its own prefix, which cannot be mistaken for a hash, so a
  // test can compare or match either outcome.
  return r.Status == 0 ? std::string(platform::TrimSpace(r.Stdout)) : "refused: " + r.Stderr;
}

// The commit writer in a SHA-1 and in a SHA-256 repository.
class CommitWriterTest : public GitrepoTest, public ::testing::WithParamInterface<ObjectFormat> {
 protected:
  // GetParam is static in googletest, so it can be called here although the parameter base class
  // is constructed after GitrepoTest.
  CommitWriterTest() : GitrepoTest(GetParam()) {}
};

// The walk reads commit objects itself and must hand over exactly what git log prints of each:
// every field of a chain of odd commits against git log's own reading (ReadCommits). Those only
// git can read as it prints them (fast false) make the walk go through git log from there on.
TEST_P(CommitWriterTest, WalkReadsWhatGitLogPrints) {
  // The tree is made by git in this repository, because a name written out as a constant would
  // have the right length for just one of the two object formats.
  const std::string tree = repo_.Git({"mktree"});
  const std::string author = "author A U Thor <a@example.com> 1700000000 +0000\n";
  const std::string committer = "committer C O Mitter <c@example.com> 1700000100 -0130\n";
  // Varies the author line and leaves a valid committer line and message around it, so a
  // difference points at the author.
  const auto withAuthor = [&](const std::string& ident) {
    return "author " + ident + "\n" + committer + "\nm\n";
  };
  const auto withMessage = [&](const std::string& message) {
    return author + committer + "\n" + message;
  };
  // Holds bytes that are not valid UTF-8 in both name and email; the cases below add the encoding
  // line that tells how to read them.
  const std::string latin1 = "author Ren\xe9 <r\xe9@x.org> 1 +0000\n" + committer;
  // Strings with a NUL byte are built with an explicit length. From a plain literal they would end
  // at the NUL, and the case would test nothing.
  const struct {
    std::string name;
    std::string rest;  // the object after its tree and parent lines
    // Whether LoggedCommit has to answer by itself. False means it must return nothing, which
    // sends the walk to git log.
    bool fast;
  } cases[] = {
      {"plain", withMessage("subject\n\nbody\n"), true},
      {"-0000", withAuthor("A <a@x.org> 1700000000 -0000"), true},
      {"no date", withAuthor("A <a@x.org>"), true},
      {"no offset", withAuthor("A <a@x.org> 1700000000"), true},
      {"past 64 bits", withAuthor("A <a@x.org> 99999999999999999999 +0000"), true},
      {"past time_t", withAuthor("A <a@x.org> 9223372036854775808 +0000"), true},
      {"last time_t", withAuthor("A <a@x.org> 9223372036854775807 +0000"), true},
      {"leading zeros", withAuthor("A <a@x.org> 0001700000000 +0100"), true},
      {"spaces and more", withAuthor("A <a@x.org>   1700000000 \t +0100 junk"), true},
      {"five-digit offset", withAuthor("A <a@x.org> 1700000000 +12345"), true},
      {"huge offset", withAuthor("A <a@x.org> 1700000000 +99999999999999"), true},
      {"INT_MIN offset", withAuthor("A <a@x.org> 1700000000 -2147483648"), true},
      {"INT_MAX offset", withAuthor("A <a@x.org> 1700000000 +2147483647"), true},
      {"below INT_MAX offset", withAuthor("A <a@x.org> 1700000000 +2147483646"), true},
      {"west below INT_MIN", withAuthor("A <a@x.org> 1700000000 -2147483647"), true},
      {"short offset", withAuthor("A <a@x.org> 1700000000 -5"), true},
      {"sign alone", withAuthor("A <a@x.org> 1700000000 +"), true},
      {"> in the email", withAuthor("A <a@x.org> b> 1700000000 +0000"), true},
      {"no spaces", withAuthor("A<a@x.org>1700000000+0100"), true},
      {"vertical tab and form feed", withAuthor("A\v <a@x.org>\v1700000000 +0100\f"), true},
      {"tab before <", withAuthor("A \t <a@x.org> 1 +0000"), true},
      {"no name", withAuthor("<a@x.org> 1 +0000"), true},
      {"no <", withAuthor("A a@x.org 1 +0000"), true},
      {"no >", withAuthor("A <a@x.org 1 +0000"), true},
      {"no author", committer + "\nm\n", true},
      {"no committer date", author + "committer C <c@x.org>\n\nm\n", true},
      {"two author lines", author + "author B <b@x.org> 2 +0200\n" + committer + "\nm\n", true},
      {"signed",
       author + committer +
           "gpgsig -----BEGIN PGP SIGNATURE-----\n author X <x@x.org> 5 +0500\n "
           "-----END PGP SIGNATURE-----\n\nm\n",
       true},
      {"no message part", author + committer, true},
      {"empty message", withMessage(""), true},
      {"blank message", withMessage("   \n\t\n"), true},
      {"NUL first", withMessage(std::string("\0abc\n", 5)), true},
      {"NUL inside", withMessage(std::string("abc\0def\n", 8)), true},
      {"blank lines first", withMessage("\n\nfoo\n"), true},
      {"space first", withMessage(" x"), true},
      {"vertical tab", withMessage("\v"), true},
      {"form feed", withMessage("\f\n"), true},
      {"carriage return", withMessage("x\r\n"), true},
      {"UTF-8", author + committer + "encoding UTF-8\n\ncaf\xc3\xa9\n", true},
      {"utf8", author + committer + "encoding utf8\n\ncaf\xc3\xa9\n", true},
      {"ISO-8859-1", latin1 + "encoding ISO-8859-1\n\ncaf\xe9\n", true},
      {"iso8859-1", latin1 + "encoding iso8859-1\n\ncaf\xe9\n", true},
      {"latin1", latin1 + "encoding latin1\n\ncaf\xe9\n", true},
      {"LATIN1", latin1 + "encoding LATIN1\n\ncaf\xe9\n", true},
      {"Latin-1 and a NUL", latin1 + "encoding ISO-8859-1\n\n" + std::string("caf\xe9\0\xe9\n", 7),
       true},
      {"Latin-1, blank", latin1 + "encoding ISO-8859-1\n\n" + std::string(" \0\xe9\n", 4), true},
      {"two encodings", latin1 + "encoding ISO-8859-1\nencoding UTF-8\n\ncaf\xe9\n", true},
      {"EUC-JP", latin1 + "encoding EUC-JP\n\n\xa4\xa2\n", false},
      {"CP1252", latin1 + "encoding CP1252\n\ncaf\xe9 \x80\n", false},
      {"empty encoding", author + committer + "encoding \n\nm\n", false},
      {"a NUL byte in the header", author + committer + std::string("x a\0b\n\nm\n", 9), false},
      {"after the slow one", withMessage("back\n"), true},
  };
  const gitrepo::Repo repo = open();
  std::vector<std::string> chain;
  std::vector<std::string> objects;
  for (const auto& c : cases) {
    // The object is put together by hand, since git's own commands would tidy up the malformed
    // lines. The first commit has no parent and the others name the one before, so a single ref
    // reaches the whole chain.
    std::string object = "tree " + tree + "\n";
    if (!chain.empty())
      object += "parent " + chain.back() + "\n";
    object += c.rest;
    const std::string path = repo_.Tmp("object");
    WriteWholeFile(path, object);
    // With --literally git stores the object without checking its format, which many of these
    // would fail.
    chain.push_back(repo_.Git({"hash-object", "-t", "commit", "-w", "--literally", path}));
    objects.push_back(object);
  }
  repo_.Git({"update-ref", "refs/heads/main", chain.back()});
  platform::Status status;
  // The reference for both halves of the test: git log's own reading of the chain, oldest first,
  // at the same positions as cases.
  const auto printed = readAll(repo, chain, &status);
  ASSERT_TRUE(status) << status.error().Message();
  const auto expectSame = [](const gitrepo::CommitInfo& got, const gitrepo::CommitInfo& log,
                             const std::string& name) {
    EXPECT_EQ(got.Hash, log.Hash) << name;
    EXPECT_EQ(got.Tree, log.Tree) << name;
    EXPECT_EQ(got.Parents, log.Parents) << name;
    EXPECT_EQ(got.AuthorName, log.AuthorName) << name;
    EXPECT_EQ(got.AuthorEmail, log.AuthorEmail) << name;
    EXPECT_EQ(got.AuthorDate, log.AuthorDate) << name;
    EXPECT_EQ(got.CommitterName, log.CommitterName) << name;
    EXPECT_EQ(got.CommitterEmail, log.CommitterEmail) << name;
    EXPECT_EQ(got.CommitterDate, log.CommitterDate) << name;
    EXPECT_EQ(got.Encoding, log.Encoding) << name;
    EXPECT_EQ(got.Message, log.Message) << name;
    EXPECT_EQ(got.NoMessage, log.NoMessage) << name;
  };
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const gitrepo::CommitInfo& log = printed.at(i).second;
    // The parents are passed in and not taken from the object.
    const std::optional<gitrepo::CommitInfo> read =
        gitrepo::LoggedCommit(chain[i], log.Parents, objects[i], repo.HashSize);
    // Checked in both directions: an answer where none is expected is as wrong as a missing one,
    // because it could differ from what git log prints.
    ASSERT_EQ(read.has_value(), cases[i].fast) << cases[i].name;
    if (read)
      expectSame(*read, log, cases[i].name);
  }
  // The walk itself, newest first, through the slow ones and past them.
  std::size_t walked = 0;
  // The tip is the commit after the slow ones, so the walk starts with its own reading, meets the
  // slow commits and carries on through git log to the first commit. A fault in the change between
  // the two shows up as a wrong index or field.
  status = gitrepo::ReadHistory(repo, stop_, [&](std::size_t i, gitrepo::CommitInfo& info) {
    // The walk is newest first and the chain oldest first, so the positions mirror each other:
    // visit 0 is the last case and the final visit is case 0.
    const std::size_t at = chain.size() - 1 - i;
    expectSame(info, printed.at(at).second, cases[at].name);
    ++walked;
    return platform::Status();
  });
  ASSERT_TRUE(status) << status.error().Message();
  // The checks in the visitor prove nothing if it is not called, so the number of visits is
  // checked as well.
  EXPECT_EQ(walked, chain.size());
}

// A commit read from its own object gives exactly what git log prints of it, or nothing where
// git would print something else, which is then read through git log.
TEST_P(CommitWriterTest, CommitFromObjectReadsWhatGitLogPrints) {
  const std::string tree = repo_.Git({"mktree"});
  const std::string parent = repo_.Commit("parent");
  // The parent is a real commit. The case named "root" leaves this prefix out and writes its tree
  // line alone.
  const std::string head = "tree " + tree + "\nparent " + parent + "\n";
  const std::string author = "author A U Thor <a@example.com> 1700000000 +0000\n";
  const std::string committer = "committer C O Mitter <c@example.com> 1700000100 -0130\n";
  const struct {
    std::string name;
    std::string object;
    // Whether CommitFromObject has to read the object itself. It gives up on more than the walk's
    // reader does: an author line without ">" is fast there but yields nothing here.
    bool plain;
  } cases[] = {
      {"plain", head + author + committer + "\nsubject\n\nbody\n", true},
      {"no message part", head + author + committer, true},
      {"empty message", head + author + committer + "\n", true},
      {"no final line feed", head + author + committer + "\nsubject", true},
      {"root", "tree " + tree + "\n" + author + committer + "\nm\n", true},
      {"white space before <",
       head + "author A \t <a@x.org> 1700000000 +0000\n" + committer + "\nm\n", true},
      {"no name", head + "author <a@x.org> 1700000000 +0000\n" + committer + "\nm\n", true},
      {"< in the email", head + "author A <a<b@x.org> 1 +0000\n" + committer + "\nm\n", true},
      {"no date", head + "author A <a@x.org>\n" + committer + "\nm\n", true},
      {"two author lines",
       head + author + "author B <b@x.org> 1700000000 +0000\n" + committer + "\nm\n", true},
      {"signed",
       head + author + committer +
           "gpgsig -----BEGIN PGP SIGNATURE-----\n \n abc\n "
           "-----END PGP SIGNATURE-----\n\nm\n",
       true},
      {"labelled UTF-8", head + author + committer + "encoding UTF-8\n\ncaf\xc3\xa9\n", true},
      {"Latin-1", head + author + committer + "encoding ISO-8859-1\n\ncaf\xe9\n", true},
      {"EUC-JP", head + author + committer + "encoding EUC-JP\n\n\xa4\xa2\n", false},
      // git re-encodes by the first encoding line.
      {"Latin-1, then UTF-8",
       head + author + committer + "encoding ISO-8859-1\nencoding UTF-8\n\ncaf\xe9\n", true},
      {"UTF-8, then Latin-1",
       head + author + committer + "encoding UTF-8\nencoding ISO-8859-1\n\ncaf\xc3\xa9\n", true},
      {"no >", head + "author A <a@x.org 1700000000 +0000\n" + committer + "\nm\n", false},
      {"no committer", head + author + "\nm\n", false},
      {"a NUL byte in the header", head + author + committer + std::string("x a\0b\n\nm\n", 9),
       false},
      // git log stops at the NUL; the message is the object's, all of it.
      {"a NUL byte", head + author + committer + std::string("\nm\0n\n", 5), true},
  };
  const gitrepo::Repo repo = open();
  for (const auto& c : cases) {
    const std::string path = repo_.Tmp("object");
    WriteWholeFile(path, c.object);
    const std::string hash = repo_.Git({"hash-object", "-t", "commit", "-w", "--literally", path});
    const std::optional<gitrepo::CommitInfo> raw = gitrepo::CommitFromObject(hash, c.object);
    ASSERT_EQ(raw.has_value(), c.plain) << c.name;
    // Nothing more to compare: the caller would read such a commit through git log.
    if (!raw)
      continue;
    platform::Status status;
    const auto printed = readAll(repo, {hash}, &status);
    ASSERT_TRUE(status) << c.name << ": " << status.error().Message();
    const gitrepo::CommitInfo& log = printed.at(0).second;
    EXPECT_EQ(raw->Tree, log.Tree) << c.name;
    EXPECT_EQ(raw->Parents, log.Parents) << c.name;
    EXPECT_EQ(raw->AuthorName, log.AuthorName) << c.name;
    EXPECT_EQ(raw->AuthorEmail, log.AuthorEmail) << c.name;
    EXPECT_EQ(raw->CommitterName, log.CommitterName) << c.name;
    EXPECT_EQ(raw->CommitterEmail, log.CommitterEmail) << c.name;
    // The one case in which the two readings differ. The bytes after the blank line are "m", NUL,
    // "n" and a line feed, four in all; git log would end at the NUL, and a rewrite based on that
    // would lose the rest.
    EXPECT_EQ(raw->Message, c.name == "a NUL byte" ? std::string("m\0n\n", 4) : log.Message)
        << c.name;
    EXPECT_EQ(raw->NoMessage, log.NoMessage) << c.name;
    // The header alone is passed, so text in the message that looks like a signature could not
    // make a commit count as signed.
    EXPECT_EQ(gitrepo::IsSignedCommit(gitrepo::ObjectHeader(c.object)), c.name == "signed")
        << c.name;
  }
}

// The writer against real git commit-tree on awkward inputs: every object must be the same,
// byte for byte, so every hash is.
TEST_P(CommitWriterTest, WritesWhatCommitTreeWrites) {
  const std::string a = repo_.Commit("a");
  const std::string b = repo_.Commit("b");
  const std::string c = repo_.Commit("c");
  const std::string tree = repo_.Git({"rev-parse", "HEAD^{tree}"});
  const gitrepo::Repo repo = open();
  const gitrepo::CommitMeta plain{"subject\n\nbody\n", "Ann",   "ann@example.com",
                                  "1709629200 +0530",  "Carol", "carol@example.com",
                                  "1701398700 -0330"};
  // Starts from a copy of the plain commit and changes what the case is about, so a mismatch
  // points straight at the changed field.
  const auto with = [&](auto change) {
    gitrepo::CommitMeta meta = plain;
    change(meta);
    return meta;
  };
  const struct {
    std::string name;
    std::vector<std::string> parents;
    gitrepo::CommitMeta meta;
  } cases[] = {
      {"root", {}, plain},
      {"one parent", {a}, plain},
      {"octopus", {a, b, c}, plain},
      {"a parent named twice", {a, b, a, b}, plain},
      {"no final line feed", {a}, with([](auto& m) { m.Message = "no final line feed"; })},
      {"empty message", {a}, with([](auto& m) { m.Message = ""; })},
      {"only a line feed", {a}, with([](auto& m) { m.Message = "\n"; })},
      {"Latin-1 message", {a}, with([](auto& m) { m.Message = "caf\xe9 cr\xe8me\n"; })},
      {"invalid UTF-8 message", {a}, with([](auto& m) {
         m.Message = "\xc3\x28 \xed\xa0\x80 \xef\xbf\xbe \xf0\x9f\xbf\xbe \xf8\n";
       })},
      {"Latin-1 name", {a}, with([](auto& m) { m.AuthorName = "Ren\xe9"; })},
      {"invalid UTF-8 email", {a}, with([](auto& m) { m.AuthorEmail = "r\xc0\xafn@example.com"; })},
      {"crud around names", {a}, with([](auto& m) {
         m.AuthorName = " .Smith, Jr.<x> ";
         m.CommitterEmail = "<c@example.com>;";
       })},
      {"empty email", {a}, with([](auto& m) { m.AuthorEmail = ""; })},
      {"1970", {}, with([](auto& m) { m.AuthorDate = "0 +0000"; })},
      {"1970 west of Greenwich", {}, with([](auto& m) { m.CommitterDate = "3600 -0100"; })},
      {"1973", {}, with([](auto& m) { m.AuthorDate = "99999999 +1345"; })},
  };
  // One writer serves both loops below, so state that leaked from one commit to the next would
  // show as a wrong hash.
  auto writer = gitrepo::CommitWriter::Start(stop_, repo, label);
  ASSERT_TRUE(writer) << writer.error().Message();
  for (const auto& w : cases) {
    const auto written = writer->Write(tree, w.parents, w.meta);
    ASSERT_TRUE(written) << w.name << ": " << written.error().Message();
    // Equal hashes mean equal bytes, since the hash covers the whole object. How a repeated parent
    // or characters around a name are treated is therefore settled by commit-tree and not by this
    // test.
    EXPECT_EQ(*written, commitTree(repo_, tree, w.parents, w.meta)) << w.name;
  }
  // A chain written in one session: each parent is the commit written just before.
  std::vector<std::pair<std::string, std::string>> chain;  // hash, parent
  // The chain starts at a commit that git already has; after that each parent is a commit that has
  // just been named.
  std::string parent = a;
  for (const auto& w : cases) {
    const auto written = writer->Write(tree, {parent}, w.meta);
    ASSERT_TRUE(written) << w.name << ": " << written.error().Message();
    chain.emplace_back(*written, parent);
    parent = *written;
  }
  EXPECT_TRUE(writer->Close());
  // This comparison has to wait until after Close. commit-tree insists that a parent exists, and
  // the commits of the chain are not in the repository before that.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    EXPECT_EQ(chain[i].first, commitTree(repo_, tree, {chain[i].second}, cases[i].meta))
        << cases[i].name << " in a chain";
  }

  // With i18n.commitEncoding set, commit-tree labels the message and leaves its bytes alone.
  for (const auto& w : cases) {
    const std::string theirs = commitTree(repo_, tree, w.parents, w.meta, "ISO-8859-1");
    // The objects themselves are compared here. The expected bytes come straight from Stdout,
    // because the Git helper drops the last line feed, which belongs to the message.
    EXPECT_EQ(
        gitrepo::CommitObject(tree, w.parents, w.meta, "ISO-8859-1", repo_.HashSize()).value(),
        RunProgram("git", {"cat-file", "commit", theirs}, repo_.Dir(), repo_.Env()).Stdout)
        << w.name;
  }
  // TMPDIR points into this directory, so a message file left behind would be found here.
  EXPECT_THAT(MessageFiles(repo_.Home()), IsEmpty());
}

// A commit git would refuse is refused before anything reaches git, in git's own order.
TEST_P(CommitWriterTest, RefusesWhatCommitTreeRefuses) {
  const std::string tree = repo_.Git({"mktree"});
  const gitrepo::Repo repo = open();
  // A commit that is accepted as it stands, so each refusal below comes from the one thing
  // changed.
  const gitrepo::CommitMeta ok{"m\n",           "N",      "n@example.com", "0 +0000", "C",
                               "c@example.com", "0 +0000"};
  const struct {
    std::string committerName;
    std::string authorName;
    std::string message;
  } cases[] = {
      {"C", "", "empty ident name not allowed: \"\""},
      {"", "N", "empty ident name not allowed: \"\""},
      {" .<>", "N", "name consists only of disallowed characters: \" .<>\""},
  };
  auto writer = gitrepo::CommitWriter::Start(stop_, repo, label);
  ASSERT_TRUE(writer);
  for (const auto& c : cases) {
    gitrepo::CommitMeta meta = ok;
    meta.AuthorName = c.authorName;
    meta.CommitterName = c.committerName;
    // The label is "c0" in each round: a refused commit does not use up a number.
    EXPECT_EQ(writer->Write(tree, {}, meta).error().Message(), "rewrite commit c0: " + c.message);
    // Real git has to refuse the same input, but its wording is not compared.
    EXPECT_THAT(commitTree(repo_, tree, {}, meta), ::testing::StartsWith("refused: fatal: "));
  }
  gitrepo::CommitMeta meta = ok;
  // The "@" is how commitTree passes a date to git; in a CommitMeta it is an error.
  meta.AuthorDate = "@0 +0000";
  EXPECT_EQ(writer->Write(tree, {}, meta).error().Message(),
            "rewrite commit c0: invalid date format: @0 +0000");
  // An object name of the other format's length is no name here.
  const std::string other(repo_.HashSize() == 40 ? 64 : 40, 'a');
  // Two ways to be no object name: the right length with a letter that is no hexadecimal digit,
  // and the right digits at the wrong length. Both are tried as tree and as parent, since the two
  // are passed separately.
  for (const std::string& bad : {std::string(repo_.HashSize(), 'g'), other}) {
    EXPECT_EQ(writer->Write(bad, {}, ok).error().Message(),
              "rewrite commit c0: not a valid object name " + bad);
    EXPECT_EQ(writer->Write(tree, {bad}, ok).error().Message(),
              "rewrite commit c0: not a valid object name " + bad);
  }
  const std::string written = writer->Write(tree, {}, ok).value();  // it goes on after a refusal
  EXPECT_TRUE(writer->Close());
  // Looked up after Close, when the commit is in the repository. This shows that the refusals
  // before it did not spoil the pack.
  EXPECT_EQ(repo_.Git({"cat-file", "-t", written}), "commit");
}

// Runs the tests of CommitWriterTest once for each entry of kObjectFormats, with the format as
// part of the test's name. The tests written for GitrepoTest keep to its default, SHA-1.
INSTANTIATE_TEST_SUITE_P(, CommitWriterTest, ::testing::ValuesIn(kObjectFormats), ObjectFormatName);

TEST_F(GitrepoTest, CommitWriterFailures) {
  repo_.Commit("base");
  const std::string tree = repo_.Git({"rev-parse", "HEAD^{tree}"});
  const gitrepo::Repo repo = open();
  const gitrepo::CommitMeta meta{"m\n",           "N",      "n@example.com", "0 +0000", "C",
                                 "c@example.com", "0 +0000"};
  // The index of a pack of two other objects, for a git that stores what it was not given.
  const RunResult packed =
      RunProgram("sh", {"-c", "git rev-parse HEAD HEAD^{tree} | git pack-objects -q ../other"},
                 repo_.Dir(), repo_.Env());
  ASSERT_EQ(packed.Status, 0) << packed.Stderr;
  // pack-objects prints the hash that it also puts into the file name; substr cuts off the line
  // feed after it. "../other" is relative to the work tree, so the files land beside the
  // repository and not in it.
  const std::string otherIndex =
      repo_.Tmp("other-" + packed.Stdout.substr(0, repo_.HashSize()) + ".idx");
  TempDir bin;
  ScopedEnv path("PATH", bin.Path() + ":/usr/bin:/bin");
  // The last script hands commands other than index-pack to real git. For index-pack it lets git
  // store the pack, strips "pack" and the tab from the output to get the hash, and copies the
  // foreign index over the new one, which has to be made writable first. Storing then looks
  // successful, but the index lacks the names the writer gave out.
  const struct {
    std::string script;
    std::string message;
  } cases[] = {
      {"cat >/dev/null; echo 'fatal: pack has bad object at offset 12' >&2; exit 128\n",
       "store 2 new commits: git index-pack: fatal: pack has bad object at offset 12"},
      {"kill -KILL $$\n", "store 2 new commits: git index-pack: signal: killed"},
      {"cat >/dev/null; exit 0\n",
       "store 2 new commits: git index-pack: unexpected output \"\" for the pack "},
      {"cat >/dev/null; printf 'pack\\t%s\\n' " + std::string(repo_.HashSize(), '0') + "\n",
       "store 2 new commits: git index-pack: unexpected output \"pack\\t000"},
      // The pack stored whole, its index then replaced: no name made here is git's.
      {"[ \"$sub\" = index-pack ] || exec /usr/bin/git \"$@\"\n"
       "out=$(/usr/bin/git \"$@\") || exit; f=" +
           repo_.Dir() +
           "/.git/objects/pack/pack-${out#pack?}.idx\n"
           "chmod u+w \"$f\"; cp '" +
           otherIndex + "' \"$f\"; printf '%s\\n' \"$out\"; exit 0\n",
       "rewrite commit c0: git index-pack: stored no object "},
  };
  for (const auto& c : cases) {
    FakeGit(bin.Path(), c.script, false);
    auto writer = gitrepo::CommitWriter::Start(stop_, repo, label);
    ASSERT_TRUE(writer);
    // Nothing reaches git while commits are handed over: its failure shows at the end.
    const std::string root = writer->Write(tree, {}, meta).value();
    EXPECT_TRUE(writer->Write(tree, {root}, meta));
    const platform::Status closed = writer->Close();
    ASSERT_FALSE(closed) << c.script;
    // Just the beginning is compared, because some messages go on with a hash.
    EXPECT_THAT(closed.error().Message(), ::testing::StartsWith(c.message)) << c.script;
  }

  // A writer dropped before it is closed stores nothing, and its pack, a file without a name,
  // leaves nothing behind.
  FakeGit(bin.Path(), "", true);
  // The refs and the object counts together, so that a stray object or pack would show as well as
  // a moved ref.
  const std::string before = RepoState(repo_) + repo_.Git({"count-objects", "-v"});
  {
    auto writer = gitrepo::CommitWriter::Start(stop_, repo, label);
    ASSERT_TRUE(writer);
    const std::string hash = writer->Write(tree, {}, meta).value();
    // A non-zero status from cat-file -e means that the object does not exist, although its name
    // is already known.
    EXPECT_NE(RunProgram("git", {"cat-file", "-e", hash}, repo_.Dir(), repo_.Env()).Status, 0);
  }
  EXPECT_EQ(RepoState(repo_) + repo_.Git({"count-objects", "-v"}), before);
  for (const auto& entry : std::filesystem::directory_iterator(repo_.Home()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("chronoset-")) << entry.path();

  // git reads neither the tree nor a parent of what it stores; a count told ahead that turns out
  // wrong still gives a pack git takes.
  {
    auto writer = gitrepo::CommitWriter::Start(stop_, repo, label);
    ASSERT_TRUE(writer);
    // Five commits are announced and three are written.
    writer->Reserve(5);
    // Well formed, but no such object exists. It serves as tree and as parent to show that storing
    // a commit does not check what it points to.
    const std::string missing(repo_.HashSize(), '1');
    const std::string orphan = writer->Write(missing, {missing}, meta).value();
    const std::string child = writer->Write(tree, {orphan}, meta).value();
    // The same commit twice: git indexes it twice, and that is no wrong name.
    EXPECT_EQ(writer->Write(missing, {missing}, meta).value(), orphan);
    ASSERT_TRUE(writer->Close());
    // The type is asked for because that needs the commit alone; its tree and parent do not exist.
    EXPECT_EQ(repo_.Git({"cat-file", "-t", orphan}), "commit");
    EXPECT_EQ(repo_.Git({"rev-parse", child + "^"}), orphan);
  }
}

// Naming alone writes nothing and needs neither git nor a file, and gives each commit the name that
// writing it then gives.
TEST_F(GitrepoTest, CommitWriterThatOnlyNames) {
  const std::string tree = repo_.Git({"mktree"});
  const gitrepo::Repo repo = open();
  const gitrepo::CommitMeta meta{"m\n",           "N",      "n@example.com", "0 +0000", "C",
                                 "c@example.com", "0 +0000"};
  // Counted before the environment changes, to be compared once the naming is over.
  const std::string objects = repo_.Git({"count-objects"});
  std::vector<std::string> named;
  {
    // Neither a temporary file nor git can be had in this scope, so if naming needed one of them,
    // Start, Write or Close would fail.
    ScopedEnv noTmp("TMPDIR", repo_.Home() + "/missing");
    ScopedEnv noGit("PATH", repo_.Home() + "/missing");
    auto namer = gitrepo::CommitWriter::Start(stop_, repo, label, /*write=*/false);
    ASSERT_TRUE(namer) << namer.error().Message();
    named.push_back(namer->Write(tree, {}, meta).value());
    // The parent is a commit that exists as a name and nowhere else.
    named.push_back(namer->Write(tree, {named[0]}, meta).value());
    EXPECT_TRUE(namer->Close());
  }
  // Runs after the scope has ended, since this check needs git on PATH again.
  EXPECT_EQ(repo_.Git({"count-objects"}), objects);

  auto writer = gitrepo::CommitWriter::Start(stop_, repo, label);
  ASSERT_TRUE(writer);
  // The names must agree, or a plan made by naming alone would point to commits that the later
  // writing does not produce.
  EXPECT_EQ(writer->Write(tree, {}, meta).value(), named[0]);
  EXPECT_EQ(writer->Write(tree, {named[0]}, meta).value(), named[1]);
  EXPECT_TRUE(writer->Close());
  EXPECT_EQ(repo_.Git({"rev-parse", named[1] + "^"}), named[0]);
}

// The rule of StoredIdent, checked against what git itself writes for each value.
TEST_F(GitrepoTest, StoredIdentIsWhatGitWrites) {
  const std::string tree = repo_.Git({"mktree"});
  const std::string values[] = {
      "Smith, Jr.",
      " .Ann<x>y ",
      "a\nb",
      "Ren\xe9",
      "caf\xc3\xa9",
      "\"Quoted\"",
      "'single'",
      "x\\",
      "\xc2\xa0N\xc2\xa0",
      "\xef\xbf\xbe",
      "\xc0\x80",
      "\xed\xa0\x80",
      "\xef\xb7\x90x",
      "a\tb",
      "x@y.z",
      "<a@b.c>",
      "O'Brien",
      "a;b:c",
      "...",
      " ",
      "\xf0\x9f\xbf\xbe",
      "",
  };
  for (const std::string& value : values) {
    const std::string stored = gitrepo::StoredIdent(value);
    // Each value is tried as a name and as an email, because git treats an empty result
    // differently: an empty name is refused, an empty email is stored.
    for (const bool asName : {true, false}) {
      const gitrepo::CommitMeta meta{
          "m\n", asName ? value : "N", asName ? "e" : value, "0 +0000", "C", "c", "0 +0000"};
      const std::string hash = commitTree(repo_, tree, {}, meta);
      // RefusedName has to agree with git here: it gives a reason exactly where git turns the name
      // down, and an empty string where git takes it.
      if (asName && stored.empty()) {
        EXPECT_THAT(hash, ::testing::StartsWith("refused: ")) << value;  // git refuses it
        EXPECT_NE(gitrepo::RefusedName(value), "") << value;
        continue;
      }
      if (asName) {
        EXPECT_EQ(gitrepo::RefusedName(value), "") << value;
      }
      // A refusal would come back as text of another length, so this stops the test before the
      // text is used as a hash.
      ASSERT_EQ(hash.size(), 40u) << value << ": " << hash;
      const std::string object = repo_.Git({"cat-file", "commit", hash});
      const std::string author =
          asName ? "author " + stored + " <e> 0 +0000" : "author N <" + stored + "> 0 +0000";
      // The line feeds on both sides make this match the whole author line and not a part of it.
      EXPECT_THAT(object, HasSubstr("\n" + author + "\n"))
          << value << (asName ? " name" : " email");
    }
  }
  // An environment variable cannot carry a NUL, so this value cannot be tried through git above
  // and is checked directly: the value ends at the NUL.
  EXPECT_EQ(gitrepo::StoredIdent(std::string("Al\0ice", 6)), "Al");
  EXPECT_EQ(gitrepo::StoredIdent("Smith, Jr."), "Smith, Jr");
  // A byte that is not valid UTF-8 is taken as Latin-1 and turned into UTF-8 when writing.
  // Reading, by contrast, passes such a byte on unchanged.
  EXPECT_EQ(gitrepo::StoredIdent("Ren\xe9"), "Ren\xc3\xa9");
}

TEST_F(GitrepoTest, ObjectParentsReadsTheCommitObjects) {
  RawCommit c;
  const std::string root = MakeCommit(repo_, c);
  c.parents = {root, root};
  // A message that looks like a header line. It comes after the blank line that ends the header
  // and must not be counted as a parent.
  c.message = "parent 0000000000000000000000000000000000000000\n";
  const std::string merge = MakeCommit(repo_, c);
  const gitrepo::Repo repo = open();
  EXPECT_THAT(gitrepo::ObjectParents(repo, stop_, {}).value(), IsEmpty());
  // One list for each hash in the request, in that order. A hash asked for twice is answered
  // twice, and a parent named twice stays twice.
  EXPECT_THAT(gitrepo::ObjectParents(repo, stop_, {root, merge, root}).value(),
              ElementsAre(IsEmpty(), ElementsAre(root, root), IsEmpty()));
  const std::string missing(40, '1');
  EXPECT_EQ(gitrepo::ObjectParents(repo, stop_, {root, missing}).error().Message(),
            "git cat-file: " + missing + " missing");
}

// Short names as git reads them: one that two blobs start with is ambiguous, one that nothing
// starts with missing, neither an error.
TEST_F(GitrepoTest, ObjectReaderResolvesNamesAsGitReadsThem) {
  const std::string commit = repo_.Commit("first");
  std::vector<std::string> args{"hash-object", "-w"};
  // Four hexadecimal digits allow 65536 prefixes, and a thousand blobs form about half a million
  // pairs, so several shared prefixes are to be expected. The contents are fixed, so the outcome
  // is the same in each run.
  for (int i = 0; i < 1000; ++i) {
    repo_.WriteFile("blob" + std::to_string(i), std::to_string(i) + "\n");
    args.push_back("blob" + std::to_string(i));
  }
  std::istringstream blobs(repo_.Git(args));
  std::map<std::string, std::string> byPrefix;  // the first blob of each four-digit prefix
  std::string shared;
  // emplace keeps the first blob of a prefix and reports the second as a duplicate, which ends the
  // loop. So byPrefix[shared] is the full name of one of the two blobs that clash.
  for (std::string blob; std::getline(blobs, blob) && shared.empty();) {
    if (!byPrefix.emplace(blob.substr(0, 4), blob).second)
      shared = blob.substr(0, 4);
  }
  ASSERT_FALSE(shared.empty()) << "no two of the blobs share four digits";
  // Looks for a prefix that no object has: --disambiguate lists the objects that start with the
  // given digits, and the first digit is raised until the list is empty.
  std::string missing = "0000000";
  while (!repo_.Git({"rev-parse", "--disambiguate=" + missing}).empty())
    ++missing[0];
  const gitrepo::Repo repo = open();
  gitrepo::ObjectReader objects(repo, stop_);
  // The ambiguous and the missing name both give an empty string in their own places, so the other
  // answers keep their positions. The full name of a blob resolves even though its first four
  // digits are ambiguous.
  EXPECT_THAT(
      objects.Resolve({commit.substr(0, 7), shared, missing, commit, byPrefix[shared]}).value(),
      ElementsAre(commit, "", "", commit, byPrefix[shared]));
  // The reader goes on serving objects after such answers.
  EXPECT_EQ(objects.Read(commit).value().Type, "commit");
  EXPECT_TRUE(objects.Close());
}

TEST_F(GitrepoTest, ListRefsAndPeelFollowTags) {
  const std::string commit = repo_.Commit("first");
  const std::string inner = MakeTag(repo_, {.object = commit, .name = "inner", .message = "i\n"});
  // A tag of a tag, to tell a single step of following from following to the end.
  const std::string outer =
      MakeTag(repo_, {.object = inner, .type = "tag", .name = "outer", .message = "o\n"});
  const std::string tree = repo_.Git({"rev-parse", "HEAD^{tree}"});
  repo_.Git({"update-ref", "refs/tags/inner", inner});
  repo_.Git({"update-ref", "refs/tags/outer", outer});
  repo_.Git({"update-ref", "refs/tags/tree", tree});
  repo_.Git({"update-ref", "refs/remotes/origin/main", commit});
  repo_.Git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  // Lies outside the two prefixes asked for below, so it must not be listed.
  repo_.Git({"update-ref", "refs/notes/commits", commit});
  const gitrepo::Repo repo = open();

  const std::vector<gitrepo::RefInfo> refs =
      repo.ListRefs(stop_, {"refs/tags", "refs/remotes"}).value();
  std::vector<std::string> rows;
  for (const gitrepo::RefInfo& ref : refs) {
    // TargetType and Target are empty for a ref that does not point to a tag object, which is why
    // such rows end in two spaces.
    rows.push_back(ref.Name + " " + ref.Type + " " + ref.Object + " " + ref.TargetType + " " +
                   ref.Target + (ref.Symbolic ? " symbolic" : ""));
  }
  // The list is sorted by name, remotes before tags, although the tags were asked for first. For
  // the outer tag the target is the inner tag, one step on, and not the commit at the end.
  EXPECT_THAT(rows, ElementsAre("refs/remotes/origin/HEAD commit " + commit + "   symbolic",
                                "refs/remotes/origin/main commit " + commit + "  ",
                                "refs/tags/inner tag " + inner + " commit " + commit,
                                "refs/tags/outer tag " + outer + " tag " + inner,
                                "refs/tags/tree tree " + tree + "  "));
  // Peel follows tags to the end, so the outer tag gives the commit as well. The tree is no tag
  // and comes back as it is.
  EXPECT_THAT(repo.Peel(stop_, {"refs/tags/outer", "refs/tags/inner", "refs/tags/tree"}).value(),
              ElementsAre(commit, commit, tree));
  EXPECT_THAT(repo.Peel(stop_, {"refs/tags/missing"}).error().Message(),
              HasSubstr("git rev-parse: "));
}

// The tag stream stores exactly what `git mktag` stores for the same bytes, whatever their shape,
// and the reader gives them back.
TEST_F(GitrepoTest, ObjectWriterStoresTagsAsMktagDoes) {
  const std::string commit = repo_.Commit("first");
  const gitrepo::Repo repo = open();
  const std::string head = "object " + commit + "\ntype commit\ntag v1\n";
  const std::string tagger = "tagger T <t@example.com> 0 +0000\n";
  const std::string annotated = head + tagger + "\nmessage\n";
  WriteWholeFile(repo_.Tmp("inner"), annotated);
  // Stored beforehand, so that the nested case below can point to a tag that exists.
  const std::string inner = repo_.Git({"hash-object", "-t", "tag", "-w", repo_.Tmp("inner")});
  const std::string cases[] = {
      annotated,
      head + tagger + "\nsigned\n" + kTagSignature,
      head + tagger + SignatureHeader("gpgsig-sha256") + "\nsigned in the header\n",
      "object " + inner + "\ntype tag\ntag outer\n" + tagger + "\nnested\n",
      head + "\nno tagger, as old gits wrote them\n",
      head + tagger + "x-extra a header git does not know\n\nextra\n",
      head + tagger + "\nno final line feed",
      head + tagger + "\n",
  };
  // The type is fixed for the whole session, so Write takes just the bytes of the object.
  auto started = gitrepo::ObjectWriter::Start(stop_, repo, "tag");
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  gitrepo::ObjectWriter& writer = *started;
  // Opened before the tags are written, so the loop also shows that a running reader sees objects
  // stored after it was started.
  gitrepo::ObjectReader reader(repo, stop_);
  for (const std::string& object : cases) {
    const std::string hash = writer.Write(object).value();
    WriteWholeFile(repo_.Tmp("tag"), object);
    // The path is passed as an argument of its own and reaches the shell as $0, so it needs no
    // quoting inside the command. --no-strict is needed because mktag otherwise rejects shapes
    // that these cases include on purpose, such as a missing tagger.
    const RunResult mktag = RunProgram(
        "sh", {"-c", "git mktag --no-strict < \"$0\"", repo_.Tmp("tag")}, repo_.Dir(), repo_.Env());
    EXPECT_EQ(mktag.Status, 0) << mktag.Stderr;
    EXPECT_EQ(hash + "\n", mktag.Stdout) << object;
    const gitrepo::RawObject stored = reader.Read(hash).value();
    EXPECT_EQ(stored.Type, "tag");
    // Compared byte for byte, so an added final line feed or a dropped unknown header would be
    // noticed.
    EXPECT_EQ(stored.Bytes, object);
  }
  EXPECT_TRUE(writer.Close().has_value());
  // A missing object is an error of this one reading; the reader can still be closed without an
  // error afterwards.
  EXPECT_EQ(reader.Read(std::string(40, '1')).error().Message(),
            "git cat-file: " + std::string(40, '1') + " missing");
  EXPECT_TRUE(reader.Close().has_value());
  EXPECT_THAT(MessageFiles(repo_.Home()), IsEmpty());
}

TEST_F(GitrepoTest, UpdateRefsMovesAllOrNone) {
  const std::string a = repo_.Commit("a");
  const std::string b = repo_.Commit("b");
  repo_.Git({"tag", "t1", a});
  repo_.Git({"tag", "t2", a});
  const gitrepo::Repo repo = open();

  // t2 is not where the caller thinks: nothing moves, and git names the ref.
  const auto failed =
      repo.UpdateRefs(stop_, "why", {{"refs/tags/t1", b, a}, {"refs/tags/t2", b, b}});
  EXPECT_THAT(failed.error().Message(),
              HasSubstr("cannot lock ref 'refs/tags/t2': is at " + a + " but expected " + b));
  // Still a for both, so the valid move of t1 was held back together with the failed one.
  EXPECT_EQ(repo_.Git({"rev-parse", "t1", "t2"}), a + "\n" + a);

  // The two refs swap their values in one call: main goes from b to a and t1 from a to b. Each
  // expected value is the one from before the call.
  ASSERT_TRUE(
      repo.UpdateRefs(stop_, "both moved", {{"refs/heads/main", a, b}, {"refs/tags/t1", b, a}})
          .has_value());
  EXPECT_EQ(repo_.Git({"rev-parse", "main", "t1", "t2"}), a + "\n" + b + "\n" + a);
  // The reason passed to UpdateRefs is what git records in the reflog of the branch.
  EXPECT_EQ(repo_.Git({"reflog", "-1", "--format=%gs", "main"}), "both moved");
  EXPECT_THAT(MessageFiles(repo_.Home()), IsEmpty());
}

}  // namespace
}  // namespace chronoset::e2e
