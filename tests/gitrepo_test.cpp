// The repository handle against real repositories: Open, run, the commit queries and commit
// creation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "internal/gitrepo/repo.h"
#include "tests/harness.h"

namespace chronoset::e2e {
namespace {

using gitrepo::Open;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Sets an environment variable of this process for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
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
  GitrepoTest()
      : noSystem_("GIT_CONFIG_NOSYSTEM", "1"),
        noGlobal_("GIT_CONFIG_GLOBAL", "/dev/null"),
        tmpdir_("TMPDIR", repo_.Home()) {}

  gitrepo::Repo open() const { return Open(repo_.Dir()).value(); }

  GitRepo repo_;
  ScopedEnv noSystem_;
  ScopedEnv noGlobal_;
  ScopedEnv tmpdir_;
  std::stop_token stop_;
};

TEST_F(GitrepoTest, OpenKeepsTheDirectoryAsNamed) {
  repo_.Commit("first");
  std::filesystem::create_directories(repo_.Dir() + "/sub/deeper");
  EXPECT_EQ(Open(repo_.Dir() + "/sub/").value().Dir, repo_.Dir() + "/sub");
  {
    ScopedCwd cwd(repo_.Dir() + "/sub");
    EXPECT_EQ(Open(".").value().Dir, repo_.Dir() + "/sub");
    EXPECT_EQ(Open("").value().Dir, repo_.Dir() + "/sub");
  }
  {
    ScopedCwd cwd(repo_.Home());
    EXPECT_EQ(Open("a/../repo//sub/./deeper").value().Dir, repo_.Dir() + "/sub/deeper");
  }
}

TEST_F(GitrepoTest, OpenFailures) {
  const std::string missing = repo_.Home() + "/missing";
  EXPECT_EQ(Open(missing).error().Message(), "not a git repository: git rev-parse: chdir " +
                                                 missing + ": no such file or directory");

  TempDir outside;
  ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", "/tmp");
  EXPECT_EQ(Open(outside.Path()).error().Message(),
            "not a git repository: git rev-parse: fatal: not a git repository (or any of the "
            "parent directories): .git");

  ScopedEnv path("PATH", outside.Path());
  EXPECT_EQ(Open(repo_.Dir()).error().Message(),
            "not a git repository: git rev-parse: exec: \"git\": executable file not found in "
            "$PATH");
}

TEST_F(GitrepoTest, RunReportsTrimmedStderrOrTheRunnersDescription) {
  const gitrepo::Repo repo = open();
  TempDir bin;
  ScopedEnv path("PATH", bin.Path() + ":/usr/bin:/bin");

  FakeGit(bin.Path(), "printf '\\n  first line\\nsecond line \\n\\n' >&2; exit 3\n", false);
  EXPECT_EQ(repo.run(stop_, {"rev-parse", "HEAD"}).error().Message(),
            "git rev-parse: first line\nsecond line");

  FakeGit(bin.Path(), "exit 128\n", false);
  EXPECT_EQ(repo.run(stop_, {"rev-parse", "HEAD"}).error().Message(),
            "git rev-parse: exit status 128");

  FakeGit(bin.Path(), "kill -TERM $$\n", false);
  EXPECT_EQ(repo.run(stop_, {"rev-parse", "HEAD"}).error().Message(),
            "git rev-parse: signal: terminated");

  FakeGit(bin.Path(), "echo 'warning: something odd' >&2; printf 'out\\n  '\n", false);
  EXPECT_EQ(repo.run(stop_, {"rev-parse", "HEAD"}).value(), "out\n  ");
}

// git is looked up when the repository is opened; a git that appears on PATH later is not
// seen until PATH itself changes.
TEST_F(GitrepoTest, GitFoundAtOpenServesWhilePathIsUnchanged) {
  TempDir bin;
  ScopedEnv path("PATH", bin.Path() + ":/usr/bin:/bin");
  const gitrepo::Repo repo = open();
  FakeGit(bin.Path(), "echo fake\n", false);
  EXPECT_EQ(repo.run(stop_, {"rev-parse", "--is-inside-work-tree"}).value(), "true\n");

  ScopedEnv changed("PATH", bin.Path() + ":/bin");
  EXPECT_EQ(repo.run(stop_, {"rev-parse", "--is-inside-work-tree"}).value(), "fake\n");
}

TEST_F(GitrepoTest, RunRefusesGitFoundInARelativePathEntry) {
  const gitrepo::Repo repo = open();
  TempDir bin;
  FakeGit(bin.Path(), "echo fake\n", false);
  ScopedCwd cwd(bin.Path());
  for (const char* path : {".:/usr/bin", ":/usr/bin", "/usr/bin/..:/nonexistent"}) {
    ScopedEnv env("PATH", path);
    const auto out = repo.run(stop_, {"rev-parse", "HEAD"});
    if (std::string(path).starts_with("/usr/bin/..")) {
      // An absolute entry with ".." is not relative; there is no git in /usr.
      EXPECT_EQ(out.error().Message(),
                "git rev-parse: exec: \"git\": executable file not found in $PATH");
    } else {
      EXPECT_EQ(out.error().Message(),
                "git rev-parse: exec: \"git\": cannot run executable found relative to current "
                "directory")
          << path;
    }
  }
}

TEST_F(GitrepoTest, ShowCommitReadsEveryField) {
  const std::string root = repo_.Commit("root\n\nbody line\n", "Ann", "ann@example.com",
                                        "2024-03-05T14:30:00+05:30", "2024-03-06T00:00:00Z");
  const std::string side =
      repo_.Commit("side", "Bob", "bob@example.com", "2023-11-30T23:15:00-03:30");
  repo_.Git({"checkout", "-q", "-b", "other", root});
  const std::string other = repo_.Commit("other");
  repo_.Git({"checkout", "-q", "main"});
  repo_.Git({"merge", "-q", "--no-ff", "-m", "merge", "other"});
  const std::string merge = repo_.Git({"rev-parse", "HEAD"});
  const gitrepo::Repo repo = open();

  const gitrepo::CommitInfo first = repo.ShowCommit(stop_, root).value();
  EXPECT_EQ(first.Hash, root);
  EXPECT_EQ(first.AuthorDate, "2024-03-05T14:30:00+05:30");
  EXPECT_EQ(first.CommitterDate, "2024-03-06T00:00:00+00:00");
  EXPECT_EQ(first.AuthorName, "Ann");
  EXPECT_EQ(first.AuthorEmail, "ann@example.com");
  EXPECT_EQ(first.CommitterName, "Test Committer");
  EXPECT_EQ(first.CommitterEmail, "committer@example.com");
  EXPECT_THAT(first.Parents, IsEmpty());
  EXPECT_EQ(first.Tree, repo_.Git({"rev-parse", root + "^{tree}"}));
  EXPECT_EQ(first.Message, "root\n\nbody line\n\n");

  EXPECT_THAT(repo.ShowCommit(stop_, merge).value().Parents, ElementsAre(side, other));
  EXPECT_THAT(repo.RevListReverse(stop_).value(),
              ::testing::UnorderedElementsAre(root, side, other, merge));
  EXPECT_EQ(repo.HeadHash(stop_).value(), merge);

  const std::string bogus(40, 'f');
  EXPECT_TRUE(repo.ShowCommit(stop_, bogus)
                  .error()
                  .Message()
                  .starts_with("show commit " + bogus + ": git show: fatal: bad object"));
}

TEST_F(GitrepoTest, ShowCommitKeepsIdentityBytesAsPrinted) {
  // A commit object written by hand holds what git's own tools would clean up.
  const std::string hash =
      WriteCommitObject(repo_, std::string("tree ") + kEmptyTree +
                                   "\nauthor Ren\xe9 < odd@example.com > 3600 +0100\n"
                                   "committer  C  <c@example.com> 0 +0000\n\nodd\n");
  const gitrepo::CommitInfo info = open().ShowCommit(stop_, hash).value();
  EXPECT_EQ(info.AuthorName, "Ren\xe9");
  EXPECT_EQ(info.AuthorEmail, " odd@example.com ");
  EXPECT_EQ(info.CommitterName, " C");
  EXPECT_EQ(info.AuthorDate, "1970-01-01T02:00:00+01:00");
  EXPECT_EQ(info.Message, "odd\n\n");
}

TEST_F(GitrepoTest, ShowCommitNeedsNineLines) {
  const gitrepo::Repo repo = open();
  TempDir bin;
  ScopedEnv path("PATH", bin.Path());
  FakeGit(bin.Path(), "printf '1\\n2\\n3\\n4\\n5\\n6\\n7\\n8\\n9'\n", false);
  EXPECT_EQ(repo.ShowCommit(stop_, "abc").error().Message(), "show commit abc: unexpected output");
  FakeGit(bin.Path(), "printf ' h \\n2\\n3\\n4\\n5\\n6\\n7\\n\\n t \\n'\n", false);
  const gitrepo::CommitInfo info = repo.ShowCommit(stop_, "abc").value();
  EXPECT_EQ(info.Hash, "h");
  EXPECT_EQ(info.Tree, "t");
  EXPECT_EQ(info.Message, "");
}

TEST_F(GitrepoTest, CurrentBranch) {
  repo_.Commit("first");
  const gitrepo::Repo repo = open();
  EXPECT_EQ(repo.CurrentBranch(stop_).value(), "main");

  repo_.Git({"tag", "main"});  // --abbrev-ref would now say "heads/main"
  EXPECT_EQ(repo.CurrentBranch(stop_).value(), "main");

  repo_.Git({"checkout", "-q", "-b", "feature/x"});
  EXPECT_EQ(repo.CurrentBranch(stop_).value(), "feature/x");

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
  repo_.WriteFile("untracked.txt", "u\n");
  EXPECT_THAT(repo.DirtyPaths(stop_).value(), IsEmpty());

  repo_.WriteFile("c.txt", "staged\n");
  repo_.Git({"add", "c.txt"});
  repo_.WriteFile("b.txt", "staged\n");
  repo_.Git({"add", "b.txt"});
  repo_.WriteFile("b.txt", "and unstaged\n");
  repo_.WriteFile("a.txt", "unstaged\n");
  EXPECT_THAT(repo.DirtyPaths(stop_).value(), ElementsAre("a.txt", "b.txt", "c.txt"));
}

TEST_F(GitrepoTest, CommitTreeWritesExactlyTheCommitAsked) {
  const std::string base = repo_.Commit("base");
  const std::string tree = repo_.Git({"rev-parse", "HEAD^{tree}"});
  const gitrepo::Repo repo = open();
  ScopedEnv inherited("GIT_AUTHOR_NAME", "Inherited Name");
  const gitrepo::CommitMeta meta{"subject\n\n\nbody", "New Name",  "new@example.com",
                                 "@1709629200 +0530", "Committer", "c@example.com",
                                 "@0 +0000"};
  const std::string root = repo.CommitTree(stop_, tree, {}, meta).value();
  EXPECT_EQ(repo_.Git({"cat-file", "-p", root}),
            "tree " + tree +
                "\nauthor New Name <new@example.com> 1709629200 +0530"
                "\ncommitter Committer <c@example.com> 0 +0000\n\nsubject\n\n\nbody");

  const std::string merge = repo.CommitTree(stop_, tree, {root, base}, meta).value();
  EXPECT_EQ(repo_.Git({"rev-parse", merge + "^1", merge + "^2"}), root + "\n" + base);

  EXPECT_THAT(MessageFiles(repo_.Home()), IsEmpty());
}

TEST_F(GitrepoTest, CommitTreeFailuresLeaveNoMessageFile) {
  repo_.Commit("base");
  const std::string tree = repo_.Git({"rev-parse", "HEAD^{tree}"});
  const gitrepo::Repo repo = open();
  gitrepo::CommitMeta meta{"msg\n", "Name",          "n@example.com", "@0 +0000",
                           "C",     "c@example.com", "@0 +0000"};

  meta.AuthorName = std::string("Bad\0Name", 8);
  EXPECT_EQ(repo.CommitTree(stop_, tree, {}, meta).error().Message(),
            "git commit-tree: exec: environment variable contains NUL");
  meta.AuthorName = "Name";

  EXPECT_TRUE(repo.CommitTree(stop_, std::string(40, '0'), {}, meta)
                  .error()
                  .Message()
                  .starts_with("git commit-tree: fatal: "));
  EXPECT_THAT(MessageFiles(repo_.Home()), IsEmpty());

  ScopedEnv badTmp("TMPDIR", repo_.Home() + "/missing");
  const std::string message = repo.CommitTree(stop_, tree, {}, meta).error().Message();
  EXPECT_TRUE(message.starts_with("create message temp file: open " + repo_.Home() +
                                  "/missing/chronoset-msg-"))
      << message;
  EXPECT_TRUE(message.ends_with(": no such file or directory")) << message;
}

TEST_F(GitrepoTest, CommitTreeFindsItsMessageWithARelativeTmpdir) {
  repo_.Commit("base");
  const std::string tree = repo_.Git({"rev-parse", "HEAD^{tree}"});
  const gitrepo::Repo repo = open();
  std::filesystem::create_directory(repo_.Home() + "/tmp");
  ScopedCwd cwd(repo_.Home());
  ScopedEnv relative("TMPDIR", "tmp");
  const gitrepo::CommitMeta meta{"from a relative TMPDIR\n",
                                 "N",
                                 "n@example.com",
                                 "@0 +0000",
                                 "C",
                                 "c@example.com",
                                 "@0 +0000"};
  const std::string hash = repo.CommitTree(stop_, tree, {}, meta).value();
  EXPECT_EQ(repo_.Git({"log", "-1", "--format=%B", hash}), "from a relative TMPDIR");
  EXPECT_THAT(MessageFiles(repo_.Home() + "/tmp"), IsEmpty());
}

// The rule of StoredIdent, checked against what git itself writes for each value.
TEST_F(GitrepoTest, StoredIdentIsWhatGitWrites) {
  const std::string tree = repo_.Git({"mktree"});
  const gitrepo::Repo repo = open();
  const std::string values[] = {
      "Smith, Jr.",        " .Ann<x>y ",   "a\nb",     "Ren\xe9",
      "caf\xc3\xa9",       "\"Quoted\"",   "'single'", "x\\",
      "\xc2\xa0N\xc2\xa0", "\xef\xbf\xbe", "\xc0\x80", "\xed\xa0\x80",
      "\xef\xb7\x90x",     "a\tb",         "x@y.z",    "<a@b.c>",
      "O'Brien",           "a;b:c",        "...",      " ",
  };
  for (const std::string& value : values) {
    const std::string stored = gitrepo::StoredIdent(value);
    for (const bool asName : {true, false}) {
      const gitrepo::CommitMeta meta{
          "m\n", asName ? value : "N", asName ? "e" : value, "@0 +0000", "C", "c", "@0 +0000"};
      auto hash = repo.CommitTree(stop_, tree, {}, meta);
      if (asName && stored.empty()) {
        EXPECT_FALSE(hash.has_value()) << value;  // git refuses an empty name
        continue;
      }
      ASSERT_TRUE(hash.has_value()) << value << ": " << hash.error().Message();
      const std::string object = repo_.Git({"cat-file", "commit", *hash});
      const std::string author =
          asName ? "author " + stored + " <e> 0 +0000" : "author N <" + stored + "> 0 +0000";
      EXPECT_THAT(object, HasSubstr("\n" + author + "\n"))
          << value << (asName ? " name" : " email");
    }
  }
  EXPECT_EQ(gitrepo::StoredIdent(std::string("Al\0ice", 6)), "Al");
  EXPECT_EQ(gitrepo::StoredIdent("Smith, Jr."), "Smith, Jr");
  EXPECT_EQ(gitrepo::StoredIdent("Ren\xe9"), "Ren\xc3\xa9");
}

TEST_F(GitrepoTest, ObjectParentsReadsTheCommitObject) {
  RawCommit c;
  const std::string root = MakeCommit(repo_, c);
  c.parents = {root, root};
  c.message = "parent 0000000000000000000000000000000000000000\n";
  const std::string merge = MakeCommit(repo_, c);
  const gitrepo::Repo repo = open();
  EXPECT_THAT(repo.ObjectParents(stop_, root).value(), IsEmpty());
  EXPECT_THAT(repo.ObjectParents(stop_, merge).value(), ElementsAre(root, root));
  EXPECT_TRUE(repo.ObjectParents(stop_, std::string(40, '1'))
                  .error()
                  .Message()
                  .starts_with("git cat-file: fatal: "));
}

TEST_F(GitrepoTest, ListRefsAndPeelFollowTags) {
  const std::string commit = repo_.Commit("first");
  const std::string inner = MakeTag(repo_, {.object = commit, .name = "inner", .message = "i\n"});
  const std::string outer =
      MakeTag(repo_, {.object = inner, .type = "tag", .name = "outer", .message = "o\n"});
  const std::string tree = repo_.Git({"rev-parse", "HEAD^{tree}"});
  repo_.Git({"update-ref", "refs/tags/inner", inner});
  repo_.Git({"update-ref", "refs/tags/outer", outer});
  repo_.Git({"update-ref", "refs/tags/tree", tree});
  repo_.Git({"update-ref", "refs/remotes/origin/main", commit});
  repo_.Git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  repo_.Git({"update-ref", "refs/notes/commits", commit});
  const gitrepo::Repo repo = open();

  const std::vector<gitrepo::RefInfo> refs =
      repo.ListRefs(stop_, {"refs/tags", "refs/remotes"}).value();
  std::vector<std::string> rows;
  for (const gitrepo::RefInfo& ref : refs) {
    rows.push_back(ref.Name + " " + ref.Type + " " + ref.Object + " " + ref.TargetType + " " +
                   ref.Target + (ref.Symbolic ? " symbolic" : ""));
  }
  EXPECT_THAT(rows, ElementsAre("refs/remotes/origin/HEAD commit " + commit + "   symbolic",
                                "refs/remotes/origin/main commit " + commit + "  ",
                                "refs/tags/inner tag " + inner + " commit " + commit,
                                "refs/tags/outer tag " + outer + " tag " + inner,
                                "refs/tags/tree tree " + tree + "  "));
  EXPECT_THAT(repo.Peel(stop_, {"refs/tags/outer", "refs/tags/inner", "refs/tags/tree"}).value(),
              ElementsAre(commit, commit, tree));
  EXPECT_THAT(repo.Peel(stop_, {"refs/tags/missing"}).error().Message(),
              HasSubstr("git rev-parse: "));
}

TEST_F(GitrepoTest, MakeTagWritesTheBytesGiven) {
  const std::string commit = repo_.Commit("first");
  const gitrepo::Repo repo = open();
  const std::string object =
      "object " + commit + "\ntype commit\ntag v1\ntagger T <t@example.com> 0 +0000\n\nmessage\n";
  const std::string hash = repo.MakeTag(stop_, object).value();
  EXPECT_EQ(repo.CatTag(stop_, hash).value(), object);
  // A tag without a tagger, as old gits wrote them, is accepted.
  const std::string old = "object " + commit + "\ntype commit\ntag v0\n\nold\n";
  EXPECT_EQ(repo.CatTag(stop_, repo.MakeTag(stop_, old).value()).value(), old);

  std::string wrongType = object;
  wrongType.replace(wrongType.find("type commit"), 11, "type tag");
  EXPECT_THAT(repo.MakeTag(stop_, wrongType).error().Message(),
              HasSubstr("git mktag: fatal: object '" + commit + "' tagged as 'tag'"));
  EXPECT_THAT(repo.CatTag(stop_, commit).error().Message(), HasSubstr("git cat-file: "));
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
  EXPECT_EQ(repo_.Git({"rev-parse", "t1", "t2"}), a + "\n" + a);

  ASSERT_TRUE(
      repo.UpdateRefs(stop_, "both moved", {{"refs/heads/main", a, b}, {"refs/tags/t1", b, a}})
          .has_value());
  EXPECT_EQ(repo_.Git({"rev-parse", "main", "t1", "t2"}), a + "\n" + b + "\n" + a);
  EXPECT_EQ(repo_.Git({"reflog", "-1", "--format=%gs", "main"}), "both moved");
  EXPECT_THAT(MessageFiles(repo_.Home()), IsEmpty());
}

}  // namespace
}  // namespace chronoset::e2e
