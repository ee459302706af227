// apply -committer on real repositories: an author identity that the file replaces is replaced
// in the committer lines too, on commits the person made, committed for others, or neither.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tests/harness.h"

namespace chronoset::e2e {
namespace {

using ::testing::HasSubstr;

// dan's root; jane's own commit; bob's commit that jane committed; jane's commit that carol
// committed; jane's own commit again. In a SHA-1 and in a SHA-256 repository.
class CommitterTest : public ::testing::TestWithParam<ObjectFormat> {
 protected:
  void SetUp() override {
    const struct {
      std::string author, authorEmail, committer, committerEmail, date;
    } commits[] = {
        {"Dan", "dan@example.com", "Dan", "dan@example.com", "2024-01-01T00:00:00Z"},
        {"Jane", kOld, "Jane", kOld, "2024-01-02T00:00:00+01:00"},
        {"Bob", "bob@example.com", "Jane", kOld, "2024-01-03T00:00:00Z"},
        {"Jane", kOld, "Carol", "carol@example.com", "2024-01-04T00:00:00Z"},
        {"Jane", kOld, "Jane", kOld, "2024-01-05T00:00:00-05:00"},
    };
    // Declared outside the loop because parents carries over: it is empty for the first commit,
    // which becomes the root, and afterwards holds the commit made just before.
    RawCommit c;
    for (const auto& k : commits) {
      c.authorName = k.author;
      c.authorEmail = k.authorEmail;
      c.committerName = k.committer;
      c.committerEmail = k.committerEmail;
      c.authorDate = k.date;
      c.committerDate = k.date;
      c.message = k.author + "'s work\n";
      hashes_.push_back(MakeCommit(repo_, c));
      c.parents = {hashes_.back()};
    }
    // Has to come before the export, which reads the history that HEAD reaches.
    repo_.Git({"update-ref", "refs/heads/main", hashes_.back()});
    csv_ = repo_.Tmp("commits.csv");
    const RunResult r = repo_.Chronoset({"export", "-o", csv_});
    // A fatal failure in SetUp keeps the test body from running, so no test edits an incomplete
    // export.
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    std::stringstream in(ReadWholeFile(csv_));
    // Splitting at newlines works because each row fills exactly one line; a message of several
    // lines would shift the indexes that replaceJane and the tests use.
    for (std::string line; std::getline(in, line);)
      lines_.push_back(line);
  }

  // Replaces jane's old identity in the rows of the given commits.
  void replaceJane(std::initializer_list<std::size_t> commits, const std::string& to) {
    for (const std::size_t i : commits) {
      // The added 1 skips the header.
      std::string& line = lines_[i + 1];
      // The search takes the first quoted name and email pair in the row. The replacement must
      // therefore bring its own quotes and the comma between the two cells.
      const std::string from = "\"Jane\",\"" + std::string(kOld) + "\"";
      const std::size_t at = line.find(from);
      ASSERT_NE(at, std::string::npos) << line;
      // The edit stays in lines_, so a second call adds to the first instead of starting again
      // from the export.
      line.replace(at, from.size(), to);
    }
    std::string text;
    for (const std::string& line : lines_)
      text += line + "\n";
    // The file is written even for an empty list of commits, which is how a test saves an edit it
    // made in lines_ itself.
    WriteWholeFile(csv_, text);
  }

  // options is a copy, so putting the command and file in front leaves the caller's list alone.
  RunResult apply(std::vector<std::string> options) const {
    options.insert(options.begin(), {"apply", "-file", csv_});
    return repo_.Chronoset(options);
  }

  static constexpr const char* kOld = "jane@old.example";
  // gtest sets the parameter before it constructs the fixture, so GetParam() can be used in a
  // member initializer.
  GitRepo repo_{GetParam()};
  // Oldest first, as SetUp made them; a rewrite does not update them, so they go on naming the
  // original commits.
  std::vector<std::string> hashes_;
  // The header is at index 0, followed by one row per commit.
  std::vector<std::string> lines_;
  std::string csv_;
};

// Editing rows 1 and 3 recreates four commits, since every descendant of commit 1 gets a new
// parent; only dan's root is kept. jane committed commits 1, 2 and 4, hence the three in the
// warning.
TEST_P(CommitterTest, DryRunListsTheCommitterCellsAndCountsTheirCommits) {
  replaceJane({1, 3}, "\"Jane Doe\",\"jane@new.example\"");
  // The object count is taken before both dry runs and compared at the end, to show that they
  // stored nothing in the repository.
  const std::string objects = repo_.Git({"count-objects"});

  // Without -committer the old identity stays in three committer lines, and apply says so.
  RunResult r = apply({"-dry-run"});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  const std::string author =
      " author_name.old=Jane author_name.new=\"Jane Doe\" author_email.old=jane@old.example "
      "author_email.new=jane@new.example";
  const std::string committer =
      " committer_name.old=Jane committer_name.new=\"Jane Doe\" "
      "committer_email.old=jane@old.example committer_email.new=jane@new.example";
  // n is the commit's index: n = 1 gives line=3 with hashes_[1].
  const auto line = [&](int n, const std::string& cells) {
    return "DATE TIME INFO would change line=" + std::to_string(n + 2) + " commit=" + hashes_[n] +
           cells + "\n";
  };
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            line(1, author) + line(3, author) +
                "DATE TIME INFO dry run: nothing written commits=5 changed=2 kept=1 recreated=4 "
                "commit_signatures_dropped=0\n"
                "DATE TIME WARN committer lines still hold an author identity that the file "
                "replaces; -committer replaces them too commits=3\n");

  // With it, the commits jane committed change too, her unedited last row among them; carol's
  // committer line stays. Only the rows' own edits count as changed.
  r = apply({"-dry-run", "-committer"});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            line(1, author + committer) + line(2, committer) + line(3, author) +
                line(4, committer) +
                "DATE TIME INFO dry run: nothing written commits=5 changed=2 kept=1 recreated=4 "
                "commit_signatures_dropped=0\n");
  EXPECT_EQ(repo_.Git({"rev-parse", "main"}), hashes_.back());
  EXPECT_EQ(repo_.Git({"count-objects"}), objects);
}

TEST_P(CommitterTest, CommitterLinesTakeTheNewIdentityAndKeepTheirDates) {
  replaceJane({1, 3}, "\"Jane Doe\",\"jane@new.example\"");
  const RunResult r = apply({"-committer"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(MaskLogTimes(r.Stderr),
              HasSubstr("DATE TIME INFO rewrote commit history branch=main commits=5 changed=2 "));
  EXPECT_THAT(r.Stderr, ::testing::Not(HasSubstr("committer lines")));
  // %cI prints the committer date with its own offset, so +01:00 and -05:00 show that dates and
  // zones survive. The last commit's row was not edited: its author stays Jane while its committer
  // becomes Jane Doe.
  EXPECT_EQ(repo_.Git({"log", "--reverse", "--format=%an <%ae>|%cn <%ce>|%cI", "main"}),
            "Dan <dan@example.com>|Dan <dan@example.com>|2024-01-01T00:00:00+00:00\n"
            "Jane Doe <jane@new.example>|Jane Doe <jane@new.example>|2024-01-02T00:00:00+01:00\n"
            "Bob <bob@example.com>|Jane Doe <jane@new.example>|2024-01-03T00:00:00+00:00\n"
            "Jane Doe <jane@new.example>|Carol <carol@example.com>|2024-01-04T00:00:00+00:00\n"
            "Jane <jane@old.example>|Jane Doe <jane@new.example>|2024-01-05T00:00:00-05:00");
  // Four steps back from the new tip is the root, which nothing changed, so it keeps its hash.
  EXPECT_EQ(repo_.Git({"rev-parse", "main~4"}), hashes_[0]);
  EXPECT_THAT(repo_.Git({"reflog", "-1", "--format=%gs", "main"}),
              HasSubstr("recreated 4 of 5 commits"));
  // Started directly so that status and stderr can be checked; --strict makes git examine the
  // format of the rewritten commits closely.
  const RunResult fsck = RunProgram("git", {"fsck", "--strict"}, repo_.Dir(), repo_.Env());
  EXPECT_EQ(fsck.Status, 0) << fsck.Stderr;
}

// A commit recreated only for its committer line takes its descendants along; the commits
// before it are kept.
TEST_P(CommitterTest, AnUneditedRowIsRecreatedForItsCommitter) {
  // Only commit 3 is edited, yet its old identity is also the committer of commit 1. Rewriting
  // therefore starts there: changed=1, but recreated=4.
  replaceJane({3}, "\"Jane\",\"jane@new.example\"");
  const RunResult r = apply({"-dry-run", "-committer"});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  // The name is the same before and after, so the report lists only the email cells.
  EXPECT_THAT(
      MaskLogTimes(r.Stderr),
      HasSubstr("INFO would change line=3 commit=" + hashes_[1] +
                " committer_email.old=jane@old.example committer_email.new=jane@new.example\n"));
  EXPECT_THAT(r.Stderr,
              HasSubstr(" commits=5 changed=1 kept=1 recreated=4 commit_signatures_dropped=0\n"));
}

// A committer line holds only the old identity, so two different replacements leave no single
// answer for it. Commit 1 gets one new email, commits 3 and 4 another.
TEST_P(CommitterTest, RowsThatReplaceOneIdentityTwoWaysAreRefusedWithCommitter) {
  replaceJane({1}, "\"Jane\",\"jane@new.example\"");
  replaceJane({3, 4}, "\"Jane\",\"jane@other.example\"");
  const std::string state = RepoState(repo_);
  const std::string objects = repo_.Git({"count-objects"});
  // The refusal must be the same with and without -dry-run, and the real run may touch neither
  // refs nor objects.
  for (const bool dryRun : {false, true}) {
    const RunResult r = apply(dryRun ? std::vector<std::string>{"-committer", "-dry-run"}
                                     : std::vector<std::string>{"-committer"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(MaskLogTimes(r.Stderr),
              "DATE TIME ERROR line 3 and line 5: author Jane <jane@old.example> is replaced by "
              "Jane <jane@new.example> and by Jane <jane@other.example>; with -committer every "
              "row that replaces an identity must give the same new one\n");
    EXPECT_EQ(RepoState(repo_), state);
    EXPECT_EQ(repo_.Git({"count-objects"}), objects);
  }
  // Without -committer each row keeps its own new identity.
  const RunResult r = apply({});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr("committer lines still hold an author identity that the file "
                                  "replaces; -committer replaces them too commits=3\n"));
  EXPECT_EQ(repo_.Git({"log", "--reverse", "--format=%ae", "main"}),
            "dan@example.com\njane@new.example\nbob@example.com\njane@other.example\n"
            "jane@other.example");
}

// A row that edits only dates replaces no identity: the committer lines keep it, and nothing is
// said about them.
TEST_P(CommitterTest, DateEditsReplaceNoIdentity) {
  // A reference into lines_, so the edit below is what replaceJane later writes out; index 2 is
  // commit 1.
  std::string& row = lines_[2];
  const std::size_t at = row.find("2024-01-02T00:00:00+01:00\",");
  ASSERT_NE(at, std::string::npos);
  // 25 is the length of the date alone. The search also matched the closing quote and comma, and
  // these must stay.
  row.replace(at, 25, "2024-01-02T00:00:01+01:00");
  // No rows to change: the call just saves the file.
  replaceJane({}, "");
  const RunResult r = apply({});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr(" changed=1 "));
  EXPECT_THAT(r.Stderr, ::testing::Not(HasSubstr("committer lines")));
  // Without --reverse the log runs from the newest commit to the oldest.
  EXPECT_EQ(repo_.Git({"log", "--format=%ce", "main"}),
            "jane@old.example\ncarol@example.com\njane@old.example\njane@old.example\n"
            "dan@example.com");
}

// Runs every test once for each entry of kObjectFormats; ObjectFormatName supplies the suffix of
// the test's name.
INSTANTIATE_TEST_SUITE_P(, CommitterTest, ::testing::ValuesIn(kObjectFormats), ObjectFormatName);

}  // namespace
}  // namespace chronoset::e2e
