// One row per person: export -identities, and apply -identities and -mailmap on a history with
// a skewed merge, a second branch, tags by the person replaced (one signed), a lightweight tag
// and a tag by someone who made no commit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/gitrepo/mailmap.h"
#include "tests/harness.h"
#include "tests/spreadsheet.h"

namespace chronoset::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The address of the identity most tests replace. Jane's commits, her two tags and the edited rows
// all use it, so a test can prove a complete replacement by searching git's output for this one
// string.
constexpr const char* kOld = "jane@old.example";

// The commits of the history, oldest first, and the tags on it.
struct History {
  // Full hashes of the commits as first made. After an apply they still name those old commits, so
  // a ref that resolves to one of them shows that the commit was kept rather than recreated.
  std::string dan, jane, bob, topic, merge, last, ann;
};

// Dan's root is the parent of jane, jane of bob and topic; merge joins those two, last follows
// merge, and ann follows topic. main therefore reaches six commits, and main and topic together
// seven, which the counts in the expected log lines rely on. Names, dates and messages are all
// fixed, so two repositories of one object format get the same hashes; the twin comparison below
// needs that.
History makeHistory(const GitRepo& repo) {
  History h;
  // Makes one commit with the same date for author and committer, and returns its hash. Parents
  // must exist first, so the calls below run from the root upward.
  const auto commit = [&](std::vector<std::string> parents, std::string author,
                          std::string authorEmail, std::string committer,
                          std::string committerEmail, std::string date) {
    RawCommit c;
    c.parents = std::move(parents);
    c.authorName = std::move(author);
    c.authorEmail = std::move(authorEmail);
    c.committerName = std::move(committer);
    c.committerEmail = std::move(committerEmail);
    c.authorDate = date;
    c.committerDate = date;
    // The name is read from c because author has been moved from by now. Jane's first commit gets
    // "Jane on 2024-01-02T00:00:00+01:00".
    c.message = c.authorName + " on " + date + "\n";
    return MakeCommit(repo, c);
  };
  h.dan = commit({}, "Dan", "dan@example.com", "Dan", "dan@example.com", "2024-01-01T00:00:00Z");
  h.jane = commit({h.dan}, "Jane", kOld, "Jane", kOld, "2024-01-02T00:00:00+01:00");
  // Jane is only the committer here, and only the author of topic below. A replacement that
  // handled just one of the two lines would leave her address in one of these commits.
  h.bob = commit({h.jane}, "Bob", "bob@example.com", "Jane", kOld, "2024-01-03T00:00:00Z");
  h.topic = commit({h.jane}, "Jane", kOld, "Carol", "carol@example.com", "2024-01-04T00:00:00Z");
  // A merge whose clock was behind both parents'.
  h.merge = commit({h.bob, h.topic}, "Bob", "bob@example.com", "Bob", "bob@example.com",
                   "2024-01-01T12:00:00Z");
  h.last = commit({h.merge}, "Jane", kOld, "Jane", kOld, "2024-01-05T00:00:00-05:00");
  // No path leads from main to this commit. Ann is thus known only when every branch is read,
  // which the -branches cases and the refusal of her row without it depend on.
  h.ann =
      commit({h.topic}, "Ann", "ann@example.com", "Ann", "ann@example.com", "2024-01-06T00:00:00Z");
  repo.Git({"update-ref", "refs/heads/main", h.last});
  repo.Git({"update-ref", "refs/heads/topic", h.ann});
  // Git's raw tagger form: name, address, seconds since 1970 and zone. 1704240000 is
  // 2024-01-03T00:00:00Z.
  const std::string janeTagger = std::string("Jane <") + kOld + "> 1704240000 +0000";
  repo.Git(
      {"update-ref", "refs/tags/v1",
       MakeTag(repo, {.object = h.bob, .name = "v1", .tagger = janeTagger, .message = "v1\n"})});
  // The one signed tag. A signature cannot survive a change to the tagger or the target, so a
  // rewrite with -tags is expected to report signatures_dropped=1.
  repo.Git({"update-ref", "refs/tags/v2",
            MakeTag(repo, {.object = h.last,
                           .name = "v2",
                           .tagger = janeTagger,
                           .message = "v2\n",
                           .signature = true})});
  // A lightweight tag is a ref straight to the commit, with no tagger line. It can only move with
  // its commit and adds nothing to Jane's tagged count, which stays at 2.
  repo.Git({"update-ref", "refs/tags/light", h.jane});
  // Points at the root, which holds no identity that the tests with -tags replace except in the
  // mailmap test. Elsewhere the tag can change only through its own tagger line.
  repo.Git({"update-ref", "refs/tags/tess",
            MakeTag(repo, {.object = h.dan,
                           .name = "tess",
                           .tagger = "Tess <tess@example.com> 1704067200 +0000",
                           .message = "tess\n"})});
  return h;
}

// Every author, committer and tagger line of the branches and tags, one a line.
std::string everyIdentity(const GitRepo& repo) {
  // The log format prints two lines for each commit, author then committer. taggeremail already
  // includes its angle brackets, so both commands give "Name <address>"; the lightweight tag has
  // no tagger and adds only a blank line.
  return repo.Git({"log", "--branches", "--tags", "--format=%an <%ae>%n%cn <%ce>"}) + "\n" +
         repo.Git({"for-each-ref", "--format=%(taggername) %(taggeremail)", "refs/tags"});
}

class IdentitiesTest : public ::testing::TestWithParam<ObjectFormat> {
 protected:
  // A new history for each test, so one that applies a change cannot affect another.
  void SetUp() override { history_ = makeHistory(repo_); }

  // Exports the identities file (with more options), and returns its text.
  std::string exportIdentities(const std::vector<std::string>& more = {}) {
    // Extra options such as -branches go after the fixed ones. The status is checked with EXPECT
    // because gtest's ASSERT macros work only in functions that return void.
    std::vector<std::string> args{"export", "-identities", "-o", file_};
    args.insert(args.end(), more.begin(), more.end());
    const RunResult r = repo_.Chronoset(args);
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    return ReadWholeFile(file_);
  }
  // Replaces text in the identities file, which must hold it.
  void edit(const std::string& from, const std::string& to) {
    // Only the first occurrence is replaced. A failed ASSERT leaves this function but not the test
    // that called it, which would then carry on with the unedited file.
    std::string text = ReadWholeFile(file_);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
    WriteWholeFile(file_, text);
  }
  // Takes the options by value, since the command and the identities file are put in front of
  // them. apply({"-tags"}) runs "apply -identities FILE -tags".
  RunResult apply(std::vector<std::string> options) const {
    options.insert(options.begin(), {"apply", "-identities", file_});
    return repo_.Chronoset(options);
  }

  // Must stay declared before file_, whose initializer calls repo_.Tmp; members are initialized in
  // the order they are declared.
  GitRepo repo_{GetParam()};
  History history_;
  std::string file_ = repo_.Tmp("identities.csv");
};

// name and email select an identity, and new_name and new_email say what replaces it. The rows
// written by hand below leave both dates empty and are still accepted, so apply does not need
// them.
constexpr const char* kHeader =
    "\"name\",\"email\",\"new_name\",\"new_email\",\"authored\",\"committed\",\"tagged\","
    "\"first_date\",\"last_date\"\n";

// Rows are ordered by the sum of authored, committed and tagged: Jane 3+3+2=8, Bob 2+1+0=3, Dan 2,
// then Carol and Tess with 1 each. Dates are compared as times, not by place in the history: Bob's
// first date is that of the merge, 2024-01-01T12:00:00Z, although his other commit is its parent.
// Tess has no dates because tag times are not counted.
TEST_P(IdentitiesTest, ExportWritesOneRowPerIdentityMostLinesFirst) {
  EXPECT_EQ(exportIdentities(),
            std::string(kHeader) +
                "\"Jane\",\"jane@old.example\",\"Jane\",\"jane@old.example\",\"3\",\"3\",\"2\","
                "\"2024-01-02T00:00:00+01:00\",\"2024-01-05T00:00:00-05:00\"\n"
                "\"Bob\",\"bob@example.com\",\"Bob\",\"bob@example.com\",\"2\",\"1\",\"0\","
                "\"2024-01-01T12:00:00Z\",\"2024-01-03T00:00:00Z\"\n"
                "\"Dan\",\"dan@example.com\",\"Dan\",\"dan@example.com\",\"1\",\"1\",\"0\","
                "\"2024-01-01T00:00:00Z\",\"2024-01-01T00:00:00Z\"\n"
                "\"Carol\",\"carol@example.com\",\"Carol\",\"carol@example.com\",\"0\",\"1\","
                "\"0\",\"2024-01-04T00:00:00Z\",\"2024-01-04T00:00:00Z\"\n"
                "\"Tess\",\"tess@example.com\",\"Tess\",\"tess@example.com\",\"0\",\"0\",\"1\","
                "\"\",\"\"\n");
  // Every local branch: Ann's commit on topic comes in.
  EXPECT_THAT(exportIdentities({"-branches"}),
              HasSubstr("\"Ann\",\"ann@example.com\",\"Ann\",\"ann@example.com\",\"1\",\"1\","
                        "\"0\",\"2024-01-06T00:00:00Z\",\"2024-01-06T00:00:00Z\"\n"));
}

// Each row exported has new values equal to the old ones. Even with -branches and -tags, which
// allow every ref to move, that must count as no edit at all.
TEST_P(IdentitiesTest, AnUneditedFileChangesNothing) {
  exportIdentities({"-branches"});
  const std::string state = RepoState(repo_);
  const RunResult r = apply({"-branches", "-tags"});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME INFO nothing to do\n");
  EXPECT_EQ(RepoState(repo_), state);
}

// One row edited replaces the identity in every author, committer and tagger line of the
// branches and tags, and makes the same commits as the commit file with the same identity
// replaced in every row and -committer; undo puts every ref back after a gc.
TEST_P(IdentitiesTest, OneRowReplacesTheIdentityEverywhere) {
  exportIdentities({"-branches"});
  edit("\"Jane\",\"jane@old.example\",\"Jane\",\"jane@old.example\"",
       "\"Jane\",\"jane@old.example\",\"Jane Doe\",\"jane@new.example\"");
  // All refs, to show that the dry run moves or adds none. The second listing covers only branches
  // and tags, so the check after undo does not depend on refs kept elsewhere.
  const std::string before = repo_.Git({"for-each-ref", "--format=%(refname) %(objectname)"});
  const std::string branchesAndTags =
      repo_.Git({"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads", "refs/tags"});

  // Four commits hold Jane and change: jane, bob, topic and last. merge and ann do not name her
  // but get new parents, so 4+2=6 are recreated and only dan is kept. Three tags move, v1, v2 and
  // light; tess stays on dan.
  RunResult r = apply({"-branches", "-tags", "-dry-run"});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(MaskLogTimes(r.Stderr),
              HasSubstr("DATE TIME INFO would replace identity line=2 name=Jane "
                        "email=jane@old.example new_name=\"Jane Doe\" new_email=jane@new.example "
                        "authored=3 committed=3 tagged=2\n"));
  EXPECT_THAT(MaskLogTimes(r.Stderr),
              HasSubstr("DATE TIME INFO dry run: nothing written commits=7 changed=4 "
                        "identities=1 kept=1 recreated=6 commit_signatures_dropped=0 branches=2 "
                        "tags=3\n"));
  EXPECT_EQ(repo_.Git({"for-each-ref", "--format=%(refname) %(objectname)"}), before);

  r = apply({"-branches", "-tags"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(MaskLogTimes(r.Stderr),
              HasSubstr(" identities=1 commit_signatures_dropped=0 branches=2 tags=3 "
                        "signatures_dropped=1 "));
  // main alone has six commits. The 7 shows that this line counts the commits of both branches,
  // not those of the branch it names.
  EXPECT_THAT(MaskLogTimes(r.Stderr),
              HasSubstr("DATE TIME INFO rewrote commit history branch=main commits=7 changed=4 "));
  EXPECT_THAT(everyIdentity(repo_), Not(HasSubstr(kOld)));
  EXPECT_THAT(everyIdentity(repo_), HasSubstr("Jane Doe <jane@new.example>"));
  // Dan's root is kept, and the tag by Tess on it.
  EXPECT_EQ(repo_.Git({"rev-parse", "tess^{commit}"}), history_.dan);
  // Checks that the rewritten commits and tags are well formed by git's stricter rules. It is run
  // directly so that its status and its error text can both be looked at.
  const RunResult fsck = RunProgram("git", {"fsck", "--strict"}, repo_.Dir(), repo_.Env());
  EXPECT_EQ(fsck.Status, 0) << fsck.Stderr;

  // The commit file's way to the same change.
  GitRepo twin(GetParam());
  // The twin must start with the same hashes as repo_, hence the same object format and the same
  // builder. Equal refs at the end then mean equal commits and tags, down to the last byte.
  makeHistory(twin);
  const std::string csv = twin.Tmp("commits.csv");
  ASSERT_EQ(twin.Chronoset({"export", "-branches", "-o", csv}).Status, 0);
  std::string rows = ReadWholeFile(csv);
  const std::string jane = "\"Jane\",\"jane@old.example\"";
  // Searches from the start each time and ends because the replacement does not contain the text
  // looked for. The closing quote after Jane keeps message cells such as "Jane on 2024-01-02..."
  // out of it.
  for (std::size_t at; (at = rows.find(jane)) != std::string::npos;)
    rows.replace(at, jane.size(), "\"Jane Doe\",\"jane@new.example\"");
  WriteWholeFile(csv, rows);
  // The commit file has columns for the author's name and address but none for the committer's.
  // -committer is what carries the change to bob's commit, where Jane is only the committer, and
  // -tags to her tagger lines.
  r = twin.Chronoset({"apply", "-file", csv, "-branches", "-committer", "-tags"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  const std::vector<std::string> refs{"main", "topic", "v1", "v2", "light", "tess"};
  // For v1, v2 and tess, rev-parse gives the hash of the tag object itself, so their tagger lines
  // and the dropped signature are compared as well as their targets.
  for (const std::string& ref : refs)
    EXPECT_EQ(repo_.Git({"rev-parse", ref}), twin.Git({"rev-parse", ref})) << ref;

  // Pruning at once deletes every object that nothing refers to. undo can succeed after it only if
  // the old commits and tags were still held by something.
  repo_.Git({"gc", "--prune=now", "--quiet"});
  r = repo_.Chronoset({"undo"});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(
      repo_.Git({"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads", "refs/tags"}),
      branchesAndTags);
}

TEST_P(IdentitiesTest, FilesThatDoNotFitTheHistoryAreRefused) {
  // Taken once for all the cases: since each file must be refused without a write, every case
  // starts from and ends in this same state.
  const std::string state = RepoState(repo_);
  struct Case {
    std::string file;
    std::vector<std::string> options;
    std::string error;
  } cases[] = {
      {std::string(kHeader) +
           "\"Jane\",\"jane@elsewhere.example\",\"Jane\",\"jane@new.example\",\"1\",\"1\",\"0\","
           "\"\",\"\"\n",
       {},
       "identities file FILE: line 2: Jane <jane@elsewhere.example> is in none of HEAD's commits "
       "or the tags on them; the file is stale or of another repository: export it again "
       "(chronoset export -identities)"},
      // Ann committed only on topic: the file is of every local branch.
      {std::string(kHeader) +
           "\"Ann\",\"ann@example.com\",\"Ann\",\"ann@new.example\",\"1\",\"1\",\"0\",\"\",\"\"\n",
       {},
       "identities file FILE: line 2: Ann <ann@example.com> is in none of HEAD's commits or the "
       "tags on them; the file is stale or of another repository: export it again (chronoset "
       "export -identities); the file lists the identities of every local branch: apply it with "
       "-branches"},
      {std::string(kHeader) +
           "\"Bob\",\"bob@example.com\",\"Bob\",\"bob@new.example\",\"2\",\"1\",\"0\",\"\",\"\"\n"
           "\"Dan\",\"dan@example.com\",\"Dan\",\"dan@example.com\",\"1\",\"1\",\"0\",\"\",\"\"\n"
           "\"Bob\",\"bob@example.com\",\"Bob\",\"bob@other.example\",\"2\",\"1\",\"0\",\"\","
           "\"\"\n",
       {},
       "identities file FILE: line 2 and line 4 both name Bob <bob@example.com>; keep one row for "
       "each identity"},
      {std::string(kHeader) +
           "\"Bob\",\"bob@example.com\",\"Bob\",\"bob@localhost\",\"2\",\"1\",\"0\",\"\",\"\"\n",
       {},
       "identities file FILE: line 2: invalid new_email \"bob@localhost\""},
      {std::string(kHeader) + "\"Bob\",\"bob@example.com\",\"Bob "
                              "<b>\",\"bob@example.com\",\"2\",\"1\",\"0\",\"\",\"\"\n",
       {},
       "identities file FILE: line 2: invalid new_name \"Bob <b>\": git would store it as \"Bob "
       "b\""},
      {std::string(kHeader) +
           "\"Bob\",\"bob@example.com\",\"\",\"bob@example.com\",\"2\",\"1\",\"0\",\"\",\"\"\n",
       {},
       "identities file FILE: line 2: empty new_name"},
      {"\"name\",\"email\"\n",
       {},
       "identities file FILE: invalid CSV header: expected [name email new_name new_email "
       "authored committed tagged first_date last_date], got \"\\\"name\\\",\\\"email\\\"\" (2 "
       "columns separated by \",\", not 9)"},
  };
  for (const Case& c : cases) {
    WriteWholeFile(file_, c.file);
    const RunResult r = apply(c.options);
    EXPECT_EQ(r.Status, 1) << c.file;
    std::string expected = c.error;
    // Fills in the path at each FILE. The loop ends only as long as the path does not itself
    // contain that word.
    for (std::size_t at; (at = expected.find("FILE")) != std::string::npos;)
      expected.replace(at, 4, file_);
    EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME ERROR " + expected + "\n") << c.file;
    EXPECT_EQ(RepoState(repo_), state);
  }
}

// Merging two addresses into one is the common case; a tag's tagger who made no commit is
// replaced too, and the commit file's edited cells win for their own commit's author.
TEST_P(IdentitiesTest, RowsMergeIdentitiesAndTheCommitFileWinsForItsRow) {
  // Only two identities have rows; those without one, such as Dan and Carol, keep their names.
  // Bob's new identity is Jane's existing one, which is allowed: two identities may become one.
  WriteWholeFile(file_, std::string(kHeader) +
                            "\"Bob\",\"bob@example.com\",\"Jane\",\"jane@old.example\",\"2\",\"1\","
                            "\"0\",\"\",\"\"\n"
                            "\"Tess\",\"tess@example.com\",\"Tess\",\"tess@new.example\",\"0\","
                            "\"0\",\"1\",\"\",\"\"\n");
  const std::string csv = repo_.Tmp("commits.csv");
  ASSERT_EQ(repo_.Chronoset({"export", "-o", csv}).Status, 0);
  std::string rows = ReadWholeFile(csv);
  const std::size_t merge = rows.find(history_.merge);
  ASSERT_NE(merge, std::string::npos);
  rows.replace(rows.find("\"Bob\",\"bob@example.com\"", merge), 23,
               "\"Robert\",\"robert@example.com\"");
  WriteWholeFile(csv, rows);
  const RunResult r = repo_.Chronoset({"apply", "-file", csv, "-identities", file_, "-tags"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  // The two are bob, whose author becomes Jane, and merge. In merge the edited cells make the
  // author Robert while the identities file still turns the committer from Bob into Jane. Tess's
  // row counts as an identity but changes no commit.
  EXPECT_THAT(MaskLogTimes(r.Stderr), HasSubstr(" changed=2 "));
  EXPECT_THAT(MaskLogTimes(r.Stderr), HasSubstr(" identities=2 "));
  // Newest first: last, merge, topic, bob, jane, dan. topic comes before bob because its committer
  // date is a day later.
  EXPECT_EQ(repo_.Git({"log", "--format=%an <%ae> %cn <%ce>", "main"}),
            "Jane <jane@old.example> Jane <jane@old.example>\n"
            "Robert <robert@example.com> Jane <jane@old.example>\n"
            "Jane <jane@old.example> Carol <carol@example.com>\n"
            "Jane <jane@old.example> Jane <jane@old.example>\n"
            "Jane <jane@old.example> Jane <jane@old.example>\n"
            "Dan <dan@example.com> Dan <dan@example.com>");
  EXPECT_EQ(repo_.Git({"for-each-ref", "--format=%(taggeremail)", "refs/tags/tess"}),
            "<tess@new.example>");
  EXPECT_EQ(repo_.Git({"rev-parse", "tess^{commit}"}), history_.dan);
}

// Rules that replace only a tagger recreate no commit: only that tag moves, and without -tags
// apply says what it leaves.
TEST_P(IdentitiesTest, ATaggerAloneMovesOnlyItsTag) {
  WriteWholeFile(file_, std::string(kHeader) +
                            "\"Tess\",\"tess@example.com\",\"Tess\",\"tess@new.example\",\"0\","
                            "\"0\",\"1\",\"\",\"\"\n");
  // The hash of the tag object, not of its commit. It has to be read before any apply, as undo is
  // checked against it at the end.
  const std::string tess = repo_.Git({"rev-parse", "tess"});
  // Without -tags this still succeeds and writes nothing. The warning counts the one tag whose
  // tagger line the file would have replaced.
  RunResult r = apply({});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME INFO nothing to do\n"
            "DATE TIME WARN tagger lines still hold an identity that the identities file "
            "replaces; -tags replaces them too tags=1\n");
  // Only the commits of HEAD are read, so there are 6 and all are kept. The log gives a tag's
  // commit as its target, which is why both targets are dan although the tag object itself will be
  // a new one.
  r = apply({"-tags", "-dry-run"});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME INFO would replace identity line=2 name=Tess email=tess@example.com "
            "new_name=Tess new_email=tess@new.example authored=0 committed=0 tagged=1\n"
            "DATE TIME INFO would move tag tag=tess old_target=" +
                history_.dan + " new_target=" + history_.dan +
                "\n"
                "DATE TIME INFO dry run: nothing written commits=6 changed=0 identities=1 kept=6 "
                "recreated=0 commit_signatures_dropped=0 tags=1\n");
  r = apply({"-tags"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(repo_.Git({"rev-parse", "main"}), history_.last);
  EXPECT_EQ(repo_.Git({"for-each-ref", "--format=%(taggeremail)", "refs/tags/tess"}),
            "<tess@new.example>");
  EXPECT_EQ(repo_.Git({"rev-parse", "tess^{commit}"}), history_.dan);
  r = repo_.Chronoset({"undo"});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(repo_.Git({"rev-parse", "tess"}), tess);
}

// A project's own .mailmap, in all four forms, with a comment and an entry for nobody here.
TEST_P(IdentitiesTest, MailmapReplacesWhatGitWouldShow) {
  const std::string mailmap = repo_.Tmp("mailmap");
  WriteWholeFile(mailmap,
                 "# the team\n"
                 "Daniel <DAN@example.com>\n"
                 "<jane@new.example> <Jane@Old.Example>\n"
                 "Robert Roe <robert@example.com> <bob@example.com>\n"
                 "Caroline <caroline@example.com> carol <carol@example.com>\n"
                 "Nobody <nobody@example.com> <nobody@old.example>\n");
  const RunResult r = repo_.Chronoset({"apply", "-mailmap", mailmap, "-tags"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(MaskLogTimes(r.Stderr),
              HasSubstr("DATE TIME INFO mailmap entries that match no identity here are left out "
                        "entries=1\n"));
  EXPECT_THAT(MaskLogTimes(r.Stderr), HasSubstr(" identities=4 "));
  EXPECT_EQ(repo_.Git({"log", "--format=%an <%ae> %cn <%ce>", "main"}),
            "Jane <jane@new.example> Jane <jane@new.example>\n"
            "Robert Roe <robert@example.com> Robert Roe <robert@example.com>\n"
            "Jane <jane@new.example> Caroline <caroline@example.com>\n"
            "Robert Roe <robert@example.com> Jane <jane@new.example>\n"
            "Jane <jane@new.example> Jane <jane@new.example>\n"
            "Daniel <dan@example.com> Daniel <dan@example.com>");
  // Jane's entry has no proper name, so only her address changes, in tagger lines as in commits.
  EXPECT_EQ(repo_.Git({"for-each-ref", "--format=%(taggeremail)", "refs/tags/v1"}),
            "<jane@new.example>");
}

// The workbook holds the identities as a second sheet; an edit made in it through LibreOffice
// applies with the commit sheet, or as an identities file of its own.
TEST_P(IdentitiesTest, TheWorkbooksIdentitiesSheetThroughLibreOffice) {
  // LibreOfficeMissing returns the reason, or an empty string when the tests can use it. Without
  // it the test is skipped rather than failed.
  if (std::string why = LibreOfficeMissing(); !why.empty())
    GTEST_SKIP() << why;
  const std::string book = repo_.Tmp("commits.xlsx");
  // The .xlsx ending of the output path is all that asks for a workbook here; the other exports
  // use the same options with a .csv path.
  ASSERT_EQ(repo_.Chronoset({"export", "-o", book}).Status, 0);
  const std::string people = repo_.Tmp("people.xlsx");
  ASSERT_EQ(repo_.Chronoset({"export", "-identities", "-o", people}).Status, 0);
  const LibreOffice lo(repo_);
  // Saved by LibreOffice as it is (shared strings now): nothing to do either way.
  const std::vector<std::string> saved =
      lo.Convert({book, people}, SheetFormat::Xlsx, repo_.Tmp("lo"));
  // saved holds the converted files in the order given: the commit workbook first, then the
  // identities one.
  RunResult r = repo_.Chronoset({"apply", "-file=" + saved.at(0)});
  EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME INFO nothing to do\n");
  r = repo_.Chronoset({"apply", "-identities=" + saved.at(1)});
  EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME INFO nothing to do\n");

  const std::string edited = repo_.Tmp("edited.xlsx");
  // Column D is new_email. The same address in column B must stay, because it is what finds the
  // identity in the history.
  lo.Edit(book, {LoStep::Sheet("identities"), LoStep::Replace("D", kOld, "jane@new.example")},
          {{SheetFormat::Xlsx, edited}});
  const std::string state = RepoState(repo_);
  // No -identities option is given: the second sheet of the commit workbook is enough to ask for
  // the replacement.
  r = repo_.Chronoset({"apply", "-file=" + edited, "-tags", "-dry-run"});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(MaskLogTimes(r.Stderr),
              HasSubstr("DATE TIME INFO would replace identity line=2 name=Jane "
                        "email=jane@old.example new_name=Jane new_email=jane@new.example "
                        "authored=3 committed=3 tagged=2\n"));
  EXPECT_EQ(RepoState(repo_), state);
  // Both sheets replacing someone, and a mailmap besides: refused, nothing written.
  const std::string mailmap = repo_.Tmp("mailmap");
  WriteWholeFile(mailmap, "Bob <bob@example.com>\n");
  r = repo_.Chronoset({"apply", "-file=" + edited, "-mailmap=" + mailmap});
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME ERROR " + edited +
                ": its sheet \"identities\" replaces identities, and so does " + mailmap +
                "; give one of them\n");
  // The same workbook given as an identities file, so its identities sheet is read from beside the
  // commit sheet. The dry run and the refusal before it wrote nothing, so Jane is still there to
  // replace.
  r = repo_.Chronoset({"apply", "-identities=" + edited, "-tags"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(repo_.Git({"log", "--format=%ae %ce", "main"}), Not(HasSubstr(kOld)));
  EXPECT_EQ(repo_.Git({"for-each-ref", "--format=%(taggeremail)", "refs/tags/v1"}),
            "<jane@new.example>");
}

// Runs each TEST_P above once for every object format. The empty first argument leaves the test
// names without a prefix.
INSTANTIATE_TEST_SUITE_P(, IdentitiesTest, ::testing::ValuesIn(kObjectFormats), ObjectFormatName);

// The mailmap reader against git's own: every identity maps as git check-mailmap maps it.
TEST(MailmapTest, MapsAsGitDoes) {
  // Besides the plain forms, this holds entries that compete or are damaged: a later line for an
  // address already mapped, commit names that differ only in case, an address without its closing
  // bracket, and empty addresses on either side.
  const std::string text =
      "# comment <not@an.entry>\n"
      "Proper <a@example.com>\n"
      "<proper-b@example.com> <B@Example.com>\n"
      "Proper C <proper-c@example.com> <c@example.com>\n"
      "Proper D <proper-d@example.com> Commit D <d@example.com>\n"
      "Other D <other-d@example.com> <d@example.com>\n"
      "<e-only@example.com> Commit E <e@example.com>\n"
      "  Spaced   Name   <f@example.com>   trailing words\n"
      "Later <a@example.com>\n"
      "<later-b@example.com> <b@example.com>\n"
      "Second <proper-g@example.com> Commit G <g@example.com>\n"
      "Third <proper-g2@example.com> commit g <g@example.com>\n"
      "Broken <h@example.com\n"
      "Empty <> <i@example.com>\n"
      "Nameless <j@example.com> <>\n";
  GitRepo repo;
  const std::string path = repo.Tmp("mailmap");
  WriteWholeFile(path, text);
  // Parsed from the same text that git reads from the file, so any difference in the results comes
  // from the mapping alone.
  gitrepo::Mailmap map = gitrepo::Mailmap::Parse(text);
  const gitrepo::Identity identities[] = {
      {"Anyone", "a@example.com"},  {"Anyone", "A@EXAMPLE.COM"},   {"Bee", "b@example.com"},
      {"See", "c@example.com"},     {"Commit D", "d@example.com"}, {"commit d", "d@example.com"},
      {"Someone", "d@example.com"}, {"Commit E", "e@example.com"}, {"Other", "e@example.com"},
      {"Eff", "f@example.com"},     {"Commit G", "g@example.com"}, {"Aitch", "h@example.com"},
      {"Eye", "i@example.com"},     {"Jay", "j@example.com"},      {"Jay", ""},
      {"Nobody", "z@example.com"},
  };
  for (const gitrepo::Identity& identity : identities) {
    const std::string line = identity.Name + " <" + identity.Email + ">";
    // Git's answer is the expected value, so no mapping is written down here. An identity that no
    // entry matches is printed back unchanged, which is why an empty match is compared as the
    // input line.
    const std::string git = repo.Git({"-c", "mailmap.file=" + path, "check-mailmap", line});
    const std::optional<gitrepo::Mailmap::Match> match = map.Map(identity);
    const std::string ours = match ? match->To.Name + " <" + match->To.Email + ">" : line;
    EXPECT_EQ(ours, git) << line;
  }
}

}  // namespace
}  // namespace chronoset::e2e
