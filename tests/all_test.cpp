// -all: the file lists every commit of every local branch and tag, so that history reached only
// through a tag is fixed with the rest; branches and tags move, and with -committer every tag's
// tagger line follows, a tag of a blob's included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/harness.h"

namespace chronoset::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::map<std::string, std::string> kAlice = {{"GIT_COMMITTER_NAME", "Alice"},
                                                   {"GIT_COMMITTER_EMAIL", "alice@old.example"}};

class AllTest : public ::testing::TestWithParam<ObjectFormat> {
 protected:
  // main: c1 - c2; c3 grew from c1 on a branch since deleted, reached by the annotated tag
  // v-old alone; "key" tags a blob. Alice authored and committed every commit and tagged both.
  void SetUp() override {
    c1_ = commit("one", "2024-01-01T10:00:00Z");
    repo_.Git({"checkout", "-q", "-b", "old"});
    c3_ = commit("three", "2024-01-03T10:00:00Z");
    repo_.Git({"tag", "-a", "v-old", "-m", "the old line"}, kAlice);
    repo_.Git({"checkout", "-q", "main"});
    repo_.Git({"branch", "-q", "-D", "old"});
    c2_ = commit("two", "2024-01-02T10:00:00Z");
    repo_.WriteFile("key.txt", "a key\n");
    const std::string blob = repo_.Git({"hash-object", "-w", "key.txt"});
    repo_.Git({"tag", "-a", "key", "-m", "a key", blob}, kAlice);
    std::remove((repo_.Dir() + "/key.txt").c_str());
    csv_ = repo_.Tmp("commits.csv");
  }

  std::string commit(const std::string& message, const std::string& date) const {
    std::map<std::string, std::string> env = kAlice;
    env["GIT_COMMITTER_DATE"] = date;
    repo_.WriteFile(message + ".txt", message + "\n");
    repo_.Git({"add", message + ".txt"});
    repo_.Git({"commit", "-q", "-m", message}, {{"GIT_AUTHOR_NAME", "Alice"},
                                                {"GIT_AUTHOR_EMAIL", "alice@old.example"},
                                                {"GIT_AUTHOR_DATE", date},
                                                {"GIT_COMMITTER_NAME", "Alice"},
                                                {"GIT_COMMITTER_EMAIL", "alice@old.example"},
                                                {"GIT_COMMITTER_DATE", date}});
    return repo_.Git({"rev-parse", "HEAD"});
  }

  // Exports with the options, every old address replaced.
  void exportEdited(const std::vector<std::string>& options) const {
    std::vector<std::string> args = {"export", "-o", csv_};
    args.insert(args.end(), options.begin(), options.end());
    const RunResult r = repo_.Chronoset(args);
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    std::string text = ReadWholeFile(csv_);
    ReplaceAll(text, "alice@old.example", "alice@new.example");
    WriteWholeFile(csv_, text);
  }

  GitRepo repo_{GetParam()};
  std::string c1_, c2_, c3_, csv_;
};

TEST_P(AllTest, HistoryReachedOnlyThroughATagIsListedAndFixed) {
  const RunResult head = repo_.Chronoset({"export"});
  ASSERT_EQ(head.Status, 0) << head.Stderr;
  EXPECT_THAT(head.Stdout, Not(HasSubstr(c3_)));
  exportEdited({"-all"});
  const std::string rows = ReadWholeFile(csv_);
  EXPECT_LT(rows.find(c1_), rows.find(c2_));
  EXPECT_LT(rows.find(c2_), rows.find(c3_));  // the order of rev-list --branches --tags

  // The file is of the other scope: apply says which option applies it.
  const RunResult wrong = repo_.Chronoset({"apply", "-file", csv_});
  EXPECT_EQ(wrong.Status, 1);
  EXPECT_THAT(wrong.Stderr, HasSubstr("commit count mismatch: CSV has 3, repository has 2; the "
                                      "file lists the commits of every local branch and tag: "
                                      "apply it with -all\n"));

  const std::string before = repo_.Git({"for-each-ref"});
  const RunResult r = repo_.Chronoset({"apply", "-all", "-committer", "-file", csv_});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr(" branches=1 tags=2 "));
  // The old address is in no author, committer or tagger line of the branches and tags.
  const std::string lines = repo_.Git({"log", "--branches", "--tags", "--format=%ae %ce"}) +
                            repo_.Git({"cat-file", "tag", "v-old"}) +
                            repo_.Git({"cat-file", "tag", "key"});
  EXPECT_THAT(lines, Not(HasSubstr("alice@old.example")));
  EXPECT_THAT(repo_.Git({"cat-file", "tag", "key"}), HasSubstr("tagger Alice <alice@new.example>"));
  EXPECT_EQ(repo_.Git({"log", "-1", "--format=%s %ae", "v-old"}), "three alice@new.example");
  RunResult fsck = RunProgram("git", {"fsck", "--strict"}, repo_.Dir(), repo_.Env());
  EXPECT_EQ(fsck.Status, 0) << fsck.Stdout << fsck.Stderr;

  const RunResult undo = repo_.Chronoset({"undo"});
  ASSERT_EQ(undo.Status, 0) << undo.Stderr;
  EXPECT_EQ(repo_.Git({"for-each-ref"}), before);
}

// Without -all, the tags at history the file leaves out are named when that history still
// holds an identity the file replaces.
TEST_P(AllTest, WithoutAllTheTagsOutsideTheFileAreNamed) {
  exportEdited({});
  for (const bool dryRun : {true, false}) {
    std::vector<std::string> args = {"apply", "-committer", "-tags", "-file", csv_};
    if (dryRun)
      args.push_back("-dry-run");
    const RunResult r = repo_.Chronoset(args);
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_THAT(MaskLogTimes(r.Stderr),
                HasSubstr("DATE TIME WARN tags point at history the file does not list, which "
                          "still holds an identity the file replaces; export and apply with -all "
                          "to fix it too tags=1 tag_names=v-old\n"));
  }
  EXPECT_EQ(repo_.Git({"log", "-1", "--format=%ae", "v-old"}), "alice@old.example");
}

INSTANTIATE_TEST_SUITE_P(, AllTest, ::testing::ValuesIn(kObjectFormats), ObjectFormatName);

}  // namespace
}  // namespace chronoset::e2e
