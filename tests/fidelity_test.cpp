// What a repository holds and where it is, taken as it is: the repository is the one -repo names
// whatever git's environment variables say, and its history is the stored one whatever replace
// refs show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "tests/harness.h"

namespace chronoset::e2e {
namespace {

const std::string kClosing =
    "DATE TIME INFO chronoset undo puts the moved refs back refs=1\n"
    "DATE TIME WARN history was rewritten; use git push --force-with-lease if the branch was "
    "already pushed\n";

// Exports HEAD of the repository at dir to path, with every "from" in the file made "to".
void exportEdited(const GitRepo& repo, const std::string& path, const std::string& from,
                  const std::string& to, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"export", "-o", path};
  args.insert(args.end(), extra.begin(), extra.end());
  const RunResult r = repo.Chronoset(args);
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  std::string text = ReadWholeFile(path);
  ASSERT_NE(ReplaceAll(text, from, to), 0u) << from;
  WriteWholeFile(path, text);
}

std::string rewrote(const std::string& commits, const std::string& changed,
                    const std::string& oldTip, const std::string& newTip, const std::string& dir) {
  return "DATE TIME INFO rewrote commit history branch=main commits=" + commits +
         " changed=" + changed + " old_tip=" + oldTip + " new_tip=" + newTip +
         " commit_signatures_dropped=0 repo=" + dir + "\n";
}

// Two repositories with the same three commits: every variable that could point git at the
// other one is set, and only the one -repo names is read and rewritten.
TEST(RepoLocation, TheRepositoryIsTheOneRepoNames) {
  GitRepo named;
  GitRepo other;
  named.AddCommits(3);
  other.AddCommits(3);
  const std::string tip = named.Git({"rev-parse", "main"});
  ASSERT_EQ(other.Git({"rev-parse", "main"}), tip);
  const std::string otherState = RepoState(other);
  const std::string git = other.Dir() + "/.git";
  const std::map<std::string, std::string> elsewhere{
      {"GIT_DIR", git},
      {"GIT_WORK_TREE", other.Dir()},
      {"GIT_INDEX_FILE", git + "/index"},
      {"GIT_OBJECT_DIRECTORY", git + "/objects"},
      {"GIT_ALTERNATE_OBJECT_DIRECTORIES", git + "/objects"},
      {"GIT_COMMON_DIR", git},
      {"GIT_NAMESPACE", "other"},
  };
  const std::string warn =
      "DATE TIME WARN ignored git environment variables; chronoset works on the repository that "
      "-repo names vars=GIT_DIR,GIT_WORK_TREE,GIT_INDEX_FILE,GIT_OBJECT_DIRECTORY,GIT_ALTERNATE_"
      "OBJECT_DIRECTORIES,GIT_COMMON_DIR,GIT_NAMESPACE\n";

  // A commit only the named repository has shows that export read it.
  named.Commit("only here");
  const std::string csv = named.Tmp("commits.csv");
  RunResult r = e2e::Chronoset({"export", "-repo", named.Dir(), "-o", csv}, named.Home(),
                               named.Env(elsewhere));
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            warn + "DATE TIME INFO exported commits count=4 output=" + csv + "\n");
  named.Git({"reset", "-q", "--hard", tip});

  exportEdited(named, csv, "Alice", "Alicia");
  r = e2e::Chronoset({"apply", "-repo", named.Dir(), "-file", csv}, named.Home(),
                     named.Env(elsewhere));
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  const std::string newTip = named.Git({"rev-parse", "main"});
  EXPECT_EQ(MaskLogTimes(r.Stderr), warn + rewrote("3", "3", tip, newTip, named.Dir()) + kClosing);
  EXPECT_EQ(named.Git({"log", "--format=%an", "main"}), "Alicia\nAlicia\nAlicia");
  EXPECT_EQ(RepoState(other), otherState);

  // Undo too.
  r = e2e::Chronoset({"undo", "-repo", named.Dir()}, named.Home(), named.Env({{"GIT_DIR", git}}));
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME WARN ignored git environment variables; chronoset works on the repository "
            "that -repo names vars=GIT_DIR\n"
            "DATE TIME INFO moved every ref back to where it was before the last apply refs=1\n");
  EXPECT_EQ(named.Git({"rev-parse", "main"}), tip);
  EXPECT_EQ(RepoState(other), otherState);
}

// git runs a bare repository's hooks in the repository with GIT_DIR=. set: a hook that exports
// another repository, and one that exports the repository it runs in.
TEST(RepoLocation, RunsFromAHook) {
  GitRepo work;
  GitRepo other;
  work.AddCommits(2);
  other.AddCommits(1);
  const std::string bare = work.Tmp("server.git");
  work.Git({"init", "-q", "--bare", "-b", "main", bare});
  const std::string log = work.Tmp("hook.log");
  const std::string hook = bare + "/hooks/post-receive";
  const auto line = [&](const std::string& args) {
    return std::string("'") + CHRONOSET_BIN + "' " + args + " 2>>'" + log +
           "'; echo \"status $?\" >>'" + log + "'\n";
  };
  WriteWholeFile(hook, "#!/bin/sh\n" + line("export -repo '" + other.Dir() + "' -o other.csv") +
                           line("export -o self.csv"));
  ::chmod(hook.c_str(), 0755);
  work.Git({"push", "-q", bare, "main"});
  EXPECT_EQ(MaskLogTimes(ReadWholeFile(log)),
            "DATE TIME WARN ignored git environment variables; chronoset works on the repository "
            "that -repo names vars=GIT_DIR\n"
            "DATE TIME INFO exported commits count=1 output=other.csv\n"
            "status 0\n"
            "DATE TIME WARN ignored git environment variables; chronoset works on the repository "
            "that -repo names vars=GIT_DIR\n"
            "DATE TIME INFO exported commits count=2 output=self.csv\n"
            "status 0\n");
  const std::string self = ReadWholeFile(bare + "/self.csv");
  EXPECT_EQ(std::count(self.begin(), self.end(), '\n'), 3);  // the header and two rows
  EXPECT_EQ(ReadWholeFile(other.Dir() + "/other.csv"), "");  // written where the hook runs
  const std::string others = ReadWholeFile(bare + "/other.csv");
  EXPECT_EQ(std::count(others.begin(), others.end(), '\n'), 2);
}

// Exports HEAD to path with the author of the row whose message is message renamed to name.
void exportRenamingRow(const GitRepo& repo, const std::string& path, const std::string& message,
                       const std::string& name) {
  const RunResult r = repo.Chronoset({"export", "-o", path});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  std::string text = ReadWholeFile(path);
  const std::size_t row = text.find(",\"" + message + "\"\n");
  ASSERT_NE(row, std::string::npos) << message;
  const std::size_t start = text.rfind('\n', row) + 1;
  const std::size_t author = text.find("\"Alice\"", start);
  ASSERT_LT(author, row);
  text.replace(author, 7, "\"" + name + "\"");
  WriteWholeFile(path, text);
}

// Replace refs change what git's queries show, not what is stored: export lists the stored
// history and apply recreates it, whatever a graft or a replacement shows locally.
TEST(ReplaceRefs, TheStoredHistoryIsReadAndRecreated) {
  struct Case {
    std::string name;
    // Sets up the replacement for commit 5, given its hash.
    std::function<void(const GitRepo&, const std::string&)> replace;
    std::string editedRow;
    std::string authors;  // oldest first, as stored after the apply
  };
  const Case cases[] = {
      // The graft hides commits 1 to 4 from local views; an edit of commit 5 kept them hidden
      // for good.
      {"graft",
       [](const GitRepo& repo, const std::string&) {
         repo.Git({"replace", "--graft", "main~5"});
       },
       "commit 5", "Alice Alice Alice Alice Edited Alice Alice Alice Alice Alice"},
      // A copy of commit 5 by another author stands in for it; an edit of commit 3 recreated
      // the copy.
      {"copy",
       [](const GitRepo& repo, const std::string& five) {
         std::string object = repo.Git({"cat-file", "commit", five}) + "\n";
         ASSERT_EQ(ReplaceAll(object, "author Alice", "author Mallory"), 1u);
         repo.Git({"replace", five, WriteCommitObject(repo, object)});
       },
       "commit 3", "Alice Alice Edited Alice Alice Alice Alice Alice Alice Alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    repo.AddCommits(10);
    const std::string tip = repo.Git({"rev-parse", "main"});
    const std::string five = repo.Git({"rev-parse", "main~5"});
    c.replace(repo, five);
    const std::string csv = repo.Tmp("commits.csv");
    exportRenamingRow(repo, csv, c.editedRow, "Edited");
    const std::string text = ReadWholeFile(csv);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
    EXPECT_EQ(text.find("Mallory"), std::string::npos);

    const RunResult r = repo.Chronoset({"apply", "-file", csv});
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    const std::string newTip = repo.Git({"--no-replace-objects", "rev-parse", "main"});
    // The replace ref of commit 5, recreated, stays where it was without -branches.
    EXPECT_EQ(MaskLogTimes(r.Stderr),
              rewrote("10", "1", tip, newTip, repo.Dir()) +
                  "DATE TIME WARN refs still hold replaced commits; -branches moves replace refs "
                  "replace_refs=1 replace_ref_names=" +
                  five + "\n" + kClosing);
    std::string authors =
        repo.Git({"--no-replace-objects", "log", "--reverse", "--format=%an", "main"});
    ReplaceAll(authors, "\n", " ");
    EXPECT_EQ(authors, c.authors);
    EXPECT_EQ(repo.Git({"--no-replace-objects", "log", "--reverse", "--format=%s", "main"}),
              repo.Git({"--no-replace-objects", "log", "--reverse", "--format=%s", tip}));
  }
}

// Dates and author lines that git holds and the file cannot write as they are: an offset RFC
// 3339 has no form for, a year past 9999, an author line without "<email>". Export writes
// stand-ins, says how many, and apply reads them back as unedited; an edit of one is an edit.
TEST(OddDates, ExportedAsStandInsThatApplyReadsAsUnedited) {
  GitRepo repo;
  const std::string normal = "1704157445 +0200";  // 2024-01-02T03:04:05+02:00
  const struct {
    std::string author, committer, message;
  } commits[] = {
      {"Alice <alice@example.com> " + normal, normal, "one"},
      {"Alice <alice@example.com> 1700000000 +5300", normal, "two"},
      {"Alice <alice@example.com> " + normal, "1700000000 +0060", "three"},
      {"Bob bob@example.com 1700000000 +0100", normal, "four"},
      {"Alice <alice@example.com> 253402300800 +0000", normal, "five"},
      {"Alice <alice@example.com> " + normal, normal, "six"},
  };
  std::vector<std::string> hashes;
  for (const auto& c : commits) {
    hashes.push_back(WriteCommitObject(
        repo, std::string("tree ") + kEmptyTree + "\n" +
                  (hashes.empty() ? "" : "parent " + hashes.back() + "\n") + "author " + c.author +
                  "\ncommitter Carol <carol@example.com> " + c.committer + "\n\n" + c.message +
                  "\n"));
  }
  repo.Git({"update-ref", "refs/heads/main", hashes.back()});
  const std::string csv = repo.Tmp("commits.csv");
  RunResult r = repo.Chronoset({"export", "-o", csv});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME INFO exported commits count=6 output=" + csv +
                "\n"
                "DATE TIME WARN dates that the file cannot write as git holds them were written "
                "as README's \"Dates the file cannot write\" says; apply reads them as unedited "
                "dates=4 first_line=3\n"
                "DATE TIME WARN author lines that git cannot read were written with empty name "
                "and email cells; apply reads them as unedited commits=1 first_line=5\n");
  const std::string alice = "\"Alice\",\"alice@example.com\",";
  const std::string ok = "\"2024-01-02T03:04:05+02:00\"";
  const std::string row[] = {
      alice + ok + "," + ok + ",\"one\"",
      alice + "\"2023-11-14T22:13:20Z\"," + ok + ",\"two\"",
      alice + ok + ",\"2023-11-14T22:13:20Z\",\"three\"",
      "\"\",\"\",\"1970-01-01T00:00:00Z\"," + ok + ",\"four\"",
      alice + "\"1970-01-01T00:00:00Z\"," + ok + ",\"five\"",
      alice + ok + "," + ok + ",\"six\"",
  };
  std::string expected =
      "\"hash\",\"author_name\",\"author_email\",\"author_date\",\"committer_date\","
      "\"message\"\n";
  for (std::size_t i = 0; i < hashes.size(); ++i)
    expected += "\"" + hashes[i] + "\"," + row[i] + "\n";
  const std::string exported = ReadWholeFile(csv);
  EXPECT_EQ(exported, expected);

  r = repo.Chronoset({"apply", "-file", csv});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME INFO nothing to do\n");

  // An edited stand-in follows the usual rules.
  const auto edit = [&](std::size_t i, const std::string& from, const std::string& to) {
    std::string text = exported;
    const std::size_t at = text.find(row[i]);
    ASSERT_NE(at, std::string::npos);
    std::string line = row[i];
    ASSERT_EQ(ReplaceAll(line, from, to), 1u) << from;
    text.replace(at, row[i].size(), line);
    WriteWholeFile(csv, text);
  };
  edit(1, "2023-11-14T22:13:20Z", "1969-07-20T20:17:00Z");
  r = repo.Chronoset({"apply", "-file", csv});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME ERROR line 3: invalid author_date \"1969-07-20T20:17:00Z\": git cannot "
            "store a date before 1970\n");

  edit(1, "2023-11-14T22:13:20Z", "2024-05-01T12:00:00+02:00");
  r = repo.Chronoset({"apply", "-file", csv});
  // The commit whose author line git cannot read is recreated from what git shows of it, and
  // git refuses an empty name.
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME ERROR line 5: empty author_name\n");
  EXPECT_EQ(repo.Git({"rev-parse", "main"}), hashes.back());

  // Given a name and email (and its date), it is recreated with them.
  std::string text = ReadWholeFile(csv);
  ASSERT_EQ(
      ReplaceAll(text, row[3],
                 "\"Bob\",\"bob@example.com\",\"2023-11-14T23:13:20+01:00\"," + ok + ",\"four\""),
      1u);
  WriteWholeFile(csv, text);
  r = repo.Chronoset({"apply", "-dry-run", "-file", csv});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME INFO would change line=3 commit=" + hashes[1] +
                " author_date.old=2023-11-14T22:13:20Z "
                "author_date.new=2024-05-01T12:00:00+02:00\n"
                "DATE TIME INFO would change line=5 commit=" +
                hashes[3] +
                " author_name.old=\"\" author_name.new=Bob author_email.old=\"\" "
                "author_email.new=bob@example.com author_date.old=1970-01-01T00:00:00Z "
                "author_date.new=2023-11-14T23:13:20+01:00\n"
                "DATE TIME INFO dry run: nothing written commits=6 changed=2 kept=1 recreated=5 "
                "commit_signatures_dropped=0\n");
  r = repo.Chronoset({"apply", "-file", csv});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  const std::string newTip = repo.Git({"rev-parse", "main"});
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            rewrote("6", "2", hashes.back(), newTip, repo.Dir()) + kClosing);
  EXPECT_EQ(repo.Git({"log", "--reverse", "--format=%H %s", "main~4"}),
            hashes[0] + " one\n" + repo.Git({"rev-parse", "main~4"}) + " two");
  EXPECT_EQ(repo.Git({"log", "-1", "--date=raw", "--format=%an <%ae> %ad", "main~4"}),
            "Alice <alice@example.com> 1714557600 +0200");
  EXPECT_EQ(repo.Git({"log", "-1", "--date=raw", "--format=%an <%ae> %ad", "main~2"}),
            "Bob <bob@example.com> 1700000000 +0100");
}

// Replace refs of recreated commits: counted in the warning without -branches; with it renamed
// for the new commits in the one transaction, a target that was recreated too mapped, and undo
// puts every ref back.
TEST(ReplaceRefs, FollowTheirCommitsWithBranchesAndUndoPutsThemBack) {
  GitRepo repo;
  repo.AddCommits(6);
  std::vector<std::string> commit(7);  // commit[n] is "commit n"
  for (int n = 1; n <= 6; ++n)
    commit[n] = repo.Git({"rev-parse", "main~" + std::to_string(6 - n)});
  const auto copyBy = [&](const std::string& hash, const std::string& author) {
    std::string object = repo.Git({"cat-file", "commit", hash}) + "\n";
    EXPECT_EQ(ReplaceAll(object, "author Alice", "author " + author), 1u);
    return WriteCommitObject(repo, object);
  };
  const std::string copy1 = copyBy(commit[1], "Mallory");
  const std::string copy3 = copyBy(commit[3], "Mallory");
  repo.Git({"replace", commit[1], copy1});      // of a kept commit: stays
  repo.Git({"replace", commit[3], copy3});      // its target outside the history
  repo.Git({"replace", commit[5], commit[2]});  // its target recreated too
  const std::string before = repo.Git({"for-each-ref"});
  const auto replaceRefs = [&] {
    return repo.Git({"for-each-ref", "--format=%(refname) %(objectname)", "refs/replace"});
  };
  const std::string replaceBefore = replaceRefs();
  const std::string csv = repo.Tmp("commits.csv");
  exportRenamingRow(repo, csv, "commit 2", "Edited");
  const std::string tip = commit[6];
  // The replace refs of the recreated commits, by name.
  std::vector<std::string> replaced{commit[3], commit[5]};
  std::sort(replaced.begin(), replaced.end());

  RunResult r = repo.Chronoset({"apply", "-file", csv});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  std::string newTip = repo.Git({"rev-parse", "main"});
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            rewrote("6", "1", tip, newTip, repo.Dir()) +
                "DATE TIME WARN refs still hold replaced commits; -branches moves replace refs "
                "replace_refs=2 replace_ref_names=\"" +
                replaced[0] + " " + replaced[1] + "\"\n" + kClosing);
  EXPECT_EQ(replaceRefs(), replaceBefore);
  r = repo.Chronoset({"undo"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(repo.Git({"for-each-ref"}), before);

  r = repo.Chronoset({"apply", "-branches", "-dry-run", "-file", csv});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  const std::string dryRun = MaskLogTimes(r.Stderr);
  r = repo.Chronoset({"apply", "-branches", "-file", csv});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  newTip = repo.Git({"rev-parse", "main"});
  // Where commit n is now, as stored (local views follow the replacements).
  const auto now = [&](int n) {
    return repo.Git({"--no-replace-objects", "rev-parse", "main~" + std::to_string(6 - n)});
  };
  std::map<std::string, std::string> moved{
      {commit[3],
       commit[3] + " old_target=" + copy3 + " new_replace_ref=" + now(3) + " new_target=" + copy3},
      {commit[5], commit[5] + " old_target=" + commit[2] + " new_replace_ref=" + now(5) +
                      " new_target=" + now(2)}};
  std::string expectedDryRun = "DATE TIME INFO would change line=3 commit=" + commit[2] +
                               " author_name.old=Alice author_name.new=Edited\n"
                               "DATE TIME INFO would move branch branch=main old_target=" +
                               tip + " new_target=" + newTip + "\n";
  for (const auto& [name, line] : moved)
    expectedDryRun += "DATE TIME INFO would move replace ref replace_ref=" + line + "\n";
  EXPECT_EQ(dryRun, expectedDryRun +
                        "DATE TIME INFO dry run: nothing written commits=6 changed=1 kept=1 "
                        "recreated=5 commit_signatures_dropped=0 branches=1 replace_refs=2\n");
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME INFO rewrote commit history branch=main commits=6 changed=1 old_tip=" + tip +
                " new_tip=" + newTip +
                " commit_signatures_dropped=0 branches=1 replace_refs=2 repo=" + repo.Dir() +
                "\n"
                "DATE TIME INFO chronoset undo puts the moved refs back refs=5\n"
                "DATE TIME WARN history was rewritten; use git push --force-with-lease if the "
                "branch was already pushed\n");
  std::vector<std::string> refs{"refs/replace/" + commit[1] + " " + copy1,
                                "refs/replace/" + now(3) + " " + copy3,
                                "refs/replace/" + now(5) + " " + now(2)};
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(replaceRefs(), refs[0] + "\n" + refs[1] + "\n" + refs[2]);
  // The record lists the rename as a deletion and a creation.
  const std::string record = repo.Git({"cat-file", "tag", "refs/chronoset/undo/record"});
  const std::string null(40, '0');
  EXPECT_NE(record.find(copy3 + " " + null + " refs/replace/" + commit[3]), std::string::npos)
      << record;
  EXPECT_NE(record.find(null + " " + copy3 + " refs/replace/" + now(3)), std::string::npos)
      << record;

  r = repo.Chronoset({"undo"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME INFO moved every ref back to where it was before the last apply refs=5\n");
  EXPECT_EQ(repo.Git({"for-each-ref"}), before);
}

// A mirror clone, where one rewrites before pushing: export, apply with its tags and undo, with
// no working tree to check.
TEST(BareRepository, ExportApplyAndUndoInAMirror) {
  GitRepo origin;
  origin.AddCommits(3);
  origin.Git({"tag", "v1", "main~1"});
  const std::string mirror = origin.Tmp("mirror.git");
  origin.Git({"clone", "-q", "--mirror", origin.Dir(), mirror});
  const std::string tip = origin.Git({"rev-parse", "main"});
  const std::string csv = origin.Tmp("commits.csv");
  const auto chronoset = [&](const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env = {}) {
    return e2e::Chronoset(args, mirror, origin.Env(env));
  };

  RunResult r = chronoset({"export", "-o", csv});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME INFO exported commits count=3 output=" + csv + "\n");
  std::string text = ReadWholeFile(csv);
  ASSERT_EQ(ReplaceAll(text, "Alice", "Alicia"), 3u);
  WriteWholeFile(csv, text);

  TempDir bin;
  const FakeGit git(bin.Path());
  r = chronoset({"apply", "-tags", "-file", csv}, git.Env());
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  const std::string log = git.Log();
  EXPECT_TRUE(log.starts_with("rev-parse\nrev-parse\nrev-list\ncat-file\n")) << log;
  EXPECT_EQ(log.find("diff"), std::string::npos) << log;
  const auto inMirror = [&](const std::vector<std::string>& args) {
    const RunResult g = RunProgram("git", args, mirror, origin.Env());
    EXPECT_EQ(g.Status, 0) << g.Stderr;
    return g.Stdout;
  };
  const std::string newTip = inMirror({"rev-parse", "main"}).substr(0, 40);
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME INFO rewrote commit history branch=main commits=3 changed=3 old_tip=" + tip +
                " new_tip=" + newTip +
                " commit_signatures_dropped=0 tags=1 signatures_dropped=0 repo=" + mirror +
                "\nDATE TIME INFO chronoset undo puts the moved refs back refs=2\n"
                "DATE TIME WARN history was rewritten; use git push --force-with-lease if the "
                "branch was already pushed\n");
  EXPECT_EQ(inMirror({"log", "--format=%an", "main"}), "Alicia\nAlicia\nAlicia\n");
  EXPECT_EQ(inMirror({"rev-parse", "v1"}), inMirror({"rev-parse", "main~1"}));

  r = chronoset({"undo"});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME INFO moved every ref back to where it was before the last apply refs=2\n");
  EXPECT_EQ(inMirror({"rev-parse", "main", "v1"}),
            tip + "\n" + origin.Git({"rev-parse", "v1"}) + "\n");
}

// With core.logAllRefUpdates=always every ref gets a reflog, and git's gc complains about each
// one that names a tag object: the record, the kept old tag object, the moved annotated tag. The
// lines are exactly those the README shows, and harmless: nothing is lost, undo works after gc.
TEST(ReflogsForEveryRef, GcComplainsOnlyAboutTagObjectsAndLosesNothing) {
  GitRepo repo;
  repo.AddCommits(3);
  repo.Git({"config", "core.logAllRefUpdates", "always"});
  repo.Git({"tag", "-a", "-m", "release", "v1", "main~1"});
  const std::string oldTag = repo.Git({"rev-parse", "v1"});
  const std::string tip = repo.Git({"rev-parse", "main"});
  // git's own complaint about its own annotated tag, before chronoset runs at all.
  RunResult gc = RunProgram("git", {"gc", "--prune=now"}, repo.Dir(), repo.Env());
  EXPECT_EQ(gc.Status, 0);
  EXPECT_EQ(gc.Stderr, "error: Object " + oldTag + " not a commit\nerror: object " + oldTag +
                           " is a commit, not a tag\n");

  const std::string csv = repo.Tmp("commits.csv");
  exportEdited(repo, csv, "Alice", "Alicia");
  const RunResult r = repo.Chronoset({"apply", "-tags", "-file", csv});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  const std::string record = repo.Git({"rev-parse", "refs/chronoset/undo/record"});
  const std::string newTag = repo.Git({"rev-parse", "v1"});
  gc = RunProgram("git", {"gc", "--prune=now"}, repo.Dir(), repo.Env());
  EXPECT_EQ(gc.Status, 0);
  std::vector<std::string> lines;
  std::stringstream in(gc.Stderr);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  std::vector<std::string> expected;
  for (const std::string& object : {record, oldTag, newTag}) {
    expected.push_back("error: Object " + object + " not a commit");
    expected.push_back("error: object " + object + " is a commit, not a tag");
  }
  EXPECT_THAT(lines, ::testing::UnorderedElementsAreArray(expected));
  EXPECT_EQ(RunProgram("git", {"fsck", "--strict"}, repo.Dir(), repo.Env()).Status, 0);

  EXPECT_EQ(repo.Chronoset({"undo"}).Status, 0);
  EXPECT_EQ(repo.Git({"rev-parse", "main", "v1"}), tip + "\n" + oldTag);
}

}  // namespace
}  // namespace chronoset::e2e

namespace chronoset::e2e {
namespace {

// A recreated commit keeps what its object holds besides what the file changes: its other
// headers, the bytes of its message after a NUL, and its own date bytes where the row's date
// cells are unedited ("-0000", which a file's date reads back as "+0000", and "+5300", which a
// file's date cannot write and export wrote as the instant in UTC).
TEST(ExactBytes, ARecreatedCommitKeepsWhatTheFileDoesNotChange) {
  const std::string root = std::string("tree ") + kEmptyTree +
                           "\nauthor Alice <alice@example.com> 1704157445 -0000\n"
                           "committer Carol <carol@example.com> 1704157445 +5300\n"
                           "change-id zmkqlwqxsnlovrtzpqpoquxvnwplmwoz\nx-other a\n b\n" +
                           std::string("\nsubject\0after the NUL\n", 23);
  const struct {
    std::string from, to;
    std::string wasLine, isLine;  // of the new commit's object
  } cases[] = {
      {"\"Alice\"", "\"Alicia\"", "author Alice <", "author Alicia <"},
      {"\"alice@example.com\",\"2024-01-02T01:04:05Z\"",
       "\"alice@example.com\",\"2024-01-02T00:00:00Z\"", "1704157445 -0000\ncommitter",
       "1704153600 +0000\ncommitter"},
  };
  for (const auto& c : cases) {
    GitRepo repo;
    const std::string old = WriteCommitObject(repo, root);
    repo.Git({"update-ref", "refs/heads/main", old});
    repo.Git({"reset", "-q", "--hard", "main"});
    const std::string csv = repo.Tmp("commits.csv");
    exportEdited(repo, csv, c.from, c.to);
    const RunResult r = repo.Chronoset({"apply", "-file", csv});
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    const std::string tip = repo.Git({"rev-parse", "main"});
    EXPECT_EQ(MaskLogTimes(r.Stderr), rewrote("1", "1", old, tip, repo.Dir()) + kClosing);
    std::string expected = root;
    ASSERT_EQ(ReplaceAll(expected, c.wasLine, c.isLine), 1u);
    EXPECT_EQ(RunProgram("git", {"cat-file", "commit", tip}, repo.Dir(), repo.Env()).Stdout,
              expected)
        << c.to;
  }
}

}  // namespace
}  // namespace chronoset::e2e
