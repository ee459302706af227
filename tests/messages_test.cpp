// apply on histories whose messages name commits: a name of a replaced commit, full or short, in
// the message of a recreated commit names the replacement; everything else stays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/harness.h"

namespace chronoset::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// main: dan's root, jane's work, dan's revert of it, dan's fix of the revert that also names the
// root and the work; side, off the root: carol's pick of jane's work, a kept commit once jane is
// replaced. In a SHA-1 and in a SHA-256 repository.
class MessagesTest : public ::testing::TestWithParam<ObjectFormat> {
 protected:
  void SetUp() override {
    root_ = commit({}, "Dan", "root\n", "2024-01-01T00:00:00Z");
    work_ = commit({root_}, "Jane", "work\n", "2024-01-02T00:00:00Z");
    revert_ = commit({work_}, "Dan", "Revert \"work\"\n\nThis reverts commit " + work_ + ".\n",
                     "2024-01-03T00:00:00Z");
    fix_ = commit({revert_}, "Dan", fixMessage(root_, work_, revert_), "2024-01-04T00:00:00Z");
    pick_ = commit({root_}, "Carol", "pick\n\n(cherry picked from commit " + work_ + ")\n",
                   "2024-01-05T00:00:00Z");
    repo_.Git({"update-ref", "refs/heads/main", fix_});
    repo_.Git({"update-ref", "refs/heads/side", pick_});
    repo_.Git({"tag", "v1", revert_});
    csv_ = repo_.Tmp("commits.csv");
    const RunResult r = repo_.Chronoset({"export", "-all", "-o", csv_});
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    std::string text = ReadWholeFile(csv_);
    for (std::size_t at; (at = text.find("jane@old.example")) != std::string::npos;)
      text.replace(at, 16, "jane@new.example");
    WriteWholeFile(csv_, text);
  }

  // The fix names the revert by 12 digits, the root and the work by 7, and has 6 digits of the
  // work and its name in upper case, which are no names.
  static std::string fixMessage(const std::string& root, const std::string& work,
                                const std::string& revert) {
    std::string upper = work;
    for (char& c : upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "Fix the revert\n\nFixes: " + revert.substr(0, 12) + " (\"Revert\", 2024-01-03)\nSee " +
           root.substr(0, 7) + " and " + work.substr(0, 7) + ", not " + work.substr(0, 6) + " or " +
           upper + ".\n";
  }

  std::string commit(std::vector<std::string> parents, const std::string& who,
                     const std::string& message, const std::string& date) const {
    RawCommit c;
    c.parents = std::move(parents);
    c.authorName = c.committerName = who;
    c.authorEmail = c.committerEmail =
        who == "Jane" ? "jane@old.example" : lower(who) + "@example.com";
    c.authorDate = c.committerDate = date;
    c.message = message;
    return MakeCommit(repo_, c);
  }

  static std::string lower(std::string s) {
    for (char& c : s)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  RunResult apply(std::vector<std::string> options) const {
    options.insert(options.begin(), {"apply", "-all", "-committer", "-file", csv_});
    return repo_.Chronoset(options);
  }

  void expectFsckClean() const {
    const RunResult fsck = RunProgram("git", {"fsck", "--strict"}, repo_.Dir(), repo_.Env());
    EXPECT_EQ(fsck.Status, 0) << fsck.Stderr;
  }

  GitRepo repo_{GetParam()};
  std::string root_, work_, revert_, fix_, pick_;
  std::string csv_;
};

TEST_P(MessagesTest, NamesOfReplacedCommitsNameTheirReplacements) {
  const RunResult r = apply({});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  const std::string work = repo_.Git({"rev-parse", "main~2"});
  const std::string revert = repo_.Git({"rev-parse", "main~1"});
  const std::string fix = repo_.Git({"rev-parse", "main"});
  EXPECT_NE(work, work_);
  EXPECT_EQ(repo_.Git({"rev-parse", "main~3"}), root_);
  EXPECT_EQ(repo_.Git({"rev-parse", "side"}), pick_);  // kept, its message as it was
  EXPECT_EQ(repo_.Git({"rev-parse", "v1"}), revert);

  // Each name is the new one cut to the old length; every other byte stays.
  EXPECT_EQ(repo_.Git({"log", "-1", "--format=%B", revert}),
            "Revert \"work\"\n\nThis reverts commit " + work + ".");
  std::string upper = work_;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(repo_.Git({"log", "-1", "--format=%B", fix}),
            "Fix the revert\n\nFixes: " + revert.substr(0, 12) + " (\"Revert\", 2024-01-03)\nSee " +
                root_.substr(0, 7) + " and " + work.substr(0, 7) + ", not " + work_.substr(0, 6) +
                " or " + upper + ".");
  // And each resolves to the new commit.
  EXPECT_EQ(repo_.Git({"rev-parse", revert.substr(0, 12)}), revert);
  EXPECT_EQ(repo_.Git({"rev-parse", work.substr(0, 7)}), work);

  const std::string closing =
      "INFO rewrote commit history branch=main commits=5 changed=1 "
      "old_tip=" +
      fix_ + " new_tip=" + fix + " messages=2 ";
  EXPECT_THAT(MaskLogTimes(r.Stderr), HasSubstr(closing));
  EXPECT_THAT(MaskLogTimes(r.Stderr),
              HasSubstr("DATE TIME WARN messages of kept commits name replaced commits, and keep "
                        "the old names commits=1\n"));
  expectFsckClean();
}

TEST_P(MessagesTest, DryRunListsTheMessagesThatChange) {
  const std::string objects = repo_.Git({"count-objects"});
  const RunResult r = apply({"-dry-run"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  const std::string out = MaskLogTimes(r.Stderr);
  EXPECT_THAT(out, HasSubstr("DATE TIME INFO would change message line=4 commit=" + revert_ +
                             " names=1\nDATE TIME INFO would change message line=5 commit=" + fix_ +
                             " names=2\n"));
  EXPECT_THAT(out, HasSubstr(" INFO dry run: nothing written commits=5 changed=1 kept=2 "
                             "recreated=3 messages=2 commit_signatures_dropped=0 "));
  EXPECT_THAT(out, HasSubstr("WARN messages of kept commits name replaced commits"));
  EXPECT_EQ(repo_.Git({"count-objects"}), objects);
  EXPECT_EQ(repo_.Git({"rev-parse", "main"}), fix_);
}

TEST_P(MessagesTest, KeepMessagesKeepsEveryMessage) {
  const std::string before = repo_.Git({"log", "--format=%B%x00", "main", "side"});
  RunResult r = apply({"-keep-messages", "-dry-run"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(r.Stderr, Not(HasSubstr("message")));
  r = apply({"-keep-messages"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(r.Stderr, Not(HasSubstr("message")));
  EXPECT_NE(repo_.Git({"rev-parse", "main"}), fix_);
  EXPECT_EQ(repo_.Git({"log", "--format=%B%x00", "main", "side"}), before);
  expectFsckClean();
}

INSTANTIATE_TEST_SUITE_P(, MessagesTest, ::testing::ValuesIn(kObjectFormats), ObjectFormatName);

// Eleven reverts of one commit: the dry run lists ten messages and counts the rest. The revert
// listed before the commit it names (its clock behind) is written after it all the same.
TEST(MessagesOrder, ListsTenMessagesAndWritesANamedCommitFirst) {
  GitRepo repo;
  RawCommit c;
  c.message = "root\n";
  c.authorDate = c.committerDate = "2024-01-01T00:00:00Z";
  const std::string root = MakeCommit(repo, c);
  c.parents = {root};
  c.message = "side\n";
  c.authorDate = c.committerDate = "2024-02-01T00:00:00Z";
  const std::string side = MakeCommit(repo, c);
  std::string tip = root;
  for (int i = 0; i < 11; ++i) {
    c.parents = {tip};
    c.message = "revert " + std::to_string(i) + "\n\nThis reverts commit " + side + ".\n";
    c.authorDate = c.committerDate = "2024-01-0" + std::to_string(2 + i % 8) + "T00:00:00Z";
    tip = MakeCommit(repo, c);
  }
  c.parents = {tip, side};
  c.message = "merge\n";
  c.authorDate = c.committerDate = "2024-03-01T00:00:00Z";
  tip = MakeCommit(repo, c);
  repo.Git({"update-ref", "refs/heads/main", tip});
  const std::string csv = repo.Tmp("commits.csv");
  ASSERT_EQ(repo.Chronoset({"export", "-o", csv}).Status, 0);
  std::string text = ReadWholeFile(csv);
  text.replace(text.find("alice@example.com"), 17, "alice@new.example");  // the root's row
  WriteWholeFile(csv, text);

  RunResult r = repo.Chronoset({"apply", "-dry-run", "-file", csv});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  const std::string out = MaskLogTimes(r.Stderr);
  std::size_t listed = 0;
  for (std::size_t at = 0; (at = out.find("INFO would change message ", at)) != std::string::npos;
       ++at)
    ++listed;
  EXPECT_EQ(listed, 10u);
  EXPECT_THAT(out, HasSubstr("DATE TIME INFO and 1 more messages would change\n"));
  EXPECT_THAT(out, HasSubstr(" recreated=14 messages=11 "));

  r = repo.Chronoset({"apply", "-file", csv});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  const std::string newSide = repo.Git({"rev-parse", "main^2"});
  EXPECT_NE(newSide, side);
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%B", "main^1"}),
            "revert 10\n\nThis reverts commit " + newSide + ".");
  const RunResult fsck = RunProgram("git", {"fsck", "--strict"}, repo.Dir(), repo.Env());
  EXPECT_EQ(fsck.Status, 0) << fsck.Stderr;
}

// A commit that the object reader cannot take (a NUL byte in its header) is written once git log
// has printed it; a commit whose message names it waits for it, though it does not descend from
// it.
TEST(MessagesOrder, ACommitWaitsForTheCommitItsMessageNames) {
  GitRepo repo;
  RawCommit c;
  c.message = "root\n";
  c.authorDate = c.committerDate = "2024-01-01T00:00:00Z";
  const std::string root = MakeCommit(repo, c);
  c.parents = {root};
  c.message = "odd\n";
  c.headers = std::string("x a\0b\n", 6);
  c.authorDate = c.committerDate = "2024-01-02T00:00:00Z";
  const std::string odd = MakeCommit(repo, c);
  c.message = "after " + odd + "\n";
  c.headers.clear();
  c.authorDate = c.committerDate = "2024-01-03T00:00:00Z";
  const std::string after = MakeCommit(repo, c);
  c.parents = {odd, after};
  c.message = "merge\n";
  c.authorDate = c.committerDate = "2024-01-04T00:00:00Z";
  repo.Git({"update-ref", "refs/heads/main", MakeCommit(repo, c)});
  const std::string csv = repo.Tmp("commits.csv");
  ASSERT_EQ(repo.Chronoset({"export", "-o", csv}).Status, 0);
  std::string text = ReadWholeFile(csv);
  text.replace(text.find("alice@example.com"), 17, "alice@new.example");  // the root's row
  WriteWholeFile(csv, text);

  const RunResult r = repo.Chronoset({"apply", "-file", csv});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%B", "main^2"}),
            "after " + repo.Git({"rev-parse", "main^1"}));
  EXPECT_NE(repo.Git({"rev-parse", "main^1"}), odd);
}

}  // namespace
}  // namespace chronoset::e2e
