#include "internal/apply/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/apply/ref_moves.h"
#include "internal/csvio/csvio.h"
#include "internal/platform/format.h"

namespace chronoset::apply {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A commit of an in-memory history; the hash is a digit repeated.
struct Commit {
  char id;
  std::vector<char> parents;
  Identity author{"Ann", "ann@example.com"};
  Identity committer{"Ann", "ann@example.com"};
  std::string date = "1704099600 +0100";  // both dates, as git log --date=raw prints them
  std::string message = "m\n";
  std::string hash = {};  // for a commit no other names as its parent: the digit repeated else
  std::string encoding = {};
};

std::string hashOf(char id) {
  return std::string(40, id);
}

std::string hashOf(const Commit& c) {
  return c.hash.empty() ? hashOf(c.id) : c.hash;
}

constexpr const char* kDate = "2024-01-01T10:00:00+01:00";

platform::Timestamp date(const char* text = kDate) {
  return platform::ParseRFC3339(text).value();
}

gitrepo::CommitInfo infoOf(const Commit& c) {
  gitrepo::CommitInfo info;
  info.Hash = hashOf(c);
  info.AuthorDate = info.CommitterDate = c.date;
  info.AuthorDateRaw = info.CommitterDateRaw = c.date;  // as the object holds them
  info.AuthorName = c.author.Name;
  info.AuthorEmail = c.author.Email;
  info.CommitterName = c.committer.Name;
  info.CommitterEmail = c.committer.Email;
  for (const char p : c.parents)
    info.Parents.push_back(hashOf(p));
  info.Tree = std::string(40, 't');
  info.Message = c.message;
  info.Encoding = c.encoding;
  return info;
}

// The history git would list, oldest first as the file lists it (git walks it newest first);
// shallow names the commits whose objects name parents that the listing does not show, and
// others the short names that objects besides the commits also start with.
History historyOf(const std::vector<Commit>& commits, std::map<char, std::string> shallow = {},
                  std::set<std::string> others = {}) {
  return {
      .Walk = [commits](const gitrepo::CommitVisitor& visit, gitrepo::Scope) -> platform::Status {
        for (std::size_t i = 0; i < commits.size(); ++i) {
          gitrepo::CommitInfo info = infoOf(commits[commits.size() - 1 - i]);
          TRY(visit(i, info));
        }
        return {};
      },
      .ObjectParents = [shallow](const std::vector<std::string>& asked)
          -> platform::Result<std::vector<std::vector<std::string>>> {
        std::vector<std::vector<std::string>> parents;
        for (const std::string& hash : asked) {
          const auto found = shallow.find(hash[0]);
          parents.push_back(found == shallow.end() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{found->second});
        }
        return parents;
      },
      .Resolve = [commits, others](const std::vector<std::string>& names)
          -> platform::Result<std::vector<std::string>> {
        std::vector<std::string> full;
        for (const std::string& name : names) {
          std::vector<std::string> matching;
          for (const Commit& c : commits) {
            if (hashOf(c).starts_with(name))
              matching.push_back(hashOf(c));
          }
          full.push_back(matching.size() == 1 && !others.contains(name) ? matching[0] : "");
        }
        return full;
      },
  };
}

// The file as export writes it for commits, every row unedited.
table::Table rowsOf(const std::vector<Commit>& commits) {
  table::Table rows(40, &csvio::ExportedCell);
  for (const Commit& c : commits)
    rows.Add(hashOf(c), c.author.Name, c.author.Email, date(), date());
  return rows;
}

// rowsOf, with the author of row at replaced.
table::Table edited(const std::vector<Commit>& commits, std::map<std::size_t, Identity> authors) {
  table::Table rows(40, &csvio::ExportedCell);
  for (std::size_t i = 0; i < commits.size(); ++i) {
    const Identity& author = authors.contains(i) ? authors.at(i) : commits[i].author;
    rows.Add(hashOf(commits[i]), author.Name, author.Email, date(), date());
  }
  return rows;
}

std::string planError(const table::Table& rows, const History& history,
                      const PlanOptions& options = {}) {
  auto plan = MakePlan(rows, history, 40, options);
  return plan ? "no error" : plan.error().Message();
}

const Identity kBea{"Bea", "bea@example.org"};

// 1 - 2 - 4 - 5, with 3 a side branch off 1 merged at 4. The file lists 4 before 3, as git
// lists a child before its parent when the parent's clock was ahead.
const std::vector<Commit> kMerged = {
    {'1', {}}, {'2', {'1'}}, {'4', {'2', '3'}}, {'3', {'1'}}, {'5', {'4'}}};

TEST(ApplyPlan, RecreatesTheEditedCommitAndItsDescendantsParentsFirst) {
  auto plan = MakePlan(edited(kMerged, {{3, kBea}}), historyOf(kMerged), 40, {});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->Changed, 1u);
  EXPECT_EQ(plan->Recreated, 3u);
  EXPECT_THAT(plan->Recreate, ElementsAre(false, false, true, true, true));
  // 3 (position 3) goes before 4 (position 2), which names it as a parent.
  EXPECT_THAT(plan->WriteOrder, ElementsAre(3u, 2u, 4u));
  EXPECT_THAT(plan->Parents.Of(2), ElementsAre(1u, 3u));
  EXPECT_TRUE(plan->Replaces(hashOf('4')));
  EXPECT_FALSE(plan->Replaces(hashOf('2')));
  EXPECT_FALSE(plan->Replaces(hashOf('9')));

  const gitrepo::CommitMeta meta =
      plan->NewCommit(edited(kMerged, {{3, kBea}}), 3, infoOf(kMerged[3]));
  EXPECT_EQ(meta.AuthorName, "Bea");
  EXPECT_EQ(meta.AuthorEmail, "bea@example.org");
  EXPECT_EQ(meta.CommitterName, "Ann");  // without -committer the committer stays
  EXPECT_EQ(meta.AuthorDate, "1704099600 +0100");
  EXPECT_EQ(meta.Message, "m\n");

  // An unedited file changes nothing, and the plan says so.
  auto unchanged = MakePlan(rowsOf(kMerged), historyOf(kMerged), 40, {});
  ASSERT_TRUE(unchanged) << unchanged.error().Message();
  EXPECT_EQ(unchanged->Changed, 0u);
}

// An unedited cell stands for the commit's own bytes, which the file cannot hold exactly.
TEST(ApplyPlan, UneditedCellsKeepTheCommitsOwnBytes) {
  std::vector<Commit> commits = {{'1', {}}, {'2', {'1'}}};
  commits[1].author = {"Jos\xe9 ", "jose@example.com"};  // Latin-1, a trailing space
  table::Table rows(40, &csvio::ExportedCell);
  rows.Add(hashOf('1'), "Ann", "ann@example.com", date("2024-01-01T08:00:00Z"), date());
  rows.Add(hashOf('2'), csvio::ExportedCell(commits[1].author.Name), "jose@example.com", date(),
           date());
  auto plan = MakePlan(rows, historyOf(commits), 40, {.Report = true});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_THAT(plan->WriteOrder, ElementsAre(0u, 1u));
  EXPECT_EQ(plan->NewCommit(rows, 1, infoOf(commits[1])).AuthorName, "Jos\xe9 ");
  ASSERT_EQ(plan->Report.size(), 1u);
  EXPECT_EQ(plan->Report[0].Position, 0u);
  ASSERT_EQ(plan->Report[0].Cells.size(), 1u);
  EXPECT_EQ(plan->Report[0].Cells[0].Column, "author_date");
  EXPECT_EQ(plan->Report[0].Cells[0].Before, kDate);
  EXPECT_EQ(plan->Report[0].Cells[0].After, "2024-01-01T08:00:00Z");
}

// A date git holds that the file cannot write is exported as a stand-in (the instant in UTC, or
// 1970 where git reads no date), which reads back as unedited; another date is an edit.
TEST(ApplyPlan, StandInDatesReadAsUnedited) {
  std::vector<Commit> commits = {{'1', {}}, {'2', {'1'}}, {'3', {'2'}}};
  commits[0].date = "1700000000 +5300";
  commits[1].date = "";  // git cannot read it
  commits[2].date = "1700000000 +0060";
  const auto rowsWith = [&](const char* second) {
    table::Table rows(40, &csvio::ExportedCell);
    rows.Add(hashOf('1'), "Ann", "ann@example.com", date("2023-11-14T22:13:20Z"),
             date("2023-11-15T04:13:20+06:00"));  // the same instant in another offset
    rows.Add(hashOf('2'), "Ann", "ann@example.com", date("1970-01-01T00:00:00Z"), date(second));
    rows.Add(hashOf('3'), "Ann", "ann@example.com", date("2023-11-14T22:13:20Z"),
             date("2023-11-14T22:13:20Z"));
    return rows;
  };
  auto unedited = MakePlan(rowsWith("1970-01-01T00:00:00Z"), historyOf(commits), 40, {});
  ASSERT_TRUE(unedited) << unedited.error().Message();
  EXPECT_EQ(unedited->Changed, 0u);

  const table::Table rows = rowsWith("2024-01-01T10:00:00+01:00");
  auto plan = MakePlan(rows, historyOf(commits), 40, {.Report = true});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->Changed, 1u);
  EXPECT_THAT(plan->WriteOrder, ElementsAre(1u, 2u));
  // An unedited cell stands for the commit's own date bytes, which the file could not write;
  // one git cannot read is written as the stand-in the row holds.
  const gitrepo::CommitMeta second = plan->NewCommit(rows, 1, infoOf(commits[1]));
  EXPECT_EQ(second.AuthorDate, "0 +0000");
  const gitrepo::CommitMeta third = plan->NewCommit(rows, 2, infoOf(commits[2]));
  EXPECT_EQ(third.AuthorDate, "1700000000 +0060");
  EXPECT_EQ(third.CommitterDate, "1700000000 +0060");
  ASSERT_EQ(plan->Report.size(), 1u);
  ASSERT_EQ(plan->Report[0].Cells.size(), 1u);
  EXPECT_EQ(plan->Report[0].Cells[0].Before, "1970-01-01T00:00:00Z");
  EXPECT_EQ(plan->NewCommit(rows, 1, infoOf(commits[1])).CommitterDate, "1704099600 +0100");
}

// With -committer, a commit whose committer is a replaced author is recreated for that alone,
// its row not counted as changed; the map serves tagger lines too.
TEST(ApplyPlan, CommitterMapFollowsTheReplacedAuthor) {
  std::vector<Commit> commits = {{'1', {}}, {'2', {'1'}}, {'3', {'2'}}, {'4', {'3'}}};
  commits[2].author = {"Cy", "cy@example.com"};  // committed by Ann, authored by Cy
  const table::Table rows = edited(commits, {{1, kBea}});

  auto without = MakePlan(rows, historyOf(commits), 40, {});
  ASSERT_TRUE(without) << without.error().Message();
  EXPECT_THAT(without->WriteOrder, ElementsAre(1u, 2u, 3u));
  EXPECT_THAT(without->Committers, IsEmpty());
  EXPECT_EQ(without->Identities.StaleCommitters(), 4u);  // every commit's committer is Ann

  auto with = MakePlan(rows, historyOf(commits), 40, {.Committer = true, .Report = true});
  ASSERT_TRUE(with) << with.error().Message();
  EXPECT_EQ(with->Changed, 1u);
  EXPECT_THAT(with->WriteOrder, ElementsAre(0u, 1u, 2u, 3u));
  const IdentityMap expected{{{"Ann", "ann@example.com"}, kBea}};
  EXPECT_EQ(with->Committers, expected);
  EXPECT_EQ(with->Taggers, expected);
  const gitrepo::CommitMeta first = with->NewCommit(rows, 0, infoOf(commits[0]));
  EXPECT_EQ(first.AuthorName, "Ann");  // its own row is unedited
  EXPECT_EQ(first.CommitterName, "Bea");
  EXPECT_EQ(with->NewCommit(rows, 2, infoOf(commits[2])).AuthorName, "Cy");
  ASSERT_EQ(with->Report.size(), 4u);
  EXPECT_EQ(with->Report[0].Cells.size(), 2u);  // committer_name and committer_email
  EXPECT_EQ(with->Report[1].Cells.size(), 4u);  // its own two cells, then the committer's
  EXPECT_EQ(with->Report[1].Cells[2].Column, "committer_name");
}

TEST(ApplyPlan, RefusesWithTheLine) {
  const std::vector<Commit> commits = {{'1', {}}, {'2', {'1'}}, {'3', {'2'}}};
  const struct {
    table::Table rows;
    History history;
    PlanOptions options;
    std::string message;
  } cases[] = {
      {rowsOf({commits[0], commits[1]}),
       historyOf(commits),
       {},
       "commit count mismatch: CSV has 2, repository has 3"},
      {rowsOf({commits[0], commits[2], commits[1]}),
       historyOf(commits),
       {},
       "line 3: hash mismatch: expected " + hashOf('2') + ", got " + hashOf('3')},
      {edited(commits, {{1, {"Bea", "bea@localhost"}}}),
       historyOf(commits),
       {},
       "line 3: invalid author_email \"bea@localhost\""},
      // Not UTF-8: the file was saved in another character set, before the email's own checks.
      {edited(commits, {{1, {"Jos\xe9", "bea@example.org"}}}),
       historyOf(commits),
       {},
       "line 3: author_name \"Jos\\xe9\" is not UTF-8: the file was saved in another character "
       "set; " +
           std::string(csvio::kSaveAsUtf8)},
      {edited(commits, {{1, {"Bea", "bea@ex\xc2.org"}}}),
       historyOf(commits),
       {},
       "line 3: author_email \"bea@ex\\xc2.org\" is not UTF-8: the file was saved in another "
       "character set; " +
           std::string(csvio::kSaveAsUtf8)},
      {edited(commits, {{2, {"Smith, Jr.", "s@example.com"}}}),
       historyOf(commits),
       {},
       "line 4: invalid author_name \"Smith, Jr.\": git would store it as \"Smith, Jr\""},
      // The first row's fault is the one reported, though the walk meets the last first.
      {edited(commits, {{1, {"", "b@example.com"}}, {2, {"", "c@example.com"}}}),
       historyOf(commits),
       {},
       "line 3: empty author_name"},
      {edited(commits, {{0, kBea}, {2, {"Cy", "cy@example.com"}}}),
       historyOf(commits),
       {.Committer = true},
       "line 2 and line 4: author Ann <ann@example.com> is replaced by Bea <bea@example.org> and "
       "by Cy <cy@example.com>; with -committer every row that replaces an identity must give "
       "the same new one"},
      {edited(commits, {{0, kBea}}),
       historyOf(commits, {{'1', hashOf('0')}}),
       {},
       "commit " + hashOf('1') +
           ": its parents are not in this shallow clone; fetch them first (git fetch "
           "--unshallow)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(planError(c.rows, c.history, c.options), c.message);
}

// What a spreadsheet makes of a value, told from an edit only by comparing with the old value.
TEST(ApplySpreadsheetChange, RenderingsOfTheOldValue) {
  const struct {
    std::string old, cell;
    std::string cause;  // a word of the cause, or empty for an edit
  } cases[] = {
      {"José Núñez", "JosÃ© NÃºÃ±ez", "Windows-1252"},
      {"jose@exämple.org", "jose@exÃ¤mple.org", "Windows-1252"},
      {"Zoë – Ltd", "ZoÃ« â€“ Ltd", "Windows-1252"},
      {"Zoë – Ltd", "ZoÃ« â\u0080\u0093 Ltd", "Latin-1"},
      {"Đorđe", "Ä\u0090orÄ‘e", "Windows-1252"},  // 0x90 is undefined in both
      {"Renà", "RenÃ", "Windows-1252"},           // the U+00A0 of à's second byte trimmed off
      {"0042", "42", "number"},
      {"-0007", "-7", "number"},
      {"+4930", "4930", "number"},
      {"1e5", "100000", "number"},
      {"1.50", "1.5", "number"},
      {"12345678901234567890", "1.23456789012346E+019", "number"},
      {"12345678901234567890", "1.23456789012346E+19", "number"},
      {"12345678901234567890", "1.23457E+19", "number"},
      {"12345678901234567890", "1,23457E+19", "number"},
      {"12345678901234567890", "1.23E+19", "number"},
      {"12345678901234567890", "12345678901234500000", "number"},  // 15 digits, truncated
      {"99999", "1E+05", "number"},
      {"000", "0", "number"},
      {"=1+1", "2", "formula"},
      {"=SUM(1;2)", "3", "formula"},
      {"-Bob", "#NAME?", "formula"},
      {"=Bob Smith", "Err:509", "formula"},
      // Edits, and repairs of earlier damage.
      {"JosÃ©", "José", ""},
      {"José", "Jose", ""},
      {"José", "JOSÃ©", ""},
      {"Ann", "Anne", ""},
      {"42", "0042", ""},
      {"42", "+42", ""},
      {"100000", "1e5", ""},
      {"0042", "43", ""},
      {"0042", "0043", ""},
      {"12345678901234567890", "1.23E+18", ""},
      {"12345678901234567890", "1.24E+19", ""},
      {"12345678901234567890", "1.2345678901234567891E+19", ""},
      {"-1", "1", ""},
      {"1.5", "1.5 kg", ""},
      {"007 Bond", "7 Bond", ""},
      {"=1+1", "Ann", ""},
      {"-Bob", "Bob", ""},
      {"=1+1", "Err:", ""},
  };
  for (const auto& c : cases) {
    const std::string cause(SpreadsheetChange(c.old, c.cell));
    if (c.cause.empty())
      EXPECT_EQ(cause, "") << c.old << " -> " << c.cell;
    else
      EXPECT_THAT(cause, ::testing::HasSubstr(c.cause)) << c.old << " -> " << c.cell;
  }
}

// A cell a spreadsheet damaged is refused with the line, both values and the likely cause, and
// written when the person says it is meant; a cell that is not UTF-8 is refused either way.
TEST(ApplyPlan, SpreadsheetDamageNeedsTheOption) {
  std::vector<Commit> commits = {{'1', {}}, {'2', {'1'}}, {'3', {'2'}}};
  commits[1].author = {"José", "jose@example.org"};
  commits[2].author = {"0042", "0042@example.org"};
  const struct {
    std::map<std::size_t, Identity> authors;
    std::string refusal;
    std::string allowed;  // with the option
  } cases[] = {
      {{{1, {"JosÃ©", "jose@example.org"}}},
       "line 3: author_name \"José\" became \"JosÃ©\", its UTF-8 read as Windows-1252, most "
       "likely by a spreadsheet that opened the file in another character set; apply with "
       "-allow-spreadsheet-changes to write it all the same",
       "no error"},
      {{{2, {"42", "42@example.org"}}},
       "line 4: author_name \"0042\" became \"42\", most likely by a spreadsheet that took it "
       "for a number; apply with -allow-spreadsheet-changes to write it all the same",
       "no error"},
      // The option is no way past a file in another character set.
      {{{1, {"Jos\xe9", "jose@example.org"}}},
       "line 3: author_name \"Jos\\xe9\" is not UTF-8: the file was saved in another character "
       "set; " +
           std::string(csvio::kSaveAsUtf8),
       "line 3: author_name \"Jos\\xe9\" is not UTF-8: the file was saved in another character "
       "set; " +
           std::string(csvio::kSaveAsUtf8)},
  };
  for (const auto& c : cases) {
    const table::Table rows = edited(commits, c.authors);
    EXPECT_EQ(planError(rows, historyOf(commits)), c.refusal);
    EXPECT_EQ(planError(rows, historyOf(commits), {.AllowSpreadsheetChanges = true}), c.allowed);
  }
  // What the option lets through is written as the file holds it.
  const table::Table rows = edited(commits, {{2, {"42", "0042@example.org"}}});
  auto plan = MakePlan(rows, historyOf(commits), 40, {.AllowSpreadsheetChanges = true});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->NewCommit(rows, 2, infoOf(commits[2])).AuthorName, "42");
  // An unedited file whose values a spreadsheet would damage is no edit at all.
  EXPECT_EQ(planError(rowsOf(commits), historyOf(commits)), "no error");
}

// A commit that must be recreated but whose committer name git would refuse to write again stops
// the plan, unless -committer gives it a new committer.
TEST(ApplyPlan, RefusedCommitterNameNeedsANewCommitter) {
  std::vector<Commit> commits = {{'1', {}}, {'2', {'1'}}};
  commits[1].committer = {"", "ann@example.com"};
  commits[1].author = {"Ann", "ann@example.com"};
  commits[0].committer = {"Ann", "ann@example.com"};
  EXPECT_EQ(planError(edited(commits, {{0, kBea}}), historyOf(commits)),
            "line 3: commit " + hashOf('2') +
                " cannot be recreated: its committer name \"\": empty ident name not allowed");
  commits[1].committer = {"Ann", "ann@example.com"};
  EXPECT_EQ(planError(edited(commits, {{0, kBea}}), historyOf(commits)), "no error");
}

// The refs around the history sorted by what they stand for, and the branches that move.
TEST(ApplyPlan, RefsAtReplacedCommitsAndTheBranchesThatMove) {
  auto plan = MakePlan(edited(kMerged, {{3, kBea}}), historyOf(kMerged), 40, {});
  ASSERT_TRUE(plan) << plan.error().Message();
  const auto ref = [](std::string name, std::string type, char commit) {
    return gitrepo::RefInfo{std::move(name), std::move(type), hashOf(commit), "", "", false};
  };
  std::vector<gitrepo::RefInfo> refs = {
      ref("refs/heads/main", "commit", '5'),
      ref("refs/heads/old", "commit", '2'),
      ref("refs/heads/side", "commit", '3'),
      ref("refs/tags/v1", "commit", '4'),
      ref("refs/tags/v0", "tag", 'a'),
      ref("refs/remotes/o/main", "commit", '5'),
      ref("refs/chronoset/undo/record", "tag", 'r'),
  };
  std::vector<std::string> commits = {hashOf('5'), hashOf('2'), hashOf('3'), hashOf('4'),
                                      hashOf('1'), hashOf('5'), ""};
  const StaleRefs stale = SortRefs(refs, commits, "refs/heads/main", *plan, /*keptTags=*/true);
  ASSERT_EQ(stale.Branches.size(), 1u);
  EXPECT_EQ(stale.Branches[0].Ref.Name, "refs/heads/side");
  ASSERT_EQ(stale.OtherBranches.size(), 1u);
  EXPECT_EQ(stale.OtherBranches[0].Name, "refs/heads/old");
  ASSERT_EQ(stale.Tags.size(), 1u);
  EXPECT_EQ(stale.Tags[0].Commit, hashOf('4'));
  ASSERT_EQ(stale.KeptTags.size(), 1u);  // an annotated tag at a kept listed commit
  EXPECT_EQ(stale.KeptTags[0].Ref.Name, "refs/tags/v0");
  ASSERT_EQ(stale.Remotes.size(), 1u);
  ASSERT_EQ(stale.Record.size(), 1u);

  auto moves = BranchMoves("refs/heads/main", hashOf('5'), *plan, stale, /*branches=*/false);
  ASSERT_TRUE(moves) << moves.error().Message();
  ASSERT_EQ(moves->size(), 1u);
  EXPECT_EQ((*moves)[0].Old, hashOf('5'));
  EXPECT_EQ(BranchMoves("refs/heads/main", hashOf('6'), *plan, stale, false).error().Message(),
            "update ref refs/heads/main: the branch moved to " + hashOf('6') +
                " while apply read " + hashOf('5') + "; nothing was written, run apply again");
  auto all = BranchMoves("", hashOf('5'), *plan, stale, /*branches=*/true);
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Name, "refs/heads/side");
}

// The plan's names in messages as "commit>named/shortest", by positions.
std::vector<std::string> namesOf(const Plan& plan) {
  std::vector<std::string> names;
  for (const MessageNames::Entry& e : plan.Names.All())
    names.push_back(platform::Sprintf("%d>%d/%d", e.Commit, e.Named, e.Shortest));
  return names;
}

TEST(ApplyPlanNames, NamesOfReplacedCommitsInRecreatedMessages) {
  // 1 - 2 - 3 - 4 - 6, and 5 a kept side branch off 1; 2 is edited.
  const std::vector<Commit> commits = {
      {'1', {}},
      {'2', {'1'}},
      {.id = '3', .parents = {'2'}, .message = "This reverts commit " + hashOf('2') + ".\n"},
      {.id = '4',
       .parents = {'3'},
       .message = "Fixes: 3333333 (x)\nSee 1111111, 222222 and 2222222.\n"},
      {.id = '5', .parents = {'1'}, .message = "Picked from 2222222222\n"},
      {.id = '6', .parents = {'4'}, .message = "2222222\n", .encoding = "UTF-16LE"},
  };
  const table::Table rows = edited(commits, {{1, kBea}});
  auto plan = MakePlan(rows, historyOf(commits), 40, {});
  ASSERT_TRUE(plan) << plan.error().Message();
  // 1111111 names a kept commit, 222222 is too short, a UTF-16 message is not read.
  EXPECT_THAT(namesOf(*plan), ElementsAre("2>1/40", "3>1/7", "3>2/7"));
  EXPECT_EQ(plan->Messages, 2u);
  EXPECT_EQ(plan->KeptNaming, 1u);  // 5 stays as it is
  EXPECT_EQ(plan->NamesTooLate, 0u);
  EXPECT_THAT(plan->WriteOrder, ElementsAre(1u, 2u, 3u, 5u));

  auto kept = MakePlan(rows, historyOf(commits), 40, {.KeepMessages = true});
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_THAT(namesOf(*kept), IsEmpty());
  EXPECT_EQ(kept->Messages + kept->KeptNaming, 0u);
}

TEST(ApplyPlanNames, OnlyNamesOfOneObjectAndTheCommitNamedWrittenFirst) {
  // 1 - 2 - {3, 4, 5}, 1 edited. 4's hash starts as 2's does for seven digits; git knows
  // another object that starts with 5555555. 3, listed first, names its siblings 4 and 5.
  const std::string four = "2222222" + std::string(33, '4');
  const std::vector<Commit> commits = {
      {'1', {}},
      {'2', {'1'}},
      {.id = '3',
       .parents = {'2'},
       .message = "2222222 22222222 2222222444 5555555 55555555 ffffffff\n"},
      {.id = '4', .parents = {'2'}, .hash = four},
      {'5', {'2'}},
  };
  auto plan = MakePlan(edited(commits, {{0, kBea}}), historyOf(commits, {}, {"5555555"}), 40, {});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_THAT(namesOf(*plan), ElementsAre("2>1/8", "2>3/10", "2>4/8"));
  EXPECT_EQ(plan->Messages, 1u);
  EXPECT_THAT(plan->WriteOrder, ElementsAre(0u, 1u, 3u, 4u, 2u));

  auto kept =
      MakePlan(edited(commits, {{0, kBea}}), historyOf(commits), 40, {.KeepMessages = true});
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_THAT(kept->WriteOrder, ElementsAre(0u, 1u, 2u, 3u, 4u));
}

TEST(ApplyPlanNames, ANameThatWouldMakeACycleIsLeftAsItIs) {
  // 1 - 2 - 3, 1 edited: 1 names its grandchild 3 (found through 3's parents), 2 names itself
  // and 1.
  const std::vector<Commit> commits = {
      {.id = '1', .parents = {}, .message = "3333333\n"},
      {.id = '2', .parents = {'1'}, .message = "2222222 and 1111111\n"},
      {'3', {'2'}},
  };
  auto plan = MakePlan(edited(commits, {{0, kBea}}), historyOf(commits), 40, {});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_THAT(namesOf(*plan), ElementsAre("1>0/7"));
  EXPECT_EQ(plan->NamesTooLate, 2u);
  EXPECT_EQ(plan->Messages, 1u);
  EXPECT_THAT(plan->WriteOrder, ElementsAre(0u, 1u, 2u));
}

TEST(ApplyValidateRecords, SameCountAndSameHashAtEveryPosition) {
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  auto rows = [](std::vector<std::string> hashes) {
    std::vector<csvio::Record> records;
    for (std::string& h : hashes) {
      csvio::Record record;
      record.Hash = std::move(h);
      records.push_back(std::move(record));
    }
    return records;
  };
  EXPECT_TRUE(ValidateRecords(rows({a, b}), {a, b}).has_value());
  EXPECT_EQ(ValidateRecords(rows({a}), {a, b}).error().Message(),
            "commit count mismatch: CSV has 1, repository has 2");
  EXPECT_EQ(ValidateRecords(rows({a, b, c}), {a, b}).error().Message(),
            "commit count mismatch: CSV has 3, repository has 2");
  EXPECT_EQ(ValidateRecords(rows({b, a}), {a, b}).error().Message(),
            "line 2: hash mismatch: expected " + a + ", got " + b);
  EXPECT_EQ(ValidateRecords(rows({a, c}), {a, b}).error().Message(),
            "line 3: hash mismatch: expected " + b + ", got " + c);
}

// A plan made from no file takes the walk's own commits as unedited rows, oldest first, and
// recreates what the rules change: Ann's commits (as author or committer) and their
// descendants. 3 is Cid's and committed by Cid, so it is kept with its parent 1.
TEST(ApplyPlan, WithoutAFileTheRulesDecide) {
  const Identity cid{"Cid", "cid@example.com"};
  std::vector<Commit> commits = kMerged;
  for (const std::size_t i : {0u, 3u}) {
    commits[i].author = cid;
    commits[i].committer = cid;
  }
  commits[1].committer = cid;  // 2: Ann's, committed by Cid
  IdentityRules rules = IdentityRules::FromMailmap(
      gitrepo::Mailmap::Parse("Ann Lee <ann@new.example> <ANN@example.com>\n"), "m");
  auto plan = MakePlan(historyOf(commits), 40, {.Rules = &rules});
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_EQ(plan->WalkedRows.size(), 5u);
  for (std::size_t i = 0; i < commits.size(); ++i)
    EXPECT_EQ(plan->WalkedRows[i].Hash, hashOf(commits[i].id)) << i;
  EXPECT_EQ(plan->Changed, 3u);
  EXPECT_THAT(plan->Recreate, ElementsAre(false, true, true, false, true));
  EXPECT_THAT(plan->WriteOrder, ElementsAre(1u, 2u, 4u));
  ASSERT_EQ(plan->Mapped.size(), 1u);
  EXPECT_EQ(plan->Mapped[0].Authored, 3u);
  EXPECT_EQ(plan->Mapped[0].Committed, 2u);

  const gitrepo::CommitMeta meta = plan->NewCommit(plan->WalkedRows, 1, infoOf(commits[1]));
  EXPECT_EQ(meta.AuthorName, "Ann Lee");
  EXPECT_EQ(meta.AuthorEmail, "ann@new.example");
  EXPECT_EQ(meta.CommitterName, "Cid");
  EXPECT_EQ(meta.AuthorDate, "1704099600 +0100");
}

}  // namespace
}  // namespace chronoset::apply
