// apply and the references left at replaced commits: without -tags a warning names them; with
// it, lightweight, annotated, signed and nested tags move with the branch in one transaction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "tests/harness.h"

namespace chronoset::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// root - x - y - m - t on main, with s from x merged at m and still on branch side. Tags:
// base (annotated) on root, ann (annotated) on x, light on y, outer (a tag of ann), sidetag on
// s, signed (annotated and signed) on m. origin/main is at t, origin/HEAD names it.
// In a SHA-1 and in a SHA-256 repository.
class TagsTest : public ::testing::TestWithParam<ObjectFormat> {
 protected:
  void SetUp() override {
    RawCommit c;
    const auto commit = [&](const std::string& author, const std::string& date,
                            std::vector<std::string> parents) {
      c.authorName = author;
      c.authorDate = c.committerDate = date;
      c.parents = std::move(parents);
      c.message = author + "\n";
      return MakeCommit(repo_, c);
    };
    root_ = commit("Rob", "2024-01-01T00:00:00Z", {});
    x_ = commit("Alice", "2024-01-02T00:00:00Z", {root_});
    s_ = commit("Sam", "2024-01-03T00:00:00Z", {x_});
    y_ = commit("Yan", "2024-01-04T00:00:00Z", {x_});
    m_ = commit("Mia", "2024-01-05T00:00:00Z", {y_, s_});
    t_ = commit("Tom", "2024-01-06T00:00:00Z", {m_});
    repo_.Git({"update-ref", "refs/heads/main", t_});
    repo_.Git({"update-ref", "refs/heads/side", s_});
    repo_.Git({"update-ref", "refs/remotes/origin/main", t_});
    repo_.Git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});

    const std::string base = MakeTag(repo_, {.object = root_, .name = "base", .message = "b\n"});
    ann_ = MakeTag(repo_, {.object = x_, .name = "ann", .message = "release 1\n\nnotes\n"});
    signed_ = MakeTag(repo_, {.object = m_, .name = "signed", .message = "2\n", .signature = true});
    outer_ = MakeTag(repo_, {.object = ann_, .type = "tag", .name = "outer", .message = "o\n"});
    for (const auto& [name, object] : std::map<std::string, std::string>{{"base", base},
                                                                         {"ann", ann_},
                                                                         {"light", y_},
                                                                         {"outer", outer_},
                                                                         {"sidetag", s_},
                                                                         {"signed", signed_}}) {
      repo_.Git({"update-ref", "refs/tags/" + name, object});
    }
    csv_ = repo_.Tmp("commits.csv");

    // Alice's row is edited: x and everything after it is recreated, the root is kept.
    const RunResult r = repo_.Chronoset({"export", "-o", csv_});
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    std::string text = ReadWholeFile(csv_);
    ASSERT_EQ(ReplaceAll(text, "\"Alice\",", "\"Alicia\","), 1u);
    WriteWholeFile(csv_, text);
    std::stringstream in(text);
    int n = 1;
    for (std::string line; std::getline(in, line); ++n) {
      if (line.find(x_) != std::string::npos)
        xLine_ = n;
    }
  }

  RunResult apply(std::vector<std::string> options,
                  const std::map<std::string, std::string>& env = {}) const {
    options.insert(options.begin(), {"apply", "-file", csv_});
    return repo_.Chronoset(options, env);
  }

  std::string tags() const {
    return repo_.Git({"for-each-ref", "--format=%(refname) %(objectname)", "refs/tags"});
  }

  GitRepo repo_{GetParam()};
  std::string root_, x_, s_, y_, m_, t_, ann_, signed_, outer_, csv_;
  int xLine_ = 0;
};

const std::string kBranchesLeft =
    "branches=1 branch_names=side remote_branches=1 remote_branch_names=origin/main\n";
const std::string kPublished =
    "DATE TIME WARN recreated commits were already pushed (a remote-tracking branch holds them); "
    "others who have them must fetch and rebase onto the new history published=5\n";
const std::string kRefsWarning =
    "DATE TIME WARN refs still hold replaced commits; -branches moves branches, a forced push "
    "moves remote-tracking branches ";

TEST_P(TagsTest, WithoutTagsTheRefsLeftBehindAreNamed) {
  const std::string before = tags();
  for (const bool dryRun : {true, false}) {
    const RunResult r =
        apply(dryRun ? std::vector<std::string>{"-dry-run"} : std::vector<std::string>{});
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_THAT(MaskLogTimes(r.Stderr),
                HasSubstr("DATE TIME WARN refs still hold replaced commits; -tags moves tags, "
                          "-branches moves branches, a forced push moves remote-tracking branches "
                          "tags=5 tag_names=\"ann light outer sidetag signed\" " +
                          kBranchesLeft + kPublished));
    EXPECT_EQ(tags(), before);
  }
}

// The new commits are hashed, not written: the dry run names the commits the apply then makes.
TEST_P(TagsTest, DryRunListsEachTagThatWouldMoveAndWritesNothing) {
  const std::string state = RepoState(repo_);
  const std::string objects = repo_.Git({"count-objects"});
  const RunResult r = apply({"-dry-run", "-tags"});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(RepoState(repo_), state);
  EXPECT_EQ(repo_.Git({"count-objects"}), objects);

  ASSERT_EQ(apply({"-tags"}).Status, 0);
  const std::string m = repo_.Git({"rev-parse", "main^"});
  const std::string y = repo_.Git({"rev-parse", "main^^1"});
  const std::string s = repo_.Git({"rev-parse", "main^^2"});
  const std::string x = repo_.Git({"rev-parse", "main^^1^"});
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME INFO would change line=" + std::to_string(xLine_) + " commit=" + x_ +
                " author_name.old=Alice author_name.new=Alicia\n"
                "DATE TIME INFO would move tag tag=ann old_target=" +
                x_ + " new_target=" + x +
                "\nDATE TIME INFO would move tag tag=light old_target=" + y_ + " new_target=" + y +
                "\nDATE TIME INFO would move tag tag=outer old_target=" + x_ + " new_target=" + x +
                "\nDATE TIME INFO would move tag tag=sidetag old_target=" + s_ +
                " new_target=" + s + "\nDATE TIME INFO would move tag tag=signed old_target=" + m_ +
                " new_target=" + m +
                "\nDATE TIME INFO dry run: nothing written commits=6 changed=1 kept=1 recreated=5 "
                "commit_signatures_dropped=0 tags=5\n" +
                kRefsWarning + kBranchesLeft + kPublished);
}

TEST_P(TagsTest, TagsMoveWithTheBranch) {
  const std::string base = repo_.Git({"rev-parse", "refs/tags/base"});
  const std::string annObject = repo_.Git({"cat-file", "tag", "ann"});
  const RunResult r = apply({"-tags"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  const std::string t = repo_.Git({"rev-parse", "main"});
  const std::string m = repo_.Git({"rev-parse", "main^"});
  const std::string y = repo_.Git({"rev-parse", "main^^1"});
  const std::string s = repo_.Git({"rev-parse", "main^^2"});
  const std::string x = repo_.Git({"rev-parse", "main^^1^"});
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME INFO rewrote commit history branch=main commits=6 changed=1 old_tip=" + t_ +
                " new_tip=" + t + " commit_signatures_dropped=0 tags=5 signatures_dropped=1 repo=" +
                repo_.Dir() + "\n" + kRefsWarning + kBranchesLeft + kPublished +
                "DATE TIME INFO chronoset undo puts the moved refs back refs=6\n"
                "DATE TIME WARN history was rewritten; use git push --force-with-lease if the "
                "branch was already pushed\n");
  EXPECT_EQ(repo_.Git({"log", "-1", "--format=%an", x}), "Alicia");

  EXPECT_EQ(repo_.Git({"rev-parse", "refs/tags/light", "refs/tags/sidetag"}), y + "\n" + s);
  EXPECT_EQ(repo_.Git({"rev-parse", "refs/tags/base"}), base);
  // An annotated tag keeps every byte but its target; a signed one loses its signature.
  const std::string ann = repo_.Git({"rev-parse", "refs/tags/ann"});
  std::string expected = annObject;
  ASSERT_EQ(ReplaceAll(expected, x_, x), 1u);
  EXPECT_EQ(repo_.Git({"cat-file", "tag", ann}), expected);
  EXPECT_EQ(repo_.Git({"cat-file", "tag", "signed"}),
            "object " + m +
                "\ntype commit\ntag signed\ntagger Tagger <tagger@example.com> 1577836800 "
                "+0000\n\n2");
  // The tag of a tag is written anew over the new inner tag.
  EXPECT_EQ(repo_.Git({"cat-file", "tag", "outer"}),
            "object " + ann +
                "\ntype tag\ntag outer\ntagger Tagger <tagger@example.com> 1577836800 +0000\n\no");
  EXPECT_EQ(repo_.Git({"rev-parse", "outer^{commit}"}), x);

  EXPECT_EQ(repo_.Git({"describe", "main"}), "signed-1-g" + t.substr(0, 7));
  const std::string tagged = repo_.Git({"rev-list", "--tags"});
  for (const std::string& old : {x_, s_, y_, m_})
    EXPECT_THAT(tagged, Not(HasSubstr(old)));
  EXPECT_EQ(repo_.Git({"tag", "--contains", x}), "ann\nlight\nouter\nsidetag\nsigned");
  EXPECT_EQ(repo_.Git({"reflog", "-1", "--format=%gs", "main"}),
            "chronoset apply: recreated 5 of 6 commits, moved 5 tags");
  const RunResult fsck = RunProgram("git", {"fsck", "--strict"}, repo_.Dir(), repo_.Env());
  EXPECT_EQ(fsck.Status, 0) << fsck.Stdout << fsck.Stderr;
}

// Another process moves a tag after apply read it: the transaction fails and no ref moves.
TEST_P(TagsTest, ATagMovedMeanwhileMovesNothing) {
  const FakeGit git(repo_.Tmp("bin"));
  std::string expected = tags();
  ASSERT_EQ(ReplaceAll(expected, "refs/tags/light " + y_, "refs/tags/light " + root_), 1u);
  const RunResult r = apply(
      {"-tags"}, git.Env("update-ref", 1, "/usr/bin/git update-ref refs/tags/light " + root_));
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME ERROR update ref refs/heads/main and 5 tags: git update-ref: fatal: "
            "prepare: cannot lock ref 'refs/tags/light': is at " +
                root_ + " but expected " + y_ + "; no ref was moved\n");
  EXPECT_EQ(repo_.Git({"rev-parse", "main"}), t_);
  EXPECT_EQ(tags(), expected);
}

INSTANTIATE_TEST_SUITE_P(, TagsTest, ::testing::ValuesIn(kObjectFormats), ObjectFormatName);

// However many tags there are, one for-each-ref finds them; lightweight ones move without any
// further git process.
TEST(TagsScale, AThousandTagsTakeOneLookup) {
  GitRepo repo;
  repo.AddCommits(3);
  const std::string first = repo.Git({"rev-parse", "main~2"});
  std::string packed = "# pack-refs with: peeled fully-peeled sorted \n";
  for (int i = 0; i < 1000; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "t%04d", i);
    packed += first + " refs/tags/" + name + "\n";
  }
  WriteWholeFile(repo.Dir() + "/.git/packed-refs", packed);
  const std::string csv = repo.Tmp("c.csv");
  ASSERT_EQ(repo.Chronoset({"export", "-o", csv}).Status, 0);
  std::string text = ReadWholeFile(csv);
  text.replace(text.find("\"Alice\""), 7, "\"Alicia\"");
  WriteWholeFile(csv, text);

  const FakeGit git(repo.Tmp("bin"));
  // The first pass, then the shallow check of the recreated root.
  const std::string reading = "rev-parse\nrev-parse\ndiff\ndiff\n" + kWalkGit + "cat-file\n";
  RunResult r = repo.Chronoset({"apply", "-dry-run", "-file", csv}, git.Env());
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(MaskLogTimes(r.Stderr),
              HasSubstr("\nDATE TIME WARN refs still hold replaced commits; -tags moves tags "
                        "tags=1000 tag_names=\"t0000 t0001 t0002 t0003 t0004\"\n"));
  EXPECT_EQ(git.Log(), reading + "for-each-ref\ncat-file\n");

  r = repo.Chronoset({"apply", "-dry-run", "-tags", "-file", csv}, git.Env());
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  const std::string out = MaskLogTimes(r.Stderr);
  EXPECT_THAT(out, HasSubstr("INFO would move tag tag=t0009 old_target=" + first + " new_target="));
  EXPECT_THAT(out, HasSubstr("\nDATE TIME INFO and 990 more tags would move\n"));
  EXPECT_THAT(out, Not(HasSubstr("tag=t0010")));
  EXPECT_THAT(out, HasSubstr(" recreated=3 commit_signatures_dropped=0 tags=1000\n"));
  // The new commits named in this process, by a writer that runs no git: the second pass's
  // cat-file alone.
  EXPECT_EQ(git.Log(), reading + "for-each-ref\ncat-file\n");

  r = repo.Chronoset({"apply", "-tags", "-file", csv}, git.Env());
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr(" tags=1000 signatures_dropped=0 repo=" + repo.Dir() + "\n"));
  // The refs are read before anything is written; the undo record goes through the tag writer.
  EXPECT_EQ(git.Log(),
            reading + "for-each-ref\nrev-parse\ncat-file\nindex-pack\nhash-object\nupdate-ref\n");
  std::string expected;
  const std::string moved = repo.Git({"rev-parse", "main~2"});
  for (int i = 0; i < 1000; ++i)
    expected += (i == 0 ? "" : "\n") + moved;
  EXPECT_EQ(repo.Git({"for-each-ref", "--format=%(objectname)", "refs/tags"}), expected);
}

}  // namespace
}  // namespace chronoset::e2e
