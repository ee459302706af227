// The repository around the branch: every local branch with -branches, tagger lines with
// -committer -tags, and undo, on a history shaped like real ones (merges whose clocks disagree,
// a signed tag, a tag of a tag, a second worktree, a remote-tracking branch).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "tests/harness.h"

namespace chronoset::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// main:     root - x - y - m - t        (m merges feature's s; y's committer clock runs late)
// feature:          \- s                (merged back at m)
// develop:              y - d           (commits of its own, checked out in a second worktree)
// behind:   root                        (behind the edit)
// Alice <alice@example.com> is the author of x and d, the committer of d and the tagger of ann
// (on x), of old (on root), of outer (a tag of ann) and of signed (on m, signed).
// origin/main is at t.
class RepositoryTest : public ::testing::TestWithParam<ObjectFormat> {
 protected:
  void SetUp() override {
    RawCommit c;
    const auto commit = [&](const std::string& author, const std::string& date,
                            std::vector<std::string> parents,
                            const std::string& committerDate = "") {
      c.authorName = author;
      c.authorEmail = author == "Alice" ? kAlice : "dev@example.com";
      c.authorDate = date;
      c.committerDate = committerDate.empty() ? date : committerDate;
      c.parents = std::move(parents);
      c.message = author + "\n";
      return MakeCommit(repo_, c);
    };
    root_ = commit("Rob", "2024-01-01T00:00:00Z", {});
    x_ = commit("Alice", "2024-01-02T00:00:00Z", {root_});
    s_ = commit("Sam", "2024-01-03T00:00:00Z", {x_});
    // A clock that ran late: y is listed after its children.
    y_ = commit("Yan", "2024-01-04T00:00:00Z", {x_}, "2024-02-01T00:00:00Z");
    m_ = commit("Mia", "2024-01-05T00:00:00Z", {y_, s_});
    t_ = commit("Tom", "2024-01-06T00:00:00Z", {m_});
    c.committerName = "Alice";
    c.committerEmail = kAlice;
    d_ = commit("Alice", "2024-01-07T00:00:00Z", {y_});
    repo_.Git({"update-ref", "refs/heads/main", t_});
    repo_.Git({"update-ref", "refs/heads/feature", s_});
    repo_.Git({"update-ref", "refs/heads/develop", d_});
    repo_.Git({"update-ref", "refs/heads/behind", root_});
    repo_.Git({"update-ref", "refs/remotes/origin/main", t_});
    repo_.Git({"worktree", "add", "-q", repo_.Tmp("second"), "develop"});

    const std::string alice = "Alice <" + kAlice + "> 1577836800 +0100";
    ann_ = MakeTag(repo_, {.object = x_, .name = "ann", .tagger = alice, .message = "one\n"});
    const std::string old =
        MakeTag(repo_, {.object = root_, .name = "old", .tagger = alice, .message = "zero\n"});
    signed_ = MakeTag(
        repo_,
        {.object = m_, .name = "signed", .tagger = alice, .message = "2\n", .signature = true});
    const std::string outer = MakeTag(
        repo_, {.object = ann_, .type = "tag", .name = "outer", .tagger = alice, .message = "o\n"});
    for (const auto& [name, object] : std::map<std::string, std::string>{
             {"ann", ann_}, {"light", y_}, {"old", old}, {"outer", outer}, {"signed", signed_}}) {
      repo_.Git({"update-ref", "refs/tags/" + name, object});
    }
    csv_ = repo_.Tmp("commits.csv");
  }

  // Exports with the options given and replaces Alice's email in every row.
  void exportEdited(std::vector<std::string> options = {"-branches"}) {
    options.insert(options.begin(), {"export", "-o", csv_});
    const RunResult r = repo_.Chronoset(options);
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    std::string text = ReadWholeFile(csv_);
    ASSERT_GT(ReplaceAll(text, "\"" + kAlice + "\"", "\"alice@example.org\""), 0u);
    WriteWholeFile(csv_, text);
  }

  RunResult apply(std::vector<std::string> options) const {
    options.insert(options.begin(), {"apply", "-file", csv_});
    return repo_.Chronoset(options);
  }

  std::string refs() const {
    return repo_.Git({"for-each-ref", "--format=%(refname) %(objectname)"});
  }

  // Every line of every commit and tag object reachable from a branch or tag.
  std::string everything() const {
    std::string all = repo_.Git({"log", "--branches", "--tags", "--format=fuller"});
    for (const char* tag : {"ann", "old", "outer", "signed"})
      all += repo_.Git({"cat-file", "tag", tag});
    return all;
  }

  static inline const std::string kAlice = "alice@example.com";
  GitRepo repo_{GetParam()};
  std::string root_, x_, s_, y_, m_, t_, d_, ann_, signed_, csv_;
};

TEST_P(RepositoryTest, ExportBranchesListsEveryLocalBranchAsRevListDoes) {
  ASSERT_EQ(repo_.Chronoset({"export", "-branches", "-o", csv_}).Status, 0);
  std::stringstream rows(ReadWholeFile(csv_));
  std::string hashes;
  const std::size_t size = repo_.HashSize();
  for (std::string line; std::getline(rows, line);) {
    if (line.starts_with("\"") && !line.starts_with("\"hash\"") && line.size() > size + 1 &&
        line[size + 1] == '"')
      hashes += line.substr(1, size) + "\n";
  }
  EXPECT_EQ(hashes, repo_.Git({"rev-list", "--reverse", "--branches"}) + "\n");
  EXPECT_THAT(hashes, HasSubstr(d_));

  // With one branch, -branches changes nothing.
  GitRepo one(GetParam());
  one.AddCommits(3);
  const RunResult plain = one.Chronoset({"export"});
  const RunResult branches = one.Chronoset({"export", "-branches"});
  EXPECT_EQ(plain.Status, 0);
  EXPECT_EQ(branches.Stdout, plain.Stdout);
}

TEST_P(RepositoryTest, EveryBranchTagAndTaggerFollowsAndUndoPutsEverythingBack) {
  const std::string before = refs();
  const std::string signedBytes = repo_.Git({"cat-file", "tag", signed_});
  exportEdited();
  const RunResult r = apply({"-branches", "-committer", "-tags"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  const std::string t = repo_.Git({"rev-parse", "main"});
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME INFO rewrote commit history branch=main commits=7 changed=2 old_tip=" + t_ +
                " new_tip=" + t +
                " commit_signatures_dropped=0 branches=3 tags=5 signatures_dropped=1 repo=" +
                repo_.Dir() +
                "\n"
                "DATE TIME WARN refs still hold replaced commits; a forced push moves "
                "remote-tracking branches remote_branches=1 remote_branch_names=origin/main\n"
                "DATE TIME WARN recreated commits were already pushed (a remote-tracking branch "
                "holds them); others who have them must fetch and rebase onto the new history "
                "published=5\n"
                "DATE TIME INFO chronoset undo puts the moved refs back refs=8\n"
                "DATE TIME WARN history was rewritten; use git push --force-with-lease if the "
                "branch was already pushed\n");
  EXPECT_THAT(everything(), Not(HasSubstr(kAlice)));
  EXPECT_EQ(
      repo_.Git({"cat-file", "tag", "signed"}),
      "object " + repo_.Git({"rev-parse", "main^"}) +
          "\ntype commit\ntag signed\ntagger Alice <alice@example.org> 1577836800 +0100\n\n2");
  // Branches behind the edit stay; the others, the one in the second worktree included, move.
  EXPECT_EQ(repo_.Git({"rev-parse", "behind"}), root_);
  EXPECT_NE(repo_.Git({"rev-parse", "develop"}), d_);
  EXPECT_EQ(repo_.Git({"rev-parse", "develop^{tree}"}), repo_.Git({"rev-parse", d_ + "^{tree}"}));
  EXPECT_EQ(RunProgram("git", {"status", "--porcelain"}, repo_.Tmp("second"), repo_.Env()).Stdout,
            "");
  EXPECT_EQ(repo_.Git({"rev-parse", "feature"}), repo_.Git({"rev-parse", "main^^2"}));
  EXPECT_EQ(repo_.Git({"rev-parse", "origin/main"}), t_);
  EXPECT_EQ(repo_.Git({"symbolic-ref", "HEAD"}), "refs/heads/main");
  // The tag at the kept root is written anew for its tagger alone; the date stays.
  EXPECT_EQ(repo_.Git({"rev-parse", "old^{commit}"}), root_);
  EXPECT_EQ(repo_.Git({"cat-file", "tag", "old"}),
            "object " + root_ +
                "\ntype commit\ntag old\ntagger Alice <alice@example.org> 1577836800 +0100\n\n"
                "zero");
  EXPECT_EQ(repo_.Git({"reflog", "-1", "--format=%gs", "develop"}),
            "chronoset apply: recreated 6 of 7 commits, moved 3 branches, moved 5 tags");
  const RunResult fsck = RunProgram("git", {"fsck", "--strict"}, repo_.Dir(), repo_.Env());
  EXPECT_EQ(fsck.Status, 0) << fsck.Stdout << fsck.Stderr;

  // Nothing the undo needs is lost to gc, and gc says nothing of the record.
  const RunResult gc = RunProgram("git", {"gc", "--prune=now", "-q"}, repo_.Dir(), repo_.Env());
  EXPECT_EQ(gc.Status, 0);
  EXPECT_EQ(gc.Stderr, "");
  const std::string state = RepoState(repo_);
  const RunResult dry = repo_.Chronoset({"undo", "-dry-run"});
  EXPECT_EQ(dry.Status, 0) << dry.Stderr;
  EXPECT_THAT(MaskLogTimes(dry.Stderr),
              HasSubstr("DATE TIME INFO would move back ref=refs/heads/main from=" + t +
                        " to=" + t_ + "\n"));
  EXPECT_THAT(MaskLogTimes(dry.Stderr),
              HasSubstr("\nDATE TIME INFO dry run: nothing written refs=8\n"));
  EXPECT_EQ(RepoState(repo_), state);

  const RunResult undo = repo_.Chronoset({"undo"});
  EXPECT_EQ(undo.Status, 0) << undo.Stderr;
  EXPECT_EQ(MaskLogTimes(undo.Stderr),
            "DATE TIME INFO moved every ref back to where it was before the last apply refs=8\n");
  EXPECT_EQ(refs(), before);
  EXPECT_EQ(repo_.Git({"cat-file", "tag", "signed"}), signedBytes);
  const RunResult again = repo_.Chronoset({"undo"});
  EXPECT_EQ(again.Status, 0);
  EXPECT_EQ(MaskLogTimes(again.Stderr), "DATE TIME INFO nothing to undo\n");
  EXPECT_EQ(refs(), before);
}

TEST_P(RepositoryTest, UndoRefusesWhenARefMovedSinceAndMovesNothing) {
  exportEdited({});
  ASSERT_EQ(apply({"-tags"}).Status, 0);
  const std::string t = repo_.Git({"rev-parse", "main"});
  const std::string ann = repo_.Git({"rev-parse", "refs/tags/ann"});
  repo_.Git({"update-ref", "refs/tags/ann", root_});
  repo_.Git({"update-ref", "-d", "refs/tags/light"});
  const std::string state = RepoState(repo_);
  const RunResult r = repo_.Chronoset({"undo"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME ERROR cannot undo: refs/tags/ann, which the last apply left at " + ann +
                ", is now at " + root_ + " (and 1 more refs moved since); nothing was moved\n");
  EXPECT_EQ(RepoState(repo_), state);
  EXPECT_EQ(repo_.Git({"rev-parse", "main"}), t);

  // Put back where the apply left them, the undo goes through.
  repo_.Git({"update-ref", "refs/tags/ann", ann});
  repo_.Git({"update-ref", "refs/tags/light", repo_.Git({"rev-parse", "main~2"})});
  EXPECT_EQ(repo_.Chronoset({"undo"}).Status, 0);
  EXPECT_EQ(repo_.Git({"rev-parse", "main", "refs/tags/ann"}), t_ + "\n" + ann_);
}

// A dry run or an apply with nothing to do keeps the record of the last apply that moved refs;
// the next apply that moves refs replaces it.
TEST_P(RepositoryTest, OnlyAnApplyThatMovesRefsReplacesTheRecord) {
  exportEdited({});
  ASSERT_EQ(apply({}).Status, 0);
  const std::string t = repo_.Git({"rev-parse", "main"});
  const std::string record = repo_.Git({"for-each-ref", "refs/chronoset/"});
  ASSERT_EQ(repo_.Chronoset({"export", "-o", csv_}).Status, 0);
  EXPECT_EQ(MaskLogTimes(apply({}).Stderr), "DATE TIME INFO nothing to do\n");
  std::string text = ReadWholeFile(csv_);
  ASSERT_EQ(ReplaceAll(text, "\"Tom\",\"dev", "\"Thomas\",\"dev"), 1u);
  WriteWholeFile(csv_, text);
  ASSERT_EQ(apply({"-dry-run"}).Status, 0);
  EXPECT_EQ(repo_.Git({"for-each-ref", "refs/chronoset/"}), record);

  ASSERT_EQ(apply({}).Status, 0);
  EXPECT_NE(repo_.Git({"for-each-ref", "refs/chronoset/"}), record);
  ASSERT_EQ(repo_.Chronoset({"undo"}).Status, 0);
  EXPECT_EQ(repo_.Git({"rev-parse", "main"}), t);
  EXPECT_EQ(repo_.Git({"for-each-ref", "refs/chronoset/"}), "");
}

TEST_P(RepositoryTest, AFileOfTheOtherModeNamesTheOptionThatAppliesIt) {
  exportEdited({"-branches"});
  RunResult r = apply({});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME ERROR commit count mismatch: CSV has 7, repository has 6; the file lists "
            "the commits of every local branch: apply it with -branches\n");
  exportEdited({});
  r = apply({"-branches"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME ERROR commit count mismatch: CSV has 6, repository has 7; the file lists "
            "the commits of HEAD: apply it without -branches\n");
  // A file of neither gets no advice.
  std::string text = ReadWholeFile(csv_);
  text.erase(text.rfind("\n\""));
  WriteWholeFile(csv_, text + "\n");
  r = apply({"-branches"});
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME ERROR commit count mismatch: CSV has 5, repository has 7\n");
}

TEST_P(RepositoryTest, DetachedHeadStaysWhereItIsWithBranches) {
  repo_.Git({"checkout", "-q", "--detach", m_});
  exportEdited({"-branches"});
  const RunResult dry = apply({"-branches", "-dry-run"});
  EXPECT_EQ(dry.Status, 0) << dry.Stderr;
  EXPECT_THAT(MaskLogTimes(dry.Stderr),
              HasSubstr("DATE TIME INFO would move branch branch=develop old_target=" + d_));
  EXPECT_THAT(MaskLogTimes(dry.Stderr),
              HasSubstr("DATE TIME INFO dry run: nothing written commits=7 changed=2 kept=1 "
                        "recreated=6 commit_signatures_dropped=0 branches=3\n"));
  const RunResult r = apply({"-branches"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(repo_.Git({"rev-parse", "HEAD"}), m_);
  const std::string m = repo_.Git({"rev-parse", "main^"});
  EXPECT_THAT(MaskLogTimes(r.Stderr),
              HasSubstr("DATE TIME INFO rewrote commit history commits=7 changed=2 "
                        "commit_signatures_dropped=0 branches=3 repo=" +
                        repo_.Dir() + "\n"));
  EXPECT_THAT(MaskLogTimes(r.Stderr),
              HasSubstr("DATE TIME WARN HEAD is detached at a replaced commit and stays there; "
                        "check out a branch or the new commit head=" +
                        m_ + " new_commit=" + m + "\n"));
  // Without -branches a detached HEAD is still refused.
  EXPECT_EQ(MaskLogTimes(apply({}).Stderr),
            "DATE TIME ERROR detached HEAD: cannot determine current branch\n");
}

// Without -committer the tagger lines that still name a replaced identity are counted with the
// committer lines; with -committer alone, the tags' own line.
TEST_P(RepositoryTest, TaggerLinesLeftBehindAreCounted) {
  exportEdited({"-branches"});
  RunResult r = apply({"-branches", "-dry-run"});
  EXPECT_THAT(MaskLogTimes(r.Stderr),
              HasSubstr("DATE TIME WARN committer and tagger lines still hold an author identity "
                        "that the file replaces; -committer -tags replaces them too commits=1 "
                        "tags=4\n"));
  r = apply({"-branches", "-committer", "-dry-run"});
  EXPECT_THAT(MaskLogTimes(r.Stderr),
              HasSubstr("DATE TIME WARN tagger lines still hold an author identity that the file "
                        "replaces; -tags replaces them too tags=4\n"));
  r = apply({"-branches", "-committer", "-tags", "-dry-run"});
  EXPECT_THAT(MaskLogTimes(r.Stderr), Not(HasSubstr("tagger lines")));
  EXPECT_THAT(MaskLogTimes(r.Stderr), HasSubstr(" tags=5\n"));
}

INSTANTIATE_TEST_SUITE_P(, RepositoryTest, ::testing::ValuesIn(kObjectFormats), ObjectFormatName);

// git 2.39 prints bytes from outside the object as %B of a commit that ends after its headers.
class NoMessage : public ::testing::TestWithParam<ObjectFormat> {};

TEST_P(NoMessage, ACommitWithoutAMessagePartIsReadAndRecreatedEmpty) {
  GitRepo repo(GetParam());
  const std::string headers = "tree " + repo.Git({"mktree"}) +
                              "\nauthor Alice <alice@example.com> 1704067200 +0000\n"
                              "committer Carol <carol@example.com> 1704067200 +0000\n";
  const std::string bare = WriteCommitObject(repo, headers);
  repo.Git({"update-ref", "refs/heads/main", bare});
  const std::string csv = repo.Tmp("c.csv");
  ASSERT_EQ(repo.Chronoset({"export", "-o", csv}).Status, 0);
  std::string text = ReadWholeFile(csv);
  EXPECT_EQ(text.substr(text.find('\n') + 1),
            "\"" + bare +
                "\",\"Alice\",\"alice@example.com\",\"2024-01-01T00:00:00Z\","
                "\"2024-01-01T00:00:00Z\",\"\"\n");
  ASSERT_EQ(ReplaceAll(text, "\"Alice\"", "\"Alicia\""), 1u);
  WriteWholeFile(csv, text);
  std::string recreated;
  for (int run = 0; run < 2; ++run) {
    const RunResult r = repo.Chronoset({"apply", "-file", csv});
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    const std::string now = repo.Git({"rev-parse", "main"});
    WriteWholeFile(repo.Tmp("raw"), "");
    const RunResult raw = RunProgram("git", {"cat-file", "commit", now}, repo.Dir(), repo.Env());
    std::string expected = headers + "\n";
    ReplaceAll(expected, "author Alice", "author Alicia");
    EXPECT_EQ(raw.Stdout, expected);
    if (run == 0) {
      recreated = now;
      ASSERT_EQ(repo.Chronoset({"undo"}).Status, 0);
    } else {
      EXPECT_EQ(now, recreated);  // the same bytes again
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, NoMessage, ::testing::ValuesIn(kObjectFormats), ObjectFormatName);

}  // namespace
}  // namespace chronoset::e2e

namespace chronoset::e2e {
namespace {

// Killed outright once git index-pack has started on the pack, the apply leaves every reference
// as it was and no undo record. git reads the pack from a file, not from the apply, so it
// stores it whole: commits no ref names, no temporary pack, no garbage (what the README says).
// A second apply goes through.
TEST(KilledApply, LeavesNoRefMovedAndAWholePack) {
  GitRepo repo;
  repo.AddCommits(20);
  const std::string state = RepoState(repo);
  const std::string csv = repo.Tmp("c.csv");
  ASSERT_EQ(repo.Chronoset({"export", "-o", csv}).Status, 0);
  std::string text = ReadWholeFile(csv);
  ASSERT_GT(ReplaceAll(text, "\"Alice\"", "\"Alicia\""), 0u);
  WriteWholeFile(csv, text);
  const std::string packs = repo.Dir() + "/.git/objects/pack";
  const auto packCount = [&] {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(packs))
      n += entry.path().extension() == ".idx";
    return n;
  };
  const std::size_t before = packCount();
  const FakeGit git(repo.Tmp("bin"));
  const RunResult r = RunProgram(
      "sh", {"-c", "\"$0\" \"$@\"; echo $?", CHRONOSET_BIN, "apply", "-file", csv}, repo.Dir(),
      repo.Env(git.Env("index-pack", 1, "kill -9 $PPID; exec /usr/bin/git \"$@\"")));
  EXPECT_EQ(r.Stdout, "137\n");
  for (int i = 0; i < 50 && packCount() == before; ++i)
    ::usleep(100 * 1000);
  EXPECT_EQ(packCount(), before + 1);
  EXPECT_EQ(RepoState(repo), state);
  EXPECT_THAT(repo.Git({"count-objects", "-v"}), HasSubstr("\ngarbage: 0\n"));
  for (const auto& entry : std::filesystem::directory_iterator(repo.Home()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("chronoset-")) << entry.path();

  // The same commits again: git finds the same pack already there.
  const RunResult again = repo.Chronoset({"apply", "-file", csv});
  EXPECT_EQ(again.Status, 0) << again.Stderr;
  EXPECT_EQ(packCount(), before + 1);
  const RunResult fsck = RunProgram("git", {"fsck", "--strict"}, repo.Dir(), repo.Env());
  EXPECT_EQ(fsck.Status, 0) << fsck.Stdout << fsck.Stderr;
}

}  // namespace
}  // namespace chronoset::e2e

namespace chronoset::e2e {
namespace {

// A partial clone holds the commits but not all trees or blobs, and its promisor remote may be
// out of reach. apply reads no tree: with either filter it fetches nothing, works with the
// remote gone, and makes the same new history as a full clone.
TEST(PartialClone, ApplyFetchesNothingAndWorksOffline) {
  GitRepo origin;
  for (int i = 0; i < 6; ++i) {
    // Old blobs of f and old trees are left out by the filters; the checkout needs only the last.
    origin.WriteFile("f", "version " + std::to_string(i) + "\n");
    origin.WriteFile("d" + std::to_string(i) + "/f", std::to_string(i) + "\n");
    origin.Git({"add", "."});
    origin.Commit("c" + std::to_string(i), i == 2 ? "Bob" : "Alice",
                  i == 2 ? "bob@example.com" : "alice@example.com",
                  "2024-01-0" + std::to_string(i + 1) + "T03:04:05+02:00");
  }
  origin.Git({"config", "uploadpack.allowFilter", "true"});
  const std::string url = "file://" + origin.Dir();
  const std::string away = origin.Dir() + ".away";
  const auto trimmed = [](const std::string& dir, const std::vector<std::string>& env,
                          const std::vector<std::string>& args) {
    std::string out = RunProgram("git", args, dir, env).Stdout;
    while (!out.empty() && out.back() == '\n')
      out.pop_back();
    return out;
  };
  std::map<std::string, std::string> tips;
  for (const std::string filter : {"", "blob:none", "tree:0"}) {
    const std::string dir = origin.Tmp("clone-" + (filter.empty() ? "full" : filter));
    std::vector<std::string> clone{"clone", "-q", "--no-local"};
    if (!filter.empty())
      clone.push_back("--filter=" + filter);
    clone.insert(clone.end(), {url, dir});
    std::error_code none;
    std::filesystem::rename(away, origin.Dir(), none);  // back for the clone, after the first
    const RunResult cloned = RunProgram("git", clone, origin.Home(), origin.Env());
    ASSERT_EQ(cloned.Status, 0) << cloned.Stderr;
    EXPECT_EQ(cloned.Stderr, "") << filter;
    const std::vector<std::string> env = origin.Env();
    // The objects the clone lacks, one "?NAME" line each.
    const auto missing = [&] {
      std::istringstream listed(
          RunProgram("git", {"rev-list", "--objects", "--missing=print", "--all"}, dir, env)
              .Stdout);
      std::string lines;
      for (std::string line; std::getline(listed, line);)
        lines += line.starts_with('?') ? line + "\n" : "";
      return lines;
    };
    const std::string absent = missing();
    EXPECT_EQ(absent.empty(), filter.empty()) << filter;
    std::filesystem::rename(origin.Dir(), away);

    const std::string csv = dir + ".csv";
    ASSERT_EQ(Chronoset({"export", "-o", csv}, dir, env).Status, 0);
    std::string text = ReadWholeFile(csv);
    ASSERT_EQ(ReplaceAll(text, "\"Bob\",\"bob@example.com\"", "\"Robert\",\"bob@example.org\""),
              1u);
    WriteWholeFile(csv, text);
    const std::string trace = dir + ".trace";
    const RunResult r = Chronoset({"apply", "-file", csv}, dir, origin.Env({{"GIT_TRACE", trace}}));
    EXPECT_EQ(r.Status, 0) << filter << r.Stderr;
    EXPECT_THAT(ReadWholeFile(trace), Not(HasSubstr("fetch"))) << filter;
    EXPECT_EQ(missing(), absent) << filter;
    tips[filter] = trimmed(dir, env, {"rev-parse", "main"});
    EXPECT_EQ(trimmed(dir, env, {"log", "--format=%an", "-1", "main~3"}), "Robert") << filter;
  }
  EXPECT_EQ(tips["blob:none"], tips[""]);
  EXPECT_EQ(tips["tree:0"], tips[""]);
}

}  // namespace
}  // namespace chronoset::e2e
