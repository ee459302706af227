// chronoset on a long synthetic history and on commits far larger than real ones: the results
// stay exact, and the time and memory each run takes go to the test log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "internal/csvio/csvio.h"
#include "internal/gitrepo/repo.h"
#include "tests/harness.h"
#include "tests/scale/measure.h"

namespace chronoset::e2e {
namespace {

const std::string kWarn =
    "DATE TIME INFO chronoset undo puts the moved refs back refs=1\n"
    "DATE TIME WARN history was rewritten; use git push --force-with-lease if the branch was "
    "already pushed\n";

struct Person {
  std::string name;
  std::string email;
};

const Person kAuthors[] = {
    {"Alice Example", "alice@example.com"}, {"José Ñúñez", "jose@example.es"},
    {"Zoë Ünal", "zoe@example.de"},         {"李小龙", "li@example.cn"},
    {"Ольга Петрова", "olga@example.ru"},   {"Bob O'Brien", "bob@example.ie"},
};
const Person kCommitters[] = {{"Build Bot", "bot@example.com"},
                              {"Ærøskøbing Committer", "c@example.dk"}};
const char* const kOffsets[] = {"+0000", "-0330", "+0545", "+1400", "-1200", "+0100"};

// The author whose commits the scale test moves to a new name and email.
const Person& kRenamed = kAuthors[1];
const Person kNewIdentity{"José Núñez-García", "jose.nunez@example.es"};

int commitCount() {
  const char* text = std::getenv("CHRONOSET_SCALE_COMMITS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 2000;
}

void report(const std::string& key, const Measured& m) {
  ::testing::Test::RecordProperty(key + "_seconds", std::to_string(m.Seconds));
  ::testing::Test::RecordProperty(key + "_peak_kib", std::to_string(m.PeakKiB));
  ::testing::Test::RecordProperty(key + "_tree_peak_kib", std::to_string(m.TreePeakKiB));
  std::printf("%s: %s\n", key.c_str(), Describe(m).c_str());
  std::fflush(stdout);
}

// A fast-import stream of n commits, each ending in one line feed so that a rewrite keeps its
// message. Every 25 commits a side branch forks off main, gets four commits interleaved in time
// with main's, and is merged back.
std::string historyStream(int n) {
  std::ostringstream s;
  int mainTip = 0;
  int sideTip = 0;
  bool side = false;
  int sideCommits = 0;
  for (int i = 0; i < n; ++i) {
    const int mark = i + 1;
    const int phase = i % 25;
    // The last commit merges an open side branch, so that every commit is reachable from main.
    const bool merge = side && sideCommits > 0 && (phase == 24 || i == n - 1);
    const bool onSide = side && !merge && (phase == 2 || phase == 4 || phase == 6 || phase == 8);
    std::string message;
    if (merge) {
      message = "Merge branch 'side' (" + std::to_string(i) + ")\n";
    } else if (i % 3 == 0) {
      message = "Subject " + std::to_string(i) +
                "\n\nBody, with a comma and \"quotes\".\nünïcödé 测试\n\n    indented\n";
    } else if (i % 3 == 1) {
      message = "Fix #" + std::to_string(i) + ": one line\n";
    } else {
      message = "Subject " + std::to_string(i) + "\n\ntrailing spaces   \n";
    }
    const Person& author = kAuthors[i % 6];
    const Person& committer = kCommitters[i % 2];
    const long authored = 1500000000L + i * 3600L + (i % 7) * 61;
    const long committed = authored + 120 + (i % 5) * 17;
    s << "commit refs/heads/" << (onSide ? "side" : "main") << "\nmark :" << mark << "\nauthor "
      << author.name << " <" << author.email << "> " << authored << " " << kOffsets[i % 6]
      << "\ncommitter " << committer.name << " <" << committer.email << "> " << committed << " "
      << kOffsets[(i + 2) % 6] << "\ndata " << message.size() << "\n"
      << message << "\n";
    const int parent = onSide ? sideTip : mainTip;
    if (parent != 0)
      s << "from :" << parent << "\n";
    if (merge)
      s << "merge :" << sideTip << "\n";
    const std::string content = "commit " + std::to_string(i) + "\n";
    s << "M 100644 inline f/" << i % 16 << ".txt\ndata " << content.size() << "\n"
      << content << "\n";
    if (onSide) {
      sideTip = mark;
      ++sideCommits;
    } else {
      mainTip = mark;
    }
    if (merge)
      side = false;
    if (!onSide && !merge && phase == 0) {
      side = true;
      sideTip = mark;
      sideCommits = 0;
    }
  }
  return s.str();
}

struct LoggedCommit {
  std::string hash, parents, tree, authorName, authorEmail, authorDate, committer, message;
};

// Every commit reachable from tip, oldest first, as git itself reports it.
std::vector<LoggedCommit> logOf(const GitRepo& repo, const std::string& tip) {
  const RunResult r = RunProgram("git",
                                 {"log", "-z", "--reverse", "--date=raw",
                                  "--format=%H%n%P%n%T%n%an%n%ae%n%ad%n%cn <%ce> %cd%n%B", tip},
                                 repo.Dir(), repo.Env());
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  std::vector<LoggedCommit> commits;
  std::size_t at = 0;
  while (at < r.Stdout.size()) {
    std::size_t end = r.Stdout.find('\0', at);
    if (end == std::string::npos)
      end = r.Stdout.size();
    std::string fields[7];
    std::size_t pos = at;
    for (std::string& field : fields) {
      const std::size_t lf = r.Stdout.find('\n', pos);
      field = r.Stdout.substr(pos, lf - pos);
      pos = lf + 1;
    }
    commits.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6],
                       r.Stdout.substr(pos, end - pos)});
    at = end + 1;
  }
  return commits;
}

// "1500000000 +0545" as a timestamp would hold it.
platform::Timestamp rawDate(const std::string& raw) {
  const long offset = std::stol(raw.substr(raw.size() - 4));
  const int sign = raw[raw.size() - 5] == '-' ? -1 : 1;
  return {std::stoll(raw), 0,
          static_cast<std::int32_t>(sign * (offset / 100 * 3600 + offset % 100 * 60))};
}

TEST(Scale, ExportAndApplyALongHistory) {
  const int n = commitCount();
  GitRepo repo;
  const std::string stream = repo.Tmp("history.fi");
  WriteWholeFile(stream, historyStream(n));
  const RunResult imported =
      RunProgram("sh", {"-c", "git fast-import --quiet < \"$0\"", stream}, repo.Dir(), repo.Env());
  ASSERT_EQ(imported.Status, 0) << imported.Stderr;
  repo.Git({"reset", "-q", "--hard", "main"});
  const std::string oldTip = repo.Git({"rev-parse", "main"});
  const std::string sideTip = repo.Git({"rev-parse", "side"});
  const std::vector<LoggedCommit> before = logOf(repo, oldTip);
  ASSERT_EQ(before.size(), static_cast<std::size_t>(n));

  // Export: every commit, oldest first, exactly as git reports it.
  const std::string csv = repo.Tmp("commits.csv");
  const Measured exported = RunMeasured({"export", "-o", csv}, repo.Dir(), repo.Env());
  report("export", exported);
  ASSERT_EQ(exported.Status, 0) << exported.Stderr;
  EXPECT_EQ(MaskLogTimes(exported.Stderr),
            "DATE TIME INFO exported commits count=" + std::to_string(n) + " output=" + csv + "\n");
  const auto table = csvio::ReadFile(csv);
  ASSERT_TRUE(table) << table.error().Message();
  const std::vector<csvio::Record>& records = table->Records;
  ASSERT_EQ(records.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    const csvio::Record& r = records[i];
    const LoggedCommit& c = before[i];
    ASSERT_EQ(r.Hash, c.hash) << i;
    EXPECT_EQ(r.AuthorName, c.authorName) << i;
    EXPECT_EQ(r.AuthorEmail, c.authorEmail) << i;
    const platform::Timestamp date = rawDate(c.authorDate);
    EXPECT_EQ(r.AuthorDate.Seconds, date.Seconds) << i;
    EXPECT_EQ(r.AuthorDate.Offset, date.Offset) << i;
    EXPECT_EQ(r.Message + "\n", c.message) << i;
  }

  // Apply: one author's name and email change on every commit of theirs.
  std::string text = ReadWholeFile(csv);
  const std::size_t renamed =
      ReplaceAll(text, "\"" + kRenamed.name + "\",\"" + kRenamed.email + "\"",
                 "\"" + kNewIdentity.name + "\",\"" + kNewIdentity.email + "\"");
  EXPECT_EQ(renamed, static_cast<std::size_t>((n + 4) / 6));
  WriteWholeFile(csv, text);
  const Measured applied = RunMeasured({"apply", "-file", csv}, repo.Dir(), repo.Env());
  report("apply", applied);
  ASSERT_EQ(applied.Status, 0) << applied.Stderr;
  const std::string newTip = repo.Git({"rev-parse", "main"});
  EXPECT_EQ(MaskLogTimes(applied.Stderr),
            "DATE TIME INFO rewrote commit history branch=main commits=" + std::to_string(n) +
                " changed=" + std::to_string(renamed) + " old_tip=" + oldTip +
                " new_tip=" + newTip + " commit_signatures_dropped=0 repo=" + repo.Dir() +
                "\nDATE TIME WARN refs still hold replaced commits; -branches moves branches "
                "branches=1 branch_names=side\n" +
                kWarn);

  // The same history with the new identity in place of the old, parents mapped to their new
  // counterparts; nothing else moved.
  const std::vector<LoggedCommit> after = logOf(repo, newTip);
  ASSERT_EQ(after.size(), before.size());
  std::map<std::string, std::string> mapped;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    LoggedCommit expected = before[i];
    if (expected.authorName == kRenamed.name) {
      expected.authorName = kNewIdentity.name;
      expected.authorEmail = kNewIdentity.email;
      ++changed;
    }
    std::string parents;
    std::istringstream old(expected.parents);
    for (std::string p; old >> p;)
      parents += (parents.empty() ? "" : " ") + mapped.at(p);
    expected.parents = parents;
    expected.hash = after[i].hash;
    mapped[before[i].hash] = after[i].hash;
    const LoggedCommit& a = after[i];
    EXPECT_EQ(std::tie(a.parents, a.tree, a.authorName, a.authorEmail, a.authorDate, a.committer,
                       a.message),
              std::tie(expected.parents, expected.tree, expected.authorName, expected.authorEmail,
                       expected.authorDate, expected.committer, expected.message))
        << i;
  }
  EXPECT_EQ(changed, renamed);
  EXPECT_EQ(mapped.at(oldTip), newTip);
  EXPECT_EQ(repo.Git({"rev-parse", "side"}), sideTip);
  EXPECT_EQ(repo.Git({"status", "--porcelain"}), "");
  const RunResult fsck = RunProgram("git", {"fsck", "--strict"}, repo.Dir(), repo.Env());
  EXPECT_EQ(fsck.Status, 0) << fsck.Stderr;
}

// A name of n bytes, all of them in two-byte characters.
std::string bigName(std::size_t bytes, const std::string& letter) {
  std::string name;
  while (name.size() < bytes)
    name += letter;
  return name;
}

TEST(Scale, HugeMessageAndLongNamesSurviveExportAndApply) {
  GitRepo repo;
  // 8 MB of message lines with the characters the file format quotes.
  std::string message;
  for (int i = 0; message.size() < (8u << 20); ++i)
    message += "line " + std::to_string(i) + ", \"quoted\", ünïcödé\r\n\n";
  message += "end\n";
  RawCommit c;
  c.message = message;
  c.authorName = bigName(100000, "Ω");
  const std::string root = MakeCommit(repo, c);
  c.parents = {root};
  c.message = "second\n";
  c.authorName = bigName(100000, "Ψ");
  const std::string second = MakeCommit(repo, c);
  repo.Git({"update-ref", "refs/heads/main", second});
  const std::string rootObject = repo.Git({"cat-file", "commit", root});
  const std::string secondObject = repo.Git({"cat-file", "commit", second});

  const std::string csv = repo.Tmp("commits.csv");
  const Measured exported = RunMeasured({"export", "-o", csv}, repo.Dir(), repo.Env());
  report("export_8mb", exported);
  ASSERT_EQ(exported.Status, 0) << exported.Stderr;
  const auto table = csvio::ReadFile(csv);
  ASSERT_TRUE(table) << table.error().Message();
  const std::vector<csvio::Record>& records = table->Records;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].AuthorName == bigName(100000, "Ω"));
  // CR LF reads back as LF; the final line feed is not exported.
  std::string readBack = message;
  ReplaceAll(readBack, "\r\n", "\n");
  EXPECT_TRUE(records[0].Message + "\n" == readBack);

  // The second name goes back through the file with its last character edited; the first,
  // unedited, is taken from the commit.
  std::string text = ReadWholeFile(csv);
  const std::string edited = bigName(99998, "Ψ") + "Φ";
  ASSERT_EQ(ReplaceAll(text, bigName(100000, "Ψ"), edited), 1u);
  WriteWholeFile(csv, text);
  const Measured applied = RunMeasured({"apply", "-file", csv}, repo.Dir(), repo.Env());
  report("apply_8mb", applied);
  ASSERT_EQ(applied.Status, 0) << applied.Stderr;
  EXPECT_THAT(applied.Stderr, ::testing::HasSubstr(" commits=2 changed=1 "));

  // The root is recreated byte for byte, so it keeps its hash, and the second commit differs
  // from the old one in the author name alone.
  EXPECT_EQ(repo.Git({"rev-parse", "main~1"}), root);
  EXPECT_TRUE(repo.Git({"cat-file", "commit", "main~1"}) == rootObject);
  std::string expected = secondObject;
  ASSERT_EQ(
      ReplaceAll(expected, "\nauthor " + bigName(100000, "Ψ") + " <", "\nauthor " + edited + " <"),
      1u);
  EXPECT_TRUE(repo.Git({"cat-file", "commit", "main"}) == expected);
}

// A name longer than one environment string may be (128 KiB) reaches git in the object itself.
TEST(Scale, AuthorNameOverTheEnvironmentLimitIsWritten) {
  GitRepo repo;
  repo.Commit("root", "Alice", "alice@example.com", "2024-01-01T10:00:00+02:00");
  repo.Commit("second", "Bob", "bob@example.com", "2024-01-02T10:00:00Z");
  const std::string csv = repo.Tmp("commits.csv");
  ASSERT_EQ(repo.Chronoset({"export", "-o", csv}).Status, 0);
  std::string text = ReadWholeFile(csv);
  const std::string name(1 << 20, 'N');
  ASSERT_EQ(ReplaceAll(text, "\"Alice\"", "\"" + name + "\""), 1u);
  WriteWholeFile(csv, text);

  const Measured r = RunMeasured({"apply", "-file", csv}, repo.Dir(), repo.Env());
  report("apply_1mb_name", r);
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_TRUE(repo.Git({"log", "-1", "--format=%an", "main~1"}) == name);
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%an", "main"}), "Bob");
  const RunResult fsck = RunProgram("git", {"fsck", "--strict"}, repo.Dir(), repo.Env());
  EXPECT_EQ(fsck.Status, 0) << fsck.Stderr;
  EXPECT_TRUE(MessageFiles(repo.Home()).empty());
}

// A git whose rev-list lists $ROWS commits, each the same tiny commit $HASH (the one of repo), so
// that a million rows need no repository of a million commits.
FakeGit fakeRevList(const GitRepo& repo) {
  // Packed, as a real history is: read a million times loose, the commit would take git minutes.
  repo.Git({"gc", "-q"});
  return FakeGit(repo.Tmp("bin"),
                 "[ \"$sub\" = rev-list ] && { yes \"$HASH\" | head -n \"$ROWS\"; exit 0; }\n");
}

// Most spreadsheets open 1,048,575 rows below the header.
TEST(Scale, RowsBeyondWhatASpreadsheetOpensAreWarnedOf) {
  GitRepo repo;
  const std::string hash = repo.Commit("only");
  const FakeGit git = fakeRevList(repo);
  const struct {
    int rows;
    std::string warn;
  } cases[] = {
      {1048575, ""},
      {1048576,
       "DATE TIME WARN more rows than most spreadsheets open; they show the first 1048575 below "
       "the header and no more rows=1048576\n"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = git.Env();
    env["HASH"] = hash;
    env["ROWS"] = std::to_string(c.rows);
    const Measured r = RunMeasured({"export", "-o", "/dev/null"}, repo.Dir(), repo.Env(env));
    report("export_rows_" + std::to_string(c.rows), r);
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME INFO exported commits count=" +
                                          std::to_string(c.rows) + " output=/dev/null\n" + c.warn);
  }
}

// What chronoset holds of its own for a million rows stays within its budget: export the file's
// bytes and 32 more a row, apply (reading every commit, here recreating none) 300 bytes a row,
// each with 16 MiB besides.
TEST(Scale, ExportAndApplyStayWithinTheirMemoryBudget) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's own memory would count";
#endif
  GitRepo repo;
  const std::string hash = repo.Commit("only");
  const FakeGit git = fakeRevList(repo);
  constexpr long kRows = 1000000;
  constexpr long kFixed = 16L << 20;
  std::map<std::string, std::string> env = git.Env();
  env["HASH"] = hash;
  env["ROWS"] = std::to_string(kRows);
  const std::string csv = repo.Tmp("rows.csv");

  const Measured exported = RunMeasured({"export", "-o", csv}, repo.Dir(), repo.Env(env));
  report("budget_export", exported);
  ASSERT_EQ(exported.Status, 0) << exported.Stderr;
  if (exported.PeakKiB < 0)
    GTEST_SKIP() << "the peak memory of a child cannot be read here";
  const long fileBytes = static_cast<long>(std::filesystem::file_size(csv));
  EXPECT_LE(exported.PeakKiB * 1024, fileBytes + 32 * kRows + kFixed)
      << "file " << fileBytes << " bytes";

  const Measured applied = RunMeasured({"apply", "-file", csv}, repo.Dir(), repo.Env(env));
  report("budget_apply", applied);
  ASSERT_EQ(applied.Status, 0) << applied.Stderr;
  EXPECT_EQ(MaskLogTimes(applied.Stderr), "DATE TIME INFO nothing to do\n");
  EXPECT_LE(applied.PeakKiB * 1024, 300 * kRows + kFixed);
}

}  // namespace
}  // namespace chronoset::e2e
