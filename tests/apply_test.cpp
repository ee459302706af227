// apply against real repositories: the whole export / edit / apply round trip, every refusal
// before anything is written, and failures in the middle that must leave the branch alone.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/harness.h"

namespace chronoset::e2e {
namespace {

using ::testing::HasSubstr;

// The closing log lines of a rewrite that moved one ref, as they read once MaskLogTimes has
// replaced the time stamps.
const std::string kWarn =
    "DATE TIME INFO chronoset undo puts the moved refs back refs=1\n"
    "DATE TIME WARN history was rewritten; use git push --force-with-lease if the branch was "
    "already pushed\n";

// Exports HEAD to a file and returns its lines (the test histories have one-line messages).
std::vector<std::string> exportLines(const GitRepo& repo, const std::string& path) {
  // The checks here are non-fatal because gtest's ASSERT macros return without a value, which a
  // function returning a vector cannot do.
  const RunResult r = repo.Chronoset({"export", "-o", path});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  std::vector<std::string> lines;
  std::stringstream in(ReadWholeFile(path));
  // getline drops the newline, so element 0 is the header and element i is line i + 1 of the file.
  // A message with a line break would spread its row over several elements.
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Index of the first data row that contains text; the search starts at 1 to pass over the header.
// Callers include the CSV quotes in text, so that a cell matches as a whole and not as part of a
// longer one. On no match the test is marked failed and 0, the header's index, comes back.
std::size_t lineWith(const std::vector<std::string>& lines, const std::string& text) {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos)
      return i;
  }
  ADD_FAILURE() << text << " is in no row";
  return 0;
}

// The reverse of exportLines: each line gets its newline back, the last one too.
void writeLines(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  WriteWholeFile(path, text);
}

// Replaces the first occurrence only. A row holds the author date before the committer date, and
// the two are often equal, so a date followed by a comma picks the author's; to reach the
// committer date, from must also take in text of a neighbouring cell.
void replaceIn(std::string& line, const std::string& from, const std::string& to) {
  const std::size_t at = line.find(from);
  // A failed ASSERT leaves this helper but not the calling test, which goes on with the line
  // unchanged. It also keeps npos away from replace, which would throw.
  ASSERT_NE(at, std::string::npos) << from << " not in " << line;
  line.replace(at, from.size(), to);
}

// Three commits on main with a side branch merged in: root, a, b, merge; in a SHA-1 and in a
// SHA-256 repository.
class ApplyTest : public ::testing::TestWithParam<ObjectFormat> {
 protected:
  // Side and main work both have root as their parent, and the merge joins them with main work as
  // main^1 and side as main^2. Names, dates and offsets are fixed because the tests compare them
  // literally. An edit to root therefore reaches every commit, while an edit to main work leaves
  // root and side as they are.
  void SetUp() override {
    repo_.WriteFile("file.txt", "tracked\n");
    repo_.Git({"add", "file.txt"});
    root_ = repo_.Commit("root", "Alice", "alice@example.com", "2024-01-01T10:00:00+02:00");
    repo_.Git({"checkout", "-q", "-b", "side"});
    side_ = repo_.Commit("side", "Bob", "bob@example.com", "2024-01-02T10:00:00-03:30");
    repo_.Git({"checkout", "-q", "main"});
    repo_.WriteFile("other.txt", "other\n");
    repo_.Git({"add", "other.txt"});
    main_ = repo_.Commit("main work", "Alice", "alice@example.com", "2024-01-03T10:00:00Z");
    // Git takes the dates of a merge from these two variables and would otherwise use the current
    // time.
    repo_.Git({"merge", "-q", "--no-ff", "-m", "merge side", "side"},
              {{"GIT_AUTHOR_DATE", "2024-01-04T10:00:00Z"},
               {"GIT_COMMITTER_DATE", "2024-01-04T10:00:00Z"}});
    tip_ = head();
    csv_ = repo_.Tmp("commits.csv");
  }

  // Runs apply on csv_, which the test must have written before. The env argument is how a test
  // puts a FakeGit, or variables of its own, in front of the program.
  RunResult apply(const std::map<std::string, std::string>& env = {}) const {
    return repo_.Chronoset({"apply", "-file", csv_}, env);
  }

  // The full ref name keeps this on the branch even when a tag is also called main, and while HEAD
  // is detached.
  std::string head() const { return repo_.Git({"rev-parse", "refs/heads/main"}); }

  // The k-th hash of a list that git printed one per line.
  std::string nth(const std::string& list, std::size_t k) const {
    // k counts from 0, and each entry takes h_ characters plus a newline: with 40-character
    // hashes, k = 2 starts at 2 * 41 = 82.
    return list.substr(k * (h_ + 1), h_);
  }

  GitRepo repo_{GetParam()};
  // Must stay below repo_: members are initialised in the order of their declaration, and this one
  // asks repo_ for its value.
  const std::size_t h_ = repo_.HashSize();
  std::string root_, side_, main_, tip_, csv_;
};

TEST_P(ApplyTest, RoundTripRecreatesTheHistoryWithTheEdits) {
  std::vector<std::string> lines = exportLines(repo_, csv_);
  ASSERT_EQ(lines.size(), 5u);
  const std::string oldTip = head();
  const std::string oldLog = repo_.Git({"log", "--format=%T %cn <%ce> %B", "--topo-order", "main"});
  // Rows are oldest first; change every Alice to a new identity and one date.
  for (std::string& line : lines) {
    if (line.find("\"Alice\",\"alice@example.com\"") != std::string::npos) {
      replaceIn(line, "\"Alice\",\"alice@example.com\"", "\"Alice Smith\",\"alice@smith.org\"");
    }
  }
  replaceIn(lines[lineWith(lines, "\"Bob\"")], "2024-01-02T10:00:00-03:30\",\"2024-01-02",
            "2020-02-29T23:59:59+14:00\",\"2024-01-02");
  writeLines(csv_, lines);

  const RunResult r = apply();
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  const std::string newTip = head();
  EXPECT_NE(newTip, oldTip);
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME INFO rewrote commit history branch=main commits=4 "
            "changed=3 old_tip=" +
                oldTip + " new_tip=" + newTip + " commit_signatures_dropped=0 repo=" + repo_.Dir() +
                "\nDATE TIME WARN refs still hold replaced commits; -branches moves branches "
                "branches=1 branch_names=side\n" +
                kWarn);

  // Exporting again gives exactly the edited file, apart from the new hashes.
  std::vector<std::string> again = exportLines(repo_, repo_.Tmp("again.csv"));
  ASSERT_EQ(again.size(), lines.size());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(again[i].substr(h_ + 2), lines[i].substr(h_ + 2)) << i;
  }
  EXPECT_EQ(repo_.Git({"log", "--format=%T %cn <%ce> %B", "--topo-order", "main"}), oldLog);
  EXPECT_EQ(repo_.Git({"rev-list", "--parents", "-1", "main"}).size(), 3 * h_ + 2);
  EXPECT_EQ(repo_.Git({"log", "-1", "--format=%an %aI", "main^2"}),
            "Bob 2020-02-29T23:59:59+14:00");
  EXPECT_EQ(repo_.Git({"log", "-1", "--format=%an", "main^1"}), "Alice Smith");
  EXPECT_EQ(repo_.Git({"rev-list", "--max-parents=0", "main"}).size(), h_);
  RunResult fsck = RunProgram("git", {"fsck", "--strict"}, repo_.Dir(), repo_.Env());
  EXPECT_EQ(fsck.Status, 0) << fsck.Stderr;
  // The index and work tree were not touched.
  EXPECT_EQ(repo_.Git({"status", "--porcelain"}), "");
  EXPECT_EQ(repo_.Git({"rev-parse", "side"}), side_);
}

TEST_P(ApplyTest, UnchangedFileIsNothingToDoAndRunsNoFurtherGit) {
  std::vector<std::string> lines = exportLines(repo_, csv_);
  // Same instants in other offsets, and an edited message, are no change.
  replaceIn(lines[1], "2024-01-01T10:00:00+02:00\",\"2024-01-01T10:00:00+02:00",
            "2024-01-01T08:00:00Z\",\"2024-01-01T09:30:00+01:30");
  replaceIn(lines[1], "\"root\"", "\"edited message\"");
  writeLines(csv_, lines);
  const FakeGit git(repo_.Tmp("bin"));
  const std::string before = head();

  const RunResult r = apply(git.Env());
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME INFO nothing to do\n");
  EXPECT_EQ(head(), before);
  EXPECT_EQ(git.Log(), "rev-parse\nrev-parse\ndiff\ndiff\n" + kWalkGit);
}

// A recreated commit takes the offsets the file gives, even where they name the same instant.
TEST_P(ApplyTest, OffsetOnlyEditTakesTheFilesOffsetWhenTheCommitIsRecreated) {
  std::vector<std::string> lines = exportLines(repo_, csv_);
  const std::size_t work = lineWith(lines, "\"main work\"");
  // 12:00 at +02:00 is 10:00 UTC, so this edit alone would be no change. The comma after the quote
  // picks the author date.
  replaceIn(lines[work], "2024-01-03T10:00:00Z\",", "2024-01-03T12:00:00+02:00\",");
  // A real edit to the root gives its child main work a new parent hash, which forces that commit
  // to be recreated as well.
  replaceIn(lines[1], "\"Alice\"", "\"Alicia\"");
  writeLines(csv_, lines);
  const RunResult r = apply();
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  // Only the renamed root counts as changed, although main work now carries another offset.
  EXPECT_THAT(r.Stderr, HasSubstr("commits=4 changed=1 "));
  // The author date shows the file's offset, and the committer date, which was not edited, keeps
  // its own.
  EXPECT_EQ(repo_.Git({"log", "-1", "--format=%aI %cI", "main^1"}),
            "2024-01-03T12:00:00+02:00 2024-01-03T10:00:00+00:00");
}

// Each row makes one edit to the root commit that must count: a difference in letter case only, an
// address whose surrounding spaces are trimmed before it is stored, and 01:00 at +01:00 on 1
// January 1970, which is second 0, the earliest date that git can store.
TEST_P(ApplyTest, WhatCountsAsAChange) {
  const struct {
    std::string from, to;
    std::string authorAfter;  // %an %aI of the root commit after apply
  } cases[] = {
      {"\"Alice\"", "\"alice\"", "alice <alice@example.com> 2024-01-01T10:00:00+02:00"},
      {"\"alice@example.com\"", "\"  alice@example.net \"",
       "Alice <alice@example.net> 2024-01-01T10:00:00+02:00"},
      {"2024-01-01T10:00:00+02:00\",", "1970-01-01T01:00:00+01:00\",",
       "Alice <alice@example.com> 1970-01-01T01:00:00+01:00"},
  };
  for (const auto& c : cases) {
    // Each round starts again from the original history; otherwise the text to replace could be
    // gone from the new export.
    repo_.Git({"update-ref", "refs/heads/main", tip_});
    std::vector<std::string> lines = exportLines(repo_, csv_);
    replaceIn(lines[1], c.from, c.to);
    writeLines(csv_, lines);
    const RunResult r = apply();
    EXPECT_EQ(r.Status, 0) << c.to << r.Stderr;
    // The space after the number keeps changed=10 and the like from matching.
    EXPECT_THAT(r.Stderr, HasSubstr(" changed=1 ")) << c.to;
    // Reversed, the log begins with the root, so only the start of the output is compared.
    EXPECT_EQ(repo_.Git({"log", "--format=%an <%ae> %aI", "--reverse", "main"})
                  .substr(0, c.authorAfter.size()),
              c.authorAfter)
        << c.to;
  }
}

// A date with a fraction of a second, as Python's isoformat() writes it, is recreated at the whole
// second; a fraction alone is another instant, so a change. The dry run quotes the file's text and
// says what git stores.
TEST_P(ApplyTest, FractionOfASecondIsDroppedToTheWholeSecond) {
  std::vector<std::string> lines = exportLines(repo_, csv_);
  const std::size_t bob = lineWith(lines, "\"Bob\"");
  replaceIn(lines[bob], "\"2024-01-02T10:00:00-03:30\",", "\"2024-01-02T03:04:05.123456+02:00\",");
  replaceIn(lines[1], "\"2024-01-01T10:00:00+02:00\",\"root\"",
            "\"2024-01-01T08:00:00.999+00:00\",\"root\"");
  writeLines(csv_, lines);

  RunResult r = repo_.Chronoset({"apply", "-dry-run", "-file", csv_});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME INFO would change line=2 commit=" + root_ +
                " committer_date.old=2024-01-01T10:00:00+02:00 "
                "committer_date.new=2024-01-01T08:00:00.999+00:00 "
                "committer_date.stored=2024-01-01T08:00:00Z\n"
                "DATE TIME INFO would change line=" +
                std::to_string(bob + 1) + " commit=" + side_ +
                " author_date.old=2024-01-02T10:00:00-03:30 "
                "author_date.new=2024-01-02T03:04:05.123456+02:00 "
                "author_date.stored=2024-01-02T03:04:05+02:00\n"
                "DATE TIME INFO dry run: nothing written commits=4 changed=2 kept=0 recreated=4 "
                "commit_signatures_dropped=0\n"
                "DATE TIME WARN refs still hold replaced commits; -branches moves branches "
                "branches=1 branch_names=side\n");
  EXPECT_EQ(head(), tip_);

  r = apply();
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr(" commits=4 changed=2 "));
  const std::string root = repo_.Git({"rev-list", "--max-parents=0", "main"});
  EXPECT_NE(root, root_);
  EXPECT_THAT(repo_.Git({"cat-file", "commit", root}),
              HasSubstr("\nauthor Alice <alice@example.com> 1704096000 +0200\n"
                        "committer Test Committer <committer@example.com> 1704096000 +0000\n"));
  EXPECT_THAT(repo_.Git({"cat-file", "commit", "main^2"}),
              HasSubstr("\nauthor Bob <bob@example.com> 1704157445 +0200\n"));
}

// Each case writes a faulty file and expects exit status 1, a single error line and an unmoved
// branch. Since no run changes the repository, the hashes exported once at the top serve all the
// cases.
TEST_P(ApplyTest, RefusalsBeforeAnythingIsWritten) {
  std::vector<std::string> lines = exportLines(repo_, csv_);
  const std::string tip = head();
  struct Case {
    std::vector<std::string> rows;  // file content by lines (header included)
    std::string message;
  };
  std::vector<std::string> swapped = lines;
  std::swap(swapped[1], swapped[2]);
  std::vector<std::string> missing = lines;
  missing.pop_back();
  const std::size_t bob = lineWith(lines, "\"Bob\"");
  const std::string line = "line " + std::to_string(bob + 1) + ": ";
  // An edited cell must hold what git stores exactly: the checks run on edited cells only.
  const auto edited = [&](const std::string& from, const std::string& to) {
    // Works on a fresh copy, so each case holds its own fault and none from another case.
    std::vector<std::string> rows = lines;
    replaceIn(rows[bob], from, to);
    return rows;
  };
  const std::string bobDate = "\"2024-01-02T10:00:00-03:30\",";
  // A hash of the other object format's length, as a file from another repository holds it.
  const std::string otherHash(h_ == 40 ? 64 : 40, 'a');
  std::vector<std::string> otherFormat = lines;
  replaceIn(otherFormat[1], lines[1].substr(1, h_), otherHash);
  // A file that does not match the history is reported first, even below a row's own fault.
  std::vector<std::string> faultThenSwapped = edited("\"Bob\"", "\" \"");
  std::swap(faultThenSwapped.back(), faultThenSwapped[faultThenSwapped.size() - 2]);
  std::vector<std::string> faultThenMissing = edited("\"Bob\"", "\" \"");
  faultThenMissing.pop_back();
  // The date rows show that a fraction is not rounded up: 1969-12-31T23:59:59.999999 is still
  // before 1970. Its leading space is gone from the message because cells are trimmed before they
  // are checked and quoted.
  const Case cases[] = {
      {faultThenSwapped, "line 4: hash mismatch: expected " + lines[3].substr(1, h_) + ", got " +
                             lines[4].substr(1, h_)},
      {faultThenMissing, "commit count mismatch: CSV has 3, repository has 4"},
      {swapped, "line 2: hash mismatch: expected " + lines[1].substr(1, h_) + ", got " +
                    lines[2].substr(1, h_)},
      {missing, "commit count mismatch: CSV has 3, repository has 4"},
      {otherFormat, "line 2: invalid hash \"" + otherHash + "\""},
      {edited("\"bob@example.com\"", "\"root@localhost\""),
       line + "invalid author_email \"root@localhost\""},
      {edited("\"Bob\"", "\" \""), line + "empty author_name"},
      {edited("\"bob@example.com\"", "\"\""), line + "empty author_email"},
      {edited("\"Bob\"", "\"Smith, Jr.\""),
       line + "invalid author_name \"Smith, Jr.\": git would store it as \"Smith, Jr\""},
      {edited("\"bob@example.com\"", "\"<bob@example.com>\""),
       line + "invalid author_email \"<bob@example.com>\": git would store it as "
              "\"bob@example.com\""},
      {edited(bobDate, "\"1969-12-31T23:59:59Z\","),
       line + "invalid author_date \"1969-12-31T23:59:59Z\": git cannot store a date before 1970"},
      {edited(bobDate, "\" 1969-12-31T23:59:59.999999-00:00\","),
       line + "invalid author_date \"1969-12-31T23:59:59.999999-00:00\": git cannot store a "
              "date before 1970"},
      {edited("-03:30\",\"2024-01-02T10:00:00-03:30\"", "-03:30\",\"1960-01-01T00:00:00+00:00\""),
       line + "invalid committer_date \"1960-01-01T00:00:00+00:00\": git cannot store a date "
              "before 1970"},
  };
  for (const Case& c : cases) {
    writeLines(csv_, c.rows);
    const RunResult r = apply();
    EXPECT_EQ(r.Status, 1);
    // Comparing the whole of stderr shows that apply stops at the first fault and reports nothing
    // else.
    EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME ERROR " + c.message + "\n");
    EXPECT_EQ(head(), tip);
  }

  writeLines(csv_, lines);
  const RunResult r = repo_.Chronoset({"apply", "-file", repo_.Tmp("nope.csv")});
  EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME ERROR open CSV " + repo_.Tmp("nope.csv") +
                                        ": open " + repo_.Tmp("nope.csv") +
                                        ": no such file or directory\n");
}

TEST_P(ApplyTest, DetachedHeadIsReportedBeforeADirtyTree) {
  std::vector<std::string> lines = exportLines(repo_, csv_);
  replaceIn(lines[1], "\"Alice\"", "\"Alicia\"");
  writeLines(csv_, lines);
  // One file is changed in the work tree only and the other also in the index, so the error has to
  // list both kinds.
  repo_.WriteFile("file.txt", "unstaged edit\n");
  repo_.WriteFile("other.txt", "staged edit\n");
  repo_.Git({"add", "other.txt"});

  RunResult r = apply();
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME ERROR working tree has staged or unstaged changes to tracked files "
            "(file.txt, other.txt); commit, stash, or re-run with -allow-dirty\n");

  // Detaching at the same commit keeps the edits, so both faults are now present and the message
  // shows which check comes first.
  repo_.Git({"checkout", "-q", "--detach"});
  r = apply();
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME ERROR detached HEAD: cannot determine current branch\n");
  repo_.Git({"checkout", "-q", "main"});

  const std::string tip = head();
  // Dirty files do no harm here because the recreated tip has the same tree as the old one: the
  // index and work tree still fit it.
  r = repo_.Chronoset({"apply", "-allow-dirty", "-file", csv_});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_NE(head(), tip);
  EXPECT_EQ(repo_.ReadFile("file.txt"), "unstaged edit\n");
  // The unstaged edit is still unstaged and the staged one still staged, so the rewrite mixed
  // neither into the other.
  EXPECT_EQ(repo_.Git({"diff", "--name-only"}), "file.txt");
  EXPECT_EQ(repo_.Git({"diff", "--cached", "--name-only"}), "other.txt");
}

TEST_P(ApplyTest, BranchSharingItsNameWithATagIsTheOneMoved) {
  // For a bare "main" git prefers refs/tags/main to refs/heads/main, so a short name anywhere in
  // apply would read or move the wrong ref.
  repo_.Git({"tag", "main", root_});
  std::vector<std::string> lines = exportLines(repo_, csv_);
  replaceIn(lines[lineWith(lines, "\"main work\"")], "\"Alice\"", "\"Alicia\"");
  writeLines(csv_, lines);
  const RunResult r = apply();
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr("branch=main "));
  // The full ref name is needed here too, as main^1 would start from the tag.
  EXPECT_EQ(repo_.Git({"log", "-1", "--format=%an", "refs/heads/main^1"}), "Alicia");
  // The complete list of branches, so a new one created under a mistaken name would show.
  EXPECT_EQ(repo_.Git({"for-each-ref", "--format=%(refname)", "refs/heads"}),
            "refs/heads/main\nrefs/heads/side");
  // The tag has no reason to move: the edit is in a later commit, so root_ is still part of the
  // history.
  EXPECT_EQ(repo_.Git({"rev-parse", "refs/tags/main"}), root_);
}

// Git lets these variables override the identity and date of the commits it creates, so one that
// reached the rewrite would show up in every recreated commit.
TEST_P(ApplyTest, CallersGitVariablesDoNotLeakIntoTheCommits) {
  std::vector<std::string> lines = exportLines(repo_, csv_);
  replaceIn(lines[1], "\"Alice\"", "\"Alicia\"");
  writeLines(csv_, lines);
  const RunResult r = apply({{"GIT_AUTHOR_NAME", "Leaked"},
                             {"GIT_AUTHOR_EMAIL", "leak@example.com"},
                             {"GIT_COMMITTER_NAME", "Leaked Committer"},
                             {"GIT_COMMITTER_DATE", "2030-01-01T00:00:00Z"}});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  // Oldest first. Only the root's author differs from what SetUp made, and the committer names and
  // dates are the original ones.
  EXPECT_EQ(repo_.Git({"log", "--format=%an|%cn|%cI", "--reverse", "main"}),
            "Alicia|Test Committer|2024-01-01T10:00:00+02:00\n"
            "Bob|Test Committer|2024-01-02T10:00:00-03:30\n"
            "Alice|Test Committer|2024-01-03T10:00:00+00:00\n"
            "Test Author|Test Committer|2024-01-04T10:00:00+00:00");
}

// The file may come through a pipe (-file <(...)): it is read as CSV, nothing of it lost to the
// look for a workbook's first bytes.
TEST_P(ApplyTest, FileThroughAPipe) {
  std::vector<std::string> lines = exportLines(repo_, csv_);
  replaceIn(lines[1], "\"Alice\"", "\"Alicia\"");
  writeLines(csv_, lines);
  const std::string text = ReadWholeFile(csv_);
  const std::string fifo = repo_.Tmp("commits-pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::jthread writer([&] { WriteWholeFile(fifo, text); });
  const RunResult r = repo_.Chronoset({"apply", "-dry-run", "-file", fifo});
  // Should chronoset not have read it all, the writer is let finish into the pipe's buffer.
  const int drain = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  if (drain >= 0)
    ::close(drain);
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr("author_name.old=Alice author_name.new=Alicia"));
}

TEST_P(ApplyTest, FailureInTheMiddleLeavesEverythingAsItWas) {
  std::vector<std::string> lines = exportLines(repo_, csv_);
  replaceIn(lines[1], "\"Alice\"", "\"Alicia\"");
  writeLines(csv_, lines);
  const FakeGit git(repo_.Tmp("bin"));
  const std::string tip = head();
  const std::string status = repo_.Git({"status", "--porcelain", "--ignored"});
  const std::string order = repo_.Git({"rev-list", "--reverse", "HEAD"});

  const struct {
    std::string cmd;
    int at;
    std::string action;
    std::string message;
  } cases[] = {
      {"index-pack", 1, FakeGit::kFail, "store 4 new commits: git index-pack: injected failure"},
      {"update-ref", 1, FakeGit::kFail,
       "update ref refs/heads/main: git update-ref: injected failure"},
      {"cat-file", 6, FakeGit::kFail,
       "show commit " + nth(order, 0) + ": git cat-file: injected failure"},
      {"cat-file", 6, FakeGit::AfterCommits(1, "kill -9 $$"),
       "show commit " + nth(order, 1) + ": git cat-file: signal: killed"},
  };
  for (const auto& c : cases) {
    const RunResult r = apply(git.Env(c.cmd, c.at, c.action));
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME ERROR " + c.message + "\n");
    EXPECT_EQ(head(), tip);
    EXPECT_EQ(repo_.Git({"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(repo_.Git({"status", "--porcelain", "--ignored"}), status);
    EXPECT_TRUE(MessageFiles(repo_.Home()).empty());
  }
}

TEST_P(ApplyTest, BranchMovedByAnotherProcessIsNotOverwritten) {
  std::vector<std::string> lines = exportLines(repo_, csv_);
  replaceIn(lines[1], "\"Alice\"", "\"Alicia\"");
  writeLines(csv_, lines);
  // Just before the reference update, another commit lands on the branch.
  const FakeGit git(repo_.Tmp("bin"));
  const RunResult r =
      apply(git.Env("update-ref", 1,
                    "c=$(/usr/bin/git commit-tree -p HEAD -m concurrent "
                    "HEAD^{tree}); /usr/bin/git update-ref refs/heads/main \"$c\""));
  EXPECT_EQ(r.Status, 1);
  // Only the prefix is compared, because the rest is git's own wording for a ref that no longer
  // has the expected old value.
  EXPECT_THAT(MaskLogTimes(r.Stderr),
              HasSubstr("DATE TIME ERROR update ref refs/heads/main: git update-ref: "));
  // The other process's commit is still the tip, so its work is not lost.
  EXPECT_EQ(repo_.Git({"log", "-1", "--format=%s", "main"}), "concurrent");
}

// Moved between the read of the history and the read of its tip: the recreated history would
// not hold the new commit, so nothing is written.
TEST_P(ApplyTest, BranchMovedWhileTheHistoryWasReadIsRefusedBeforeWriting) {
  std::vector<std::string> lines = exportLines(repo_, csv_);
  replaceIn(lines[1], "\"Alice\"", "\"Alicia\"");
  writeLines(csv_, lines);
  const std::string listedTip = head();
  const FakeGit git(repo_.Tmp("bin"));
  // The third rev-parse reads the old tip, after the walk.
  const RunResult r =
      apply(git.Env("rev-parse", 3,
                    "c=$(/usr/bin/git commit-tree -p HEAD -m concurrent "
                    "HEAD^{tree}); /usr/bin/git update-ref refs/heads/main \"$c\""));
  const std::string moved = repo_.Git({"rev-parse", "main"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME ERROR update ref refs/heads/main: the branch moved to " + moved +
                " while apply read " + listedTip + "; nothing was written, run apply again\n");
  EXPECT_EQ(repo_.Git({"log", "-1", "--format=%s", "main"}), "concurrent");
  EXPECT_THAT(git.Log(), Not(HasSubstr("index-pack")));
}

// -map writes, once the refs have moved, the old and new name of every listed commit, a kept
// one's twice, under a header, as hosting services take it; a dry run writes none, and a map
// that cannot be made stops the apply before anything is written.
TEST_P(ApplyTest, CommitMapListsEveryCommitOldAndNew) {
  std::vector<std::string> lines = exportLines(repo_, csv_);
  replaceIn(lines[lineWith(lines, "\"main work\"")], "\"Alice\"", "\"Alicia\"");
  writeLines(csv_, lines);
  const std::string map = repo_.Tmp("commit-map");

  const std::string state = RepoState(repo_);
  const RunResult dry = repo_.Chronoset({"apply", "-dry-run", "-map", map, "-file", csv_});
  EXPECT_EQ(dry.Status, 0) << dry.Stderr;
  EXPECT_FALSE(std::filesystem::exists(map));
  const std::string missing = repo_.Tmp("missing/commit-map");
  const RunResult refused = repo_.Chronoset({"apply", "-map", missing, "-file", csv_});
  EXPECT_EQ(refused.Status, 1);
  EXPECT_EQ(MaskLogTimes(refused.Stderr), "DATE TIME ERROR create commit map " + missing +
                                              ": open " + missing +
                                              ": no such file or directory\n");
  EXPECT_EQ(RepoState(repo_), state);
  // An apply that fails leaves a map that stood there as it was, and nothing beside it.
  WriteWholeFile(map, "an older map\n");
  const FakeGit git(repo_.Tmp("bin"));
  const RunResult failed = repo_.Chronoset({"apply", "-map", map, "-file", csv_},
                                           git.Env("update-ref", 1, FakeGit::kFail));
  EXPECT_EQ(failed.Status, 1) << failed.Stderr;
  EXPECT_EQ(RepoState(repo_), state);
  EXPECT_EQ(ReadWholeFile(map), "an older map\n");
  std::size_t beside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(repo_.Home()))
    beside += entry.path().filename().string().starts_with("commit-map") ? 1 : 0;
  EXPECT_EQ(beside, 1u);

  const RunResult r = repo_.Chronoset({"apply", "-map", map, "-file", csv_});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr("INFO wrote the commit map file=" + map + " commits=4\n"));
  const std::string listed = repo_.Git({"rev-list", "--reverse", "main"});
  std::string expected = "old" + std::string(h_ - 3, ' ') + " new\n";
  const std::vector<std::string> old = {root_, side_, main_, tip_};
  const std::vector<std::string> now = {root_, side_, repo_.Git({"rev-parse", "main^1"}), head()};
  // The file's order, the export's: root, then side and main work by date, then the merge.
  for (std::size_t i = 0; i < old.size(); ++i)
    expected += old[i] + " " + now[i] + "\n";
  EXPECT_EQ(ReadWholeFile(map), expected);
  EXPECT_EQ(repo_.Git({"rev-parse", tip_ + "^{commit}"}), tip_);
}

// The refs warning names every ref whose history still holds a replaced commit: branches that
// point at one and branches that grew from one, remote-tracking branches, a stash made on one;
// and a second warning counts the recreated commits a remote-tracking branch holds.
TEST_P(ApplyTest, RefsThatStillHoldReplacedCommitsAreNamed) {
  repo_.Git({"checkout", "-q", "-b", "feature", root_});
  repo_.Commit("feature work", "Dana", "dana@example.com", "2024-01-05T10:00:00Z");
  repo_.Git({"checkout", "-q", "main"});
  repo_.Git({"update-ref", "refs/remotes/origin/main", main_});
  repo_.WriteFile("file.txt", "changed\n");
  repo_.Git({"stash", "-q"});
  std::vector<std::string> lines = exportLines(repo_, csv_);
  replaceIn(lines[lineWith(lines, "\"root\"")], "\"Alice\"", "\"Alicia\"");
  writeLines(csv_, lines);

  const std::string warning =
      "DATE TIME WARN refs still hold replaced commits; -branches moves branches, a forced push "
      "moves remote-tracking branches branches=2 branch_names=\"side feature\" remote_branches=1 "
      "remote_branch_names=origin/main stash=1\n"
      "DATE TIME WARN recreated commits were already pushed (a remote-tracking branch holds "
      "them); others who have them must fetch and rebase onto the new history published=2\n";
  const RunResult dry = repo_.Chronoset({"apply", "-dry-run", "-file", csv_});
  EXPECT_EQ(dry.Status, 0) << dry.Stderr;
  EXPECT_THAT(MaskLogTimes(dry.Stderr), ::testing::EndsWith(warning));
  const RunResult r = apply();
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(MaskLogTimes(r.Stderr), HasSubstr("\n" + warning));
}

// Runs every TEST_P above once for each entry of kObjectFormats. The empty first argument leaves
// the test names without a prefix.
INSTANTIATE_TEST_SUITE_P(, ApplyTest, ::testing::ValuesIn(kObjectFormats), ObjectFormatName);

TEST(ApplyBytes, UneditedCellsAreNotReplacedByWhatTheFileCouldHold) {
  // An old commit whose author name is Latin-1: the file shows U+FFFD in its place.
  GitRepo repo;
  // The object is written byte by byte because it needs a bare E9 in the name, which is not valid
  // UTF-8. 3600 +0100 is 02:00 local time on 1 January 1970, the text that the second edit below
  // looks for.
  const std::string first = WriteCommitObject(
      repo, std::string("tree ") + kEmptyTree +
                "\nauthor Ren\xe9 <rene@example.com> 3600 +0100\n"
                "committer Carol <carol@example.com> 0 +0000\n\nlatin-1 author\n");
  RawCommit c;
  c.parents = {first};
  c.authorName = "Second";
  const std::string second = MakeCommit(repo, c);
  // The two commits were made as loose objects of their own; this makes them the history of main.
  repo.Git({"update-ref", "refs/heads/main", second});

  const std::string csv = repo.Tmp("c.csv");
  std::vector<std::string> lines = exportLines(repo, csv);
  // E9 is followed by a space and not a continuation byte, so it shows as a single U+FFFD, the
  // bytes EF BF BD.
  EXPECT_THAT(lines[1], HasSubstr("\"Ren\xef\xbf\xbd\""));
  replaceIn(lines[2], "\"Second\"", "\"Second Author\"");
  writeLines(csv, lines);
  const RunResult r = repo.Chronoset({"apply", "-file", csv});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  // The first row's name differs from the stored bytes, yet only the second row counts as changed.
  EXPECT_THAT(r.Stderr, HasSubstr(" commits=2 changed=1 "));
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%an|%B|", "main"}), "Second Author|\n|");
  // The unedited first commit is kept as it was, Latin-1 name and all.
  EXPECT_EQ(repo.Git({"rev-parse", "main^"}), first);

  // Edited elsewhere, the first row is recreated: git re-encodes the Latin-1 byte as UTF-8, and
  // the name is not replaced by the U+FFFD that the file shows.
  lines = exportLines(repo, csv);
  // One second later, so 3600 becomes 3601 and the commit has to be recreated with its name cell
  // left alone.
  replaceIn(lines[1], "\"1970-01-01T02:00:00+01:00\",\"", "\"1970-01-01T02:00:01+01:00\",\"");
  writeLines(csv, lines);
  const RunResult again = repo.Chronoset({"apply", "-file", csv});
  EXPECT_EQ(again.Status, 0) << again.Stderr;
  EXPECT_THAT(repo.Git({"cat-file", "-p", "main^"}),
              HasSubstr("\nauthor Ren\xc3\xa9 <rene@example.com> 3601 +0100\n"));
}

// Both passes show their line on a terminal, each finished before the next and before the log.
TEST(ApplyProgress, ReadingThenRewritingOnATerminal) {
  GitRepo repo;
  repo.AddCommits(30);
  const std::string csv = repo.Tmp("c.csv");
  std::vector<std::string> lines = exportLines(repo, csv);
  // An edit to the oldest commit makes all its descendants change too, so the second pass also has
  // 30 commits to count.
  replaceIn(lines[1], "\"Alice\"", "\"First Author\"");
  writeLines(csv, lines);
  // Each pass's git answers after a second: the walk's git log, then the cat-file that reads the
  // commits to recreate.
  const FakeGit git(repo.Tmp("bin"),
                    "case \"$sub\" in\n"
                    "  log|cat-file) /usr/bin/git \"$@\" | { sleep 1.2; cat; }; exit;;\n"
                    "esac\n");
  const TerminalResult t = repo.ChronosetInTerminal({"apply", "-file", csv}, git.Env());
  EXPECT_EQ(t.Status, 0) << t.Output;
  const std::string reading = "Reading commits: 100% (30/30), done.\n";
  const std::string rewriting = "Rewriting commits: 100% (30/30), done.\n";
  const std::size_t read = t.Output.find(reading);
  const std::size_t rewrote = t.Output.find(rewriting);
  // Fatal, because the positions are used in substr below, and npos plus a length would wrap round
  // to a small, wrong offset.
  ASSERT_NE(read, std::string::npos) << t.Output;
  ASSERT_NE(rewrote, std::string::npos) << t.Output;
  EXPECT_LT(read, rewrote);
  // Nothing may stand between the two passes, neither a log line nor remains of the first progress
  // line.
  EXPECT_TRUE(t.Output.substr(read + reading.size()).starts_with("Rewriting commits: "))
      << t.Output;
  // The log starts right after the newline of the last progress line. It counts one changed commit
  // although all 30 were rewritten.
  EXPECT_THAT(MaskLogTimes(t.Output.substr(rewrote + rewriting.size())),
              ::testing::StartsWith("DATE TIME INFO rewrote commit history branch=main "
                                    "commits=30 changed=1 "));
}

}  // namespace
}  // namespace chronoset::e2e
