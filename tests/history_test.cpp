// apply on histories shaped like real projects': clocks that disagree across merged branches, an
// octopus merge, signed commits, a mergetag, an encoding header, identities from old tools, a
// message without a final line feed, and a shallow clone of it all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "tests/harness.h"

namespace chronoset::e2e {
namespace {

using ::testing::HasSubstr;

// Rows of an exported file, one per commit (the fixture's messages hold no line feed).
std::vector<std::string> splitRows(const std::string& text) {
  std::vector<std::string> rows;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);)
    rows.push_back(line);
  return rows;
}

std::string joinRows(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows)
    text += row + "\n";
  return text;
}

std::string mergetagHeader(const std::string& object) {
  return "mergetag object " + object +
         "\n type commit\n tag v1.0\n tagger Tagger <tagger@example.com> 1577836800 +0000\n \n"
         " release 1.0\n -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEEexample=\n"
         " -----END PGP SIGNATURE-----\n";
}

class HistoryTest : public ::testing::TestWithParam<ObjectFormat> {
 protected:
  // tip - octopus(merge, t1, t2); merge(x, side); x, side, t1 and t2 grow from p, p from root.
  // The side commit's clock was behind: git lists it before its parent, and before the root.
  // In a SHA-1 and in a SHA-256 repository.
  void SetUp() override {
    root_ = commit("root", {}, "root", "root@localhost", "2020-01-01T00:00:00Z", "import\n");
    p_ = commit("p", {root_}, "builder", "builder", "2020-01-02T00:00:00+01:00",
                "no final line feed", CommitSignatureHeader(repo_));
    side_ = commit("side", {p_}, "Ann Lee", "name@", "2020-01-03T00:00:00Z", "side work\n", "",
                   "2019-06-01T00:00:00Z");
    x_ = commit("x", {p_}, "Ren\xe9", "rene@example.com", "2020-01-04T00:00:00-05:00", "caf\xe9\n",
                "encoding ISO-8859-1\n");
    merge_ = commit("merge", {x_, side_}, "Merger", "", "2020-01-05T00:00:00Z",
                    "Merge branch 'side'\n", mergetagHeader(side_));
    t1_ = commit("t1", {p_}, "T One", "t1@example.com", "2020-01-06T00:00:00Z", "t1\n",
                 CommitSignatureHeader(repo_));
    t2_ = commit("t2", {p_}, "T Two", "t2@example.com", "2020-01-07T00:00:00Z", "t2\n");
    octopus_ = commit("octopus", {merge_, t1_, t2_}, "Octo", "octo@example.com",
                      "2020-01-08T00:00:00+05:30", "octopus\n");
    tip_ = commit("tip", {octopus_}, "Dev", "dev@example.com", "2020-01-09T00:00:00Z", "tip\n");
    repo_.Git({"update-ref", "refs/heads/main", tip_});
    repo_.Git({"reset", "-q", "--hard", "main"});
    csv_ = repo_.Tmp("commits.csv");
  }

  // A commit with a tree of its own: the files of all commits made so far.
  std::string commit(const std::string& name, std::vector<std::string> parents,
                     const std::string& author, const std::string& email, const std::string& date,
                     const std::string& message, const std::string& headers = "",
                     const std::string& committerDate = "") {
    repo_.WriteFile(name + ".txt", name + "\n");
    repo_.Git({"add", name + ".txt"});
    RawCommit c;
    c.tree = repo_.Git({"write-tree"});
    c.parents = std::move(parents);
    c.authorName = author;
    c.authorEmail = email;
    c.authorDate = date;
    c.committerDate = committerDate.empty() ? date : committerDate;
    c.message = message;
    c.headers = headers;
    const std::string hash = MakeCommit(repo_, c);
    objects_[hash] = repo_.Git({"cat-file", "commit", hash});
    return hash;
  }

  std::vector<std::string> exportRows(const std::string& dir) const {
    const RunResult r = Chronoset({"export", "-o", csv_}, dir, repo_.Env());
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    return splitRows(ReadWholeFile(csv_));
  }

  // The row of the commit, by its hash.
  static std::string& rowOf(std::vector<std::string>& rows, const std::string& hash) {
    for (std::string& row : rows) {
      if (row.starts_with("\"" + hash + "\""))
        return row;
    }
    ADD_FAILURE() << hash << " has no row";
    return rows.front();
  }

  static void edit(std::string& row, const std::string& from, const std::string& to) {
    const std::size_t at = row.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in " << row;
    row.replace(at, from.size(), to);
  }

  RunResult apply(const std::vector<std::string>& rows, const std::string& dir,
                  const std::map<std::string, std::string>& env = {}) const {
    WriteWholeFile(csv_, joinRows(rows));
    return Chronoset({"apply", "-file", csv_}, dir, repo_.Env(env));
  }

  void expectFsckClean(const std::string& dir) const {
    const RunResult fsck = RunProgram("git", {"fsck", "--strict"}, dir, repo_.Env());
    EXPECT_EQ(fsck.Status, 0) << fsck.Stdout << fsck.Stderr;
  }

  // Every commit the fixture wrote is still there, byte for byte.
  void expectOriginalsUnchanged() const {
    for (const auto& [hash, object] : objects_)
      EXPECT_EQ(repo_.Git({"cat-file", "commit", hash}), object) << hash;
  }

  GitRepo repo_{GetParam()};
  std::map<std::string, std::string> objects_;
  std::string root_, p_, side_, x_, merge_, t1_, t2_, octopus_, tip_, csv_;
};

TEST_P(HistoryTest, GitListsAChildBeforeItsParent) {
  const std::string order = repo_.Git({"rev-list", "--reverse", "HEAD"});
  EXPECT_LT(order.find(side_), order.find(p_));
}

TEST_P(HistoryTest, UneditedExportIsNothingToDo) {
  const FakeGit git(repo_.Tmp("bin"));
  const RunResult r = apply(exportRows(repo_.Dir()), repo_.Dir(), git.Env());
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME INFO nothing to do\n");
  EXPECT_EQ(repo_.Git({"rev-parse", "main"}), tip_);
  EXPECT_EQ(git.Log(), "rev-parse\nrev-parse\ndiff\ndiff\n" + kWalkGit);
}

TEST_P(HistoryTest, LastRowEditedRecreatesOnlyTheTip) {
  std::vector<std::string> rows = exportRows(repo_.Dir());
  edit(rowOf(rows, tip_), "\"Dev\",\"dev@example.com\"", "\"Dev Eloper\",\"dev@example.org\"");
  const FakeGit git(repo_.Tmp("bin"));
  const RunResult r = apply(rows, repo_.Dir(), git.Env());
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  const std::string newTip = repo_.Git({"rev-parse", "main"});
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME INFO rewrote commit history branch=main commits=9 changed=1 old_tip=" +
                tip_ + " new_tip=" + newTip + " commit_signatures_dropped=0 repo=" + repo_.Dir() +
                "\nDATE TIME INFO chronoset undo puts the moved refs back refs=1"
                "\nDATE TIME WARN history was rewritten; use git push --force-with-lease if the "
                "branch was already pushed\n");
  // One rev-list and one cat-file for every commit, then a cat-file for the tip alone, and one
  // index-pack once the new commit is packed.
  std::string log = git.Log();
  const std::string first =
      "rev-parse\nrev-parse\ndiff\ndiff\n" + kWalkGit + "for-each-ref\nrev-parse\n";
  ASSERT_TRUE(log.starts_with(first)) << log;
  EXPECT_EQ(log.substr(first.size()), "cat-file\nindex-pack\nhash-object\nupdate-ref\n");

  EXPECT_EQ(repo_.Git({"rev-parse", "main^"}), octopus_);
  EXPECT_EQ(repo_.Git({"log", "-1", "--format=%an <%ae> %aI|%T|%B", "main"}),
            "Dev Eloper <dev@example.org> 2020-01-09T00:00:00+00:00|" +
                repo_.Git({"rev-parse", tip_ + "^{tree}"}) + "|tip");
  expectOriginalsUnchanged();
  expectFsckClean(repo_.Dir());
  EXPECT_THAT(repo_.Git({"reflog", "-1", "--format=%gs", "main"}),
              HasSubstr("chronoset apply: recreated 1 of 9 commits"));
}

// The root is listed after the side commit that descends from it: every commit is recreated,
// each after its parents, with the same trees and the same shape.
// The merge's mergetag names the side commit: kept while that commit is, with every other byte
// of the merge but its first parent; dropped once the side commit is recreated, and not counted
// among the signatures dropped (p and t1 hold those).
TEST_P(HistoryTest, AMergetagStaysWhileTheCommitItTagsIsKept) {
  const struct {
    std::string edited;
    std::string from;
    bool kept;
  } cases[] = {{x_, "\"Ren\xc3\xa9\"", true}, {root_, "\"root\"", false}};
  for (const auto& c : cases) {
    repo_.Git({"update-ref", "refs/heads/main", tip_});
    repo_.Git({"reset", "-q", "--hard", "main"});
    std::vector<std::string> rows = exportRows(repo_.Dir());
    edit(rowOf(rows, c.edited), c.from, "\"Someone Else\"");
    const RunResult r = apply(rows, repo_.Dir());
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    const std::string newTip = repo_.Git({"rev-parse", "main"});
    EXPECT_EQ(MaskLogTimes(r.Stderr),
              "DATE TIME INFO rewrote commit history branch=main commits=9 changed=1 old_tip=" +
                  tip_ + " new_tip=" + newTip +
                  " commit_signatures_dropped=" + (c.kept ? "0" : "2") + " repo=" + repo_.Dir() +
                  "\nDATE TIME INFO chronoset undo puts the moved refs back refs=1"
                  "\nDATE TIME WARN history was rewritten; use git push --force-with-lease if "
                  "the branch was already pushed\n");
    const std::string merge = repo_.Git({"rev-parse", "main~1^1"});
    const std::string object =
        RunProgram("git", {"cat-file", "commit", merge}, repo_.Dir(), repo_.Env()).Stdout;
    if (c.kept) {
      std::string expected = objects_.at(merge_) + "\n";  // kept trimmed
      ASSERT_EQ(
          ReplaceAll(expected, "parent " + x_, "parent " + repo_.Git({"rev-parse", merge + "^1"})),
          1u);
      EXPECT_EQ(object, expected);
      EXPECT_EQ(repo_.Git({"rev-parse", merge + "^2"}), side_);
    } else {
      EXPECT_THAT(object, Not(HasSubstr("mergetag")));
      EXPECT_NE(repo_.Git({"rev-parse", merge + "^2"}), side_);
    }
    expectFsckClean(repo_.Dir());
  }
}

TEST_P(HistoryTest, FirstCommitEditedRecreatesEverythingParentsFirst) {
  const std::string shape = repo_.Git({"log", "--graph", "--format=%T %an", "main"});
  std::vector<std::string> rows = exportRows(repo_.Dir());
  edit(rowOf(rows, root_), "\"root\",\"root@localhost\"", "\"Root Admin\",\"admin@example.com\"");
  const RunResult r = apply(rows, repo_.Dir());
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr(" commits=9 changed=1 "));

  std::string expectedShape = shape;
  ASSERT_EQ(ReplaceAll(expectedShape, " root", " Root Admin"), 1u);
  // git cannot carry an encoding over: the name comes back in UTF-8.
  EXPECT_EQ(repo_.Git({"log", "--graph", "--format=%T %an", "main"}), expectedShape);
  EXPECT_EQ(repo_.Git({"rev-list", "--count", "main"}), "9");
  EXPECT_EQ(repo_.Git({"log", "-1", "--format=%an|%ae|%aI", "main^^2"}),
            "T One|t1@example.com|2020-01-06T00:00:00+00:00");
  // A recreated commit keeps its committer identity and its own committer date.
  EXPECT_EQ(repo_.Git({"log", "-1", "--format=%cn <%ce> %cI", "main^^1^2"}),
            "Carol <carol@example.com> 2019-06-01T00:00:00+00:00");
  expectOriginalsUnchanged();
  expectFsckClean(repo_.Dir());
}

// What git would store otherwise is refused; what is accepted is stored exactly as written.
TEST_P(HistoryTest, EditedCellsAreStoredExactlyAsTheFileHoldsThem) {
  std::vector<std::string> rows = exportRows(repo_.Dir());
  const struct {
    std::string* commit;
    std::string from, name, email;
  } edits[] = {
      {&side_, "\"Ann Lee\",\"name@\"", "Ann O'Brien-Lee", "ann+git@example.co.uk"},
      {&x_, "\"Ren\xc3\xa9\",\"rene@example.com\"", "Ren\xc3\xa9 M\xc3\xbcller",
       "r@m\xc3\xbcller.de"},
      {&merge_, "\"Merger\",\"\"", "Merger \"The\" Bot", "bot@ci.example.com"},
      {&t2_, "\"T Two\",\"t2@example.com\"", "T  Two  Spaces", "t2@example.com"},
  };
  std::string tip;
  for (const auto& e : edits) {
    std::string quoted = e.name;
    ReplaceAll(quoted, "\"", "\"\"");
    edit(rowOf(rows, *e.commit), e.from, "\"" + quoted + "\",\"" + e.email + "\"");
  }
  const RunResult r = apply(rows, repo_.Dir());
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr(" commits=9 changed=4 "));
  // Kept: the root, p and t1, all three untouched and with untouched parents.
  const std::string kept = repo_.Git({"rev-list", "main"});
  for (const std::string* hash : {&root_, &p_, &t1_})
    EXPECT_THAT(kept, HasSubstr(*hash));
  EXPECT_THAT(kept, ::testing::Not(HasSubstr(side_)));
  const std::string log = repo_.Git({"log", "--format=%an|%ae", "main"}) + "\n";
  for (const auto& e : edits)
    EXPECT_THAT(log, HasSubstr(e.name + "|" + e.email + "\n"));
  expectFsckClean(repo_.Dir());
}

INSTANTIATE_TEST_SUITE_P(, HistoryTest, ::testing::ValuesIn(kObjectFormats), ObjectFormatName);

// git refuses to write a commit whose committer name is empty or only characters it drops, and the
// file cannot edit a committer: such a commit may stay, but no edit may recreate it. The refusal
// names its line before anything is written.
TEST(HistoryCommitter, ACommitterNameGitRefusesIsRefusedBeforeAnythingIsWritten) {
  for (const std::string& name : {std::string(""), std::string(" .,")}) {
    GitRepo repo;
    RawCommit c;
    c.message = "root\n";
    const std::string root = MakeCommit(repo, c);
    c.parents = {root};
    c.message = "odd committer\n";
    c.committerName = name;
    const std::string odd = MakeCommit(repo, c);
    c.parents = {odd};
    c.message = "tip\n";
    c.committerName = "Carol";
    c.authorName = "Tip Author";
    const std::string tip = MakeCommit(repo, c);
    repo.Git({"update-ref", "refs/heads/main", tip});
    repo.Git({"reset", "-q", "--hard", "main"});
    const std::string csv = repo.Tmp("c.csv");
    ASSERT_EQ(repo.Chronoset({"export", "-o", csv}).Status, 0);
    const std::string exported = ReadWholeFile(csv);

    // The tip alone edited: the odd commit is kept, and the apply goes through.
    std::string text = exported;
    ASSERT_EQ(ReplaceAll(text, "\"Tip Author\"", "\"Tip Editor\""), 1u);
    WriteWholeFile(csv, text);
    RunResult r = repo.Chronoset({"apply", "-file", csv});
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_EQ(repo.Git({"rev-parse", "main^"}), odd);

    // The root edited: the odd commit would be recreated.
    repo.Git({"update-ref", "refs/heads/main", tip});
    text = exported;
    ASSERT_EQ(
        ReplaceAll(text, "\"2024-01-02T03:04:05+02:00\",\"2024-01-02T03:04:05+02:00\",\"root\"",
                   "\"2024-01-02T03:04:06+02:00\",\"2024-01-02T03:04:05+02:00\",\"root\""),
        1u);
    WriteWholeFile(csv, text);
    const std::string state = RepoState(repo);
    const std::string objects = repo.Git({"count-objects"});
    r = repo.Chronoset({"apply", "-file", csv});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(MaskLogTimes(r.Stderr),
              "DATE TIME ERROR line 3: commit " + odd +
                  " cannot be recreated: its committer name \"" + name + "\": " +
                  (name.empty() ? "empty ident name not allowed"
                                : "name consists only of disallowed characters") +
                  "\n");
    EXPECT_EQ(RepoState(repo), state);
    EXPECT_EQ(repo.Git({"count-objects"}), objects);
  }
}

// With -committer, a committer whose identity an edited row replaces gets that row's new one, so
// a name git would refuse is no reason to stop; without it, the same edit is refused.
TEST(HistoryCommitter, ACommitterNameTheFileReplacesIsNoRefusal) {
  GitRepo repo;
  RawCommit c;
  c.message = "root\n";
  const std::string root = MakeCommit(repo, c);
  c.parents = {root};
  c.message = "by an old tool\n";
  c.authorName = "";
  c.authorEmail = "ghost@example.com";
  c.committerName = "";
  c.committerEmail = "ghost@example.com";
  const std::string odd = MakeCommit(repo, c);
  repo.Git({"update-ref", "refs/heads/main", odd});
  repo.Git({"reset", "-q", "--hard", "main"});
  const std::string csv = repo.Tmp("c.csv");
  ASSERT_EQ(repo.Chronoset({"export", "-o", csv}).Status, 0);
  std::string text = ReadWholeFile(csv);
  ASSERT_EQ(
      ReplaceAll(text, "\"\",\"ghost@example.com\"", "\"Ghost Writer\",\"ghost@example.com\""), 1u);
  WriteWholeFile(csv, text);

  RunResult r = repo.Chronoset({"apply", "-file", csv});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME ERROR line 3: commit " + odd +
                                        " cannot be recreated: its committer name \"\": empty "
                                        "ident name not allowed\n");
  EXPECT_EQ(repo.Git({"rev-parse", "main"}), odd);

  r = repo.Chronoset({"apply", "-committer", "-file", csv});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%an <%ae>|%cn <%ce>", "main"}),
            "Ghost Writer <ghost@example.com>|Ghost Writer <ghost@example.com>");
  EXPECT_EQ(repo.Git({"rev-parse", "main^"}), root);
}

// A spreadsheet that mangled a name (taken as meant with -allow-spreadsheet-changes) and a date:
// the dry run names each changed cell, old and new, and the counts, and writes nothing.
TEST_P(HistoryTest, DryRunReportsEveryChangedCellAndWritesNothing) {
  std::vector<std::string> rows = exportRows(repo_.Dir());
  edit(rowOf(rows, x_), "\"Ren\xc3\xa9\"", "\"Ren\xc3\x83\xc2\xa9\"");
  edit(rowOf(rows, t2_), "\"t2@example.com\",\"2020-01-07T00:00:00Z\"",
       "\"t2@example.com\",\"2020-01-07 00:00\"");
  WriteWholeFile(csv_, joinRows(rows));
  const FakeGit git(repo_.Tmp("bin"));
  RunResult r = Chronoset({"apply", "-dry-run", "-allow-spreadsheet-changes", "-file", csv_},
                          repo_.Dir(), repo_.Env(git.Env()));
  EXPECT_EQ(r.Status, 1);
  EXPECT_THAT(MaskLogTimes(r.Stderr),
              HasSubstr("DATE TIME ERROR line 8: invalid author_date: parsing time "
                        "\"2020-01-07 00:00\""));

  edit(rowOf(rows, t2_), "\"2020-01-07 00:00\",", "\"2020-01-07T01:00:00+01:00\",");
  edit(rowOf(rows, t2_), "\"2020-01-07T00:00:00Z\",\"t2\"", "\"2020-01-07T00:00:00+02:00\",\"t2\"");
  WriteWholeFile(csv_, joinRows(rows));
  const std::string objects = repo_.Git({"count-objects"});
  r = Chronoset({"apply", "-dry-run", "-allow-spreadsheet-changes", "-file", csv_}, repo_.Dir(),
                repo_.Env(git.Env()));
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME INFO would change line=5 commit=" + x_ +
                " author_name.old=Ren\xc3\xa9 author_name.new=Ren\xc3\x83\xc2\xa9\n"
                "DATE TIME INFO would change line=8 commit=" +
                t2_ +
                " committer_date.old=2020-01-07T00:00:00Z "
                "committer_date.new=2020-01-07T00:00:00+02:00\n"
                "DATE TIME INFO dry run: nothing written commits=9 changed=2 kept=4 recreated=5 "
                "commit_signatures_dropped=0\n");
  EXPECT_EQ(git.Log().find("commit-tree"), std::string::npos);
  EXPECT_EQ(git.Log().find("update-ref"), std::string::npos);
  EXPECT_EQ(repo_.Git({"rev-parse", "main"}), tip_);
  EXPECT_EQ(repo_.Git({"count-objects"}), objects);
}

// A user's own configuration of the settings that change what git prints or writes: signatures
// shown in the log, output and commits in Latin-1, mailmap, colour everywhere, unquoted and
// relative paths, signing of new commits with a gpg that cannot run. None of it may change what
// chronoset reads or writes.
TEST_P(HistoryTest, TheUsersGitConfigurationChangesNothing) {
  const std::string config = repo_.Tmp(".gitconfig");
  WriteWholeFile(repo_.Tmp("mailmap"), "Someone Else <else@example.com> <dev@example.com>\n");
  WriteWholeFile(config,
                 "[log]\n\tshowSignature = true\n\tmailmap = true\n"
                 "[i18n]\n\tlogOutputEncoding = ISO-8859-1\n\tcommitEncoding = ISO-8859-1\n"
                 "[color]\n\tui = always\n\tdiff = always\n"
                 "[core]\n\tquotePath = false\n[diff]\n\trelative = true\n"
                 "[mailmap]\n\tfile = " +
                     repo_.Tmp("mailmap") +
                     "\n[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = /bin/false\n");
  const std::map<std::string, std::string> configured = {{"GIT_CONFIG_GLOBAL", config}};
  // The configuration is in force: git's own log shows it.
  EXPECT_THAT(repo_.Git({"log", "-1", "--format=%aN", tip_}, configured), "Someone Else");

  const std::vector<std::string> plain = exportRows(repo_.Dir());
  const RunResult exported = Chronoset({"export"}, repo_.Dir(), repo_.Env(configured));
  EXPECT_EQ(exported.Status, 0) << exported.Stderr;
  EXPECT_EQ(exported.Stdout, joinRows(plain));

  RunResult r = apply(plain, repo_.Dir(), configured);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME INFO nothing to do\n");

  // One edit, with and without the configuration: the same new history.
  std::vector<std::string> rows = plain;
  edit(rowOf(rows, x_), "\"rene@example.com\"", "\"rene@example.org\"");
  r = apply(rows, repo_.Dir(), configured);
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  const std::string configuredTip = repo_.Git({"rev-parse", "main"});
  repo_.Git({"update-ref", "refs/heads/main", tip_});
  r = apply(rows, repo_.Dir());
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(repo_.Git({"rev-parse", "main"}), configuredTip);
  EXPECT_EQ(repo_.Git({"cat-file", "-p", "main~1^2"}).find("encoding"), std::string::npos);
  expectFsckClean(repo_.Dir());

  // The refusal of a dirty tree names the same paths.
  repo_.Git({"update-ref", "refs/heads/main", tip_});
  repo_.WriteFile("d\xc3\xa9j\xc3\xa0 vu.txt", "tracked\n");
  repo_.Git({"add", "."});
  const std::string dirty =
      "DATE TIME ERROR working tree has staged or unstaged changes to tracked files "
      "(\"d\\303\\251j\\303\\240 vu.txt\"); commit, stash, or re-run with -allow-dirty\n";
  EXPECT_EQ(MaskLogTimes(apply(plain, repo_.Dir()).Stderr), dirty);
  EXPECT_EQ(MaskLogTimes(apply(plain, repo_.Dir(), configured).Stderr), dirty);
}

TEST_P(HistoryTest, ShallowClone) {
  const std::string clone = repo_.Tmp("shallow");
  const RunResult cloned =
      RunProgram("git", {"clone", "-q", "--depth", "3", "file://" + repo_.Dir(), clone},
                 repo_.Home(), repo_.Env());
  ASSERT_EQ(cloned.Status, 0) << cloned.Stderr;
  const auto git = [&](const std::vector<std::string>& args) {
    return RunProgram("git", args, clone, repo_.Env()).Stdout;
  };
  // The oldest commits of the clone are shown without the parents their objects name.
  ASSERT_EQ(git({"show", "-s", "--format=%P", t1_}), "\n");

  std::vector<std::string> rows = exportRows(clone);
  ASSERT_EQ(rows.size(), 6u);  // the header, then t1, t2, merge, octopus and tip
  RunResult r = apply(rows, clone);
  EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME INFO nothing to do\n");

  // An edit of t1 would cut the new history off from its past: refused, nothing written.
  std::vector<std::string> edited = rows;
  edit(rowOf(edited, t1_), "\"T One\"", "\"T. One\"");
  r = apply(edited, clone);
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME ERROR commit " + t1_ +
                ": its parents are not in this shallow clone; fetch them first (git fetch "
                "--unshallow)\n");
  EXPECT_EQ(git({"rev-parse", "main"}), tip_ + "\n");

  // The octopus is recreated on top of the clone's oldest commits, which stay as they are.
  edited = rows;
  edit(rowOf(edited, octopus_), "\"Octo\"", "\"Octavia\"");
  r = apply(edited, clone);
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr(" commits=5 changed=1 "));
  EXPECT_EQ(git({"rev-parse", "main^^1", "main^^2", "main^^3"}),
            merge_ + "\n" + t1_ + "\n" + t2_ + "\n");
  EXPECT_EQ(git({"log", "-1", "--format=%an", "main^"}), "Octavia\n");
}

// A name that git refuses to write is fine while its commit is kept, and refused before anything
// is written when the commit must be recreated.
TEST(HistoryNames, EmptyOrCrudNameOnlyMattersWhenTheCommitIsRecreated) {
  GitRepo repo;
  RawCommit c;
  c.authorName = "";
  c.message = "nameless\n";
  const std::string nameless = MakeCommit(repo, c);
  c.parents = {nameless};
  c.authorName = "...";
  c.authorDate = c.committerDate = "2024-01-03T00:00:00Z";
  c.message = "crud\n";
  const std::string crud = MakeCommit(repo, c);
  c.parents = {crud};
  c.authorName = "Last";
  c.authorDate = c.committerDate = "2024-01-04T00:00:00Z";
  c.message = "last\n";
  const std::string last = MakeCommit(repo, c);
  repo.Git({"update-ref", "refs/heads/main", last});
  const std::string csv = repo.Tmp("c.csv");
  ASSERT_EQ(repo.Chronoset({"export", "-o", csv}).Status, 0);
  const std::vector<std::string> rows = splitRows(ReadWholeFile(csv));

  const struct {
    std::size_t row;
    std::string from, to;
    int status;
    std::string log;
  } cases[] = {
      {3, "\"Last\"", "\"Final\"", 0, ""},
      {2, "2024-01-03T00:00:00Z\",\"2024", "2024-01-03T00:00:01Z\",\"2024", 1,
       "DATE TIME ERROR line 3: invalid author_name \"...\": git would store it as \"\"\n"},
      {1, "alice@example.com", "alice@example.org", 1,
       "DATE TIME ERROR line 2: empty author_name\n"},
  };
  for (const auto& k : cases) {
    repo.Git({"update-ref", "refs/heads/main", last});
    std::vector<std::string> edited = rows;
    const std::size_t at = edited[k.row].find(k.from);
    ASSERT_NE(at, std::string::npos) << k.from;
    edited[k.row].replace(at, k.from.size(), k.to);
    WriteWholeFile(csv, joinRows(edited));
    const std::string objects = repo.Git({"count-objects"});
    const RunResult r = repo.Chronoset({"apply", "-file", csv});
    EXPECT_EQ(r.Status, k.status) << k.to << r.Stderr;
    if (k.status == 0) {
      EXPECT_EQ(repo.Git({"rev-parse", "main^"}), crud);
    } else {
      EXPECT_EQ(MaskLogTimes(r.Stderr), k.log);
      EXPECT_EQ(repo.Git({"rev-parse", "main"}), last);
      EXPECT_EQ(repo.Git({"count-objects"}), objects);
    }
  }
}

}  // namespace
}  // namespace chronoset::e2e

namespace chronoset::e2e {
namespace {

// What the commits of a test chain hold besides the usual.
enum class Odd {
  None,
  // Bytes a recreated commit keeps: a NUL and more after it in the message, a change-id
  // header, dates at "-0000".
  Kept,
  // A NUL byte in a header line: the commit reader cannot take such an object as git prints
  // it, and finds that only as it reads it.
  Unreadable,
};

// A chain of 60 commits, the first n after the root odd as said; the root's author edited, so
// that every commit is recreated. Returns the git subcommands that apply ran, sorted, and
// checks that each new commit but the root is its old object byte for byte, its parent line
// the new parent's.
std::string rewriteWith(Odd odd, int n) {
  GitRepo repo;
  std::vector<std::string> old;
  for (int i = 0; i < 60; ++i) {
    const bool isOdd = i >= 1 && i <= n;
    const std::string date = isOdd && odd == Odd::Kept ? "1704157445 -0000" : "1704157445 +0200";
    std::string object = std::string("tree ") + kEmptyTree + "\n";
    if (!old.empty())
      object += "parent " + old.back() + "\n";
    object += "author Alice <alice@example.com> " + date +
              "\ncommitter Carol <carol@example.com> " + date + "\n";
    if (isOdd && odd == Odd::Kept)
      object += "change-id zmkqlwqxsnlovrtzpqpoquxvnwplmwoz" + std::to_string(i) + "\n";
    if (isOdd && odd == Odd::Unreadable)
      object += std::string("x-note a\0b\n", 11);
    object += "\ncommit " + std::to_string(i) + "\n";
    if (isOdd && odd == Odd::Kept)
      object += std::string("\0after the NUL\n", 15);
    old.push_back(WriteCommitObject(repo, object));
  }
  repo.Git({"update-ref", "refs/heads/main", old.back()});
  repo.Git({"reset", "-q", "--hard", "main"});
  const std::string csv = repo.Tmp("commits.csv");
  EXPECT_EQ(repo.Chronoset({"export", "-o", csv}).Status, 0);
  std::string text = ReadWholeFile(csv);
  const std::size_t root = text.find("\"Alice\",\"alice@example.com\"");
  text.replace(root, 27, "\"Bob\",\"bob@example.com\"");
  WriteWholeFile(csv, text);
  const FakeGit git(repo.Tmp("bin"));
  const RunResult r = repo.Chronoset({"apply", "-file", csv}, git.Env());
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%an", "main~59"}), "Bob");
  const std::vector<std::string> created = splitRows(repo.Git({"rev-list", "--reverse", "main"}));
  EXPECT_EQ(created.size(), 60u);
  for (std::size_t i = 1; i < created.size() && i < old.size(); ++i) {
    std::string expected =
        RunProgram("git", {"cat-file", "commit", old[i]}, repo.Dir(), repo.Env()).Stdout;
    EXPECT_EQ(ReplaceAll(expected, "parent " + old[i - 1], "parent " + created[i - 1]), 1u);
    EXPECT_EQ(RunProgram("git", {"cat-file", "commit", created[i]}, repo.Dir(), repo.Env()).Stdout,
              expected)
        << i;
  }
  std::vector<std::string> lines = splitRows(git.Log());
  std::sort(lines.begin(), lines.end());
  return joinRows(lines);
}

// A full rewrite with 40 commits that keep bytes commit-tree would not write starts the git
// processes that one without them starts. Commits the readers cannot take are read through git
// log however many there are: the walk's from the first of them on, and the rewrite's in one
// batch; two git logs more.
TEST(HistoryOddBytes, CostNoProcessOrOneGitLogHoweverMany) {
  const std::string clean = rewriteWith(Odd::None, 0);
  EXPECT_EQ(rewriteWith(Odd::Kept, 40), clean);
  const std::string one = rewriteWith(Odd::Unreadable, 1);
  EXPECT_EQ(rewriteWith(Odd::Unreadable, 40), one);
  std::vector<std::string> withLog = splitRows(clean);
  withLog.push_back("log");
  withLog.push_back("log");
  std::sort(withLog.begin(), withLog.end());
  EXPECT_EQ(one, joinRows(withLog));
  EXPECT_EQ(clean,
            "cat-file\ncat-file\ncat-file\ncat-file\ncat-file\ncat-file\ndiff\ndiff\nfor-each-ref\n"
            "hash-object\nindex-pack\n"
            "rev-list\nrev-parse\nrev-parse\nrev-parse\nupdate-ref\n");
}

}  // namespace
}  // namespace chronoset::e2e
