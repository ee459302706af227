// The round trips through a spreadsheet that README recommends: LibreOffice's import and export
// with the settings README gives, and files in the shapes other spreadsheets save.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/harness.h"

namespace chronoset::e2e {
namespace {

using ::testing::HasSubstr;

// Import: comma, double quote, UTF-8 (76), from line 1, all six columns of type Text (n/2),
// English, quoted fields as text, no detection of special numbers.
const std::string kImportFilter =
    "Text - txt - csv (StarCalc):44,34,76,1,1/2/2/2/3/2/4/2/5/2/6/2,1033,true,false";
// Export: comma, double quote, UTF-8, quote all text cells, save cell contents as shown, no
// formulas, spaces kept.
const std::string kExportFilter =
    "csv:Text - txt - csv (StarCalc):44,34,76,1,,1033,true,false,true,false,false";

// A history with what spreadsheets like to reinterpret: names that read as formulas, numbers or
// booleans, names outside ASCII, a multi-line message with commas and quotes, and dates in
// several offsets.
void makeHistory(const GitRepo& repo) {
  repo.Commit("Initial import", "Alice", "alice@example.com", "2024-01-02T03:04:05+02:00");
  repo.Commit("Subject, with \"quotes\", commas\n\nBody line, \"x\"\n  indented\nlast",
              "José Núñez", "jose@example.com", "2024-02-03T10:00:00+05:30");
  repo.Commit("=1+1", "=SUM(1;2)", "eq@example.com", "2024-03-04T00:00:00-03:30");
  repo.Commit("-dash", "-1", "minus@example.com", "2024-03-05T12:00:00Z");
  repo.Commit("+plus", "+49 30 1234", "plus@example.com", "2024-03-06T23:59:59-08:00");
  repo.Commit("@mention", "@home", "at@example.com", "2024-03-07T01:02:03+14:00");
  repo.Commit("0042", "0042", "zeros@example.com", "2024-03-08T01:02:03-12:00");
  repo.Commit("TRUE", "TRUE", "bool@example.com", "2024-03-09T01:02:03+01:00",
              "2024-03-10T04:05:06-05:00");
}

std::string authors(const GitRepo& repo) {
  return repo.Git({"log", "--reverse", "--format=%an|%ae|%aI|%cI"});
}

std::string exportTo(const GitRepo& repo, const std::string& path) {
  const RunResult r = repo.Chronoset({"export", "-o", path});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  return ReadWholeFile(path);
}

void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

TEST(SpreadsheetTest, LibreOfficeRoundTripKeepsEveryCell) {
  GitRepo repo;
  if (RunProgram("sh", {"-c", "command -v soffice"}, repo.Home(), repo.Env()).Status != 0) {
    GTEST_SKIP() << "LibreOffice (soffice) is not installed (scripts/install-deps installs it)";
  }
  makeHistory(repo);
  const std::string before = authors(repo);

  std::filesystem::create_directory(repo.Tmp("in"));
  const std::string exported = exportTo(repo, repo.Tmp("in/untouched.csv"));
  std::string edited = exported;
  replaceOnce(edited, "\"José Núñez\"", "\"José Núñez García\"");
  WriteWholeFile(repo.Tmp("in/edited.csv"), edited);

  // Both files in one run: starting LibreOffice with a new profile takes most of the time. The
  // profile is a directory of the test's own, so that no running LibreOffice is disturbed.
  const RunResult lo = RunProgram(
      "timeout",
      {"120", "soffice", "-env:UserInstallation=file://" + repo.Tmp("profile"), "--headless",
       "--infilter=" + kImportFilter, "--convert-to", kExportFilter, "--outdir", repo.Tmp("out"),
       repo.Tmp("in/untouched.csv"), repo.Tmp("in/edited.csv")},
      repo.Home(), repo.Env());
  ASSERT_EQ(lo.Status, 0) << lo.Stdout << lo.Stderr;
  ASSERT_TRUE(std::filesystem::exists(repo.Tmp("out/untouched.csv"))) << lo.Stdout << lo.Stderr;
  ASSERT_TRUE(std::filesystem::exists(repo.Tmp("out/edited.csv"))) << lo.Stdout << lo.Stderr;

  // Every byte survives, so that the file also reads the same to a person comparing the two.
  EXPECT_EQ(ReadWholeFile(repo.Tmp("out/untouched.csv")), exported);
  EXPECT_EQ(ReadWholeFile(repo.Tmp("out/edited.csv")), edited);

  const RunResult untouched = repo.Chronoset({"apply", "-file=" + repo.Tmp("out/untouched.csv")});
  EXPECT_EQ(untouched.Status, 0) << untouched.Stderr;
  EXPECT_EQ(MaskLogTimes(untouched.Stderr), "DATE TIME INFO nothing to do\n");
  EXPECT_EQ(authors(repo), before);

  const RunResult applied = repo.Chronoset({"apply", "-file=" + repo.Tmp("out/edited.csv")});
  EXPECT_EQ(applied.Status, 0) << applied.Stderr;
  EXPECT_THAT(applied.Stderr, HasSubstr(" commits=8 changed=1 "));
  std::string expected = before;
  replaceOnce(expected, "José Núñez|", "José Núñez García|");
  EXPECT_EQ(authors(repo), expected);
}

// Files as spreadsheets save them apply as they are: Excel's "CSV UTF-8" starts with a
// byte-order mark, quotes only where it must and ends lines with CR LF; in most European locales
// the separator is a semicolon; "Unicode text" separates with tabs.
TEST(SpreadsheetTest, FilesAsSpreadsheetsSaveThemApply) {
  struct Case {
    std::string name;
    bool minimalQuotes;
    std::string separator;
  };
  const std::vector<Case> cases{
      {"ByteOrderMark", false, ","},    {"AsExcelWritesIt", true, ","}, {"Semicolons", true, ";"},
      {"SemicolonsQuoted", false, ";"}, {"Tabs", true, "\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    repo.Commit("first", "Alice", "alice@example.com", "2024-01-02T03:04:05+02:00");
    repo.Commit("second; with, separators", "Bob", "bob@example.com", "2024-01-03T03:04:05-07:00");
    std::string text = exportTo(repo, repo.Tmp("commits.csv"));
    replaceOnce(text, "\"Bob\"", "\"Bob Builder\"");
    ReplaceAll(text, "\",\"", "\"" + c.separator + "\"");
    if (c.minimalQuotes) {
      // Only the message with both separators in it needs its quotes.
      ReplaceAll(text, "\"", "");
      ReplaceAll(text, "second; with, separators", "\"second; with, separators\"");
    }
    ReplaceAll(text, "\n", "\r\n");
    WriteWholeFile(repo.Tmp("commits.csv"), "\xEF\xBB\xBF" + text);

    const RunResult applied = repo.Chronoset({"apply", "-file=" + repo.Tmp("commits.csv")});
    EXPECT_EQ(applied.Status, 0) << applied.Stderr;
    EXPECT_THAT(applied.Stderr, HasSubstr(" commits=2 changed=1 "));
    EXPECT_EQ(repo.Git({"log", "--format=%an|%s"}),
              "Bob Builder|second; with, separators\nAlice|first");
  }
}

// What a spreadsheet does to values, caught before anything is written: a file read as
// Windows-1252 and saved as UTF-8, numbers written back as numbers, and a file saved as
// Windows-1252. The option writes the first two as the file holds them, never the last.
TEST(SpreadsheetTest, DamageIsRefusedBeforeAnythingIsWritten) {
  const std::string kSaveAsUtf8 =
      "save it as UTF-8 (LibreOffice: Save As, \"Edit filter settings\", character set "
      "\"Unicode (UTF-8)\"; Excel: \"CSV UTF-8 (Comma delimited)\")";
  const std::string kAllow = "; apply with -allow-spreadsheet-changes to write it all the same\n";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> replace;  // in the exported file
    std::string refusal;                                       // after the log line's time
    bool allowed;  // applies with -allow-spreadsheet-changes
    std::string authors;
  };
  const std::vector<Case> cases{
      {"ReadAsWindows1252",
       {{"\"José Núñez\"", "\"JosÃ© NÃºÃ±ez\""}},
       "ERROR line 2: author_name \"José Núñez\" became \"JosÃ© NÃºÃ±ez\", its UTF-8 read as "
       "Windows-1252, most likely by a spreadsheet that opened the file in another character "
       "set" +
           kAllow,
       true,
       "JosÃ© NÃºÃ±ez\n0042\n12345678901234567890\n"},
      {"LeadingZeros",
       {{"\"0042\"", "\"42\""}},
       "ERROR line 3: author_name \"0042\" became \"42\", most likely by a spreadsheet that took "
       "it for a number" +
           kAllow,
       true,
       "José Núñez\n42\n12345678901234567890\n"},
      {"LongNumber",
       {{"\"12345678901234567890\"", "\"1.23456789012346E+019\""}},
       "ERROR line 4: author_name \"12345678901234567890\" became \"1.23456789012346E+019\", most "
       "likely by a spreadsheet that took it for a number" +
           kAllow,
       true,
       "José Núñez\n0042\n1.23456789012346E+019\n"},
      {"SavedAsWindows1252",
       {{"José Núñez",
         "Jos\xe9 N\xfa\xf1"
         "ez"}},
       "ERROR line 2: author_name \"Jos\\xe9 N\\xfa\\xf1ez\" is not UTF-8: the file was saved in "
       "another character set; " +
           kSaveAsUtf8 + "\n",
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    repo.Commit("first", "José Núñez", "jose@example.com", "2024-01-02T03:04:05+02:00");
    repo.Commit("second", "0042", "zeros@example.com", "2024-01-03T03:04:05Z");
    repo.Commit("third", "12345678901234567890", "long@example.com", "2024-01-04T03:04:05Z");
    std::string text = exportTo(repo, repo.Tmp("commits.csv"));
    for (const auto& [from, to] : c.replace)
      replaceOnce(text, from, to);
    WriteWholeFile(repo.Tmp("commits.csv"), text);
    const std::string state = RepoState(repo);

    const RunResult refused = repo.Chronoset({"apply", "-file=" + repo.Tmp("commits.csv")});
    EXPECT_EQ(refused.Status, 1);
    EXPECT_EQ(refused.Stdout, "");
    EXPECT_EQ(MaskLogTimes(refused.Stderr), "DATE TIME " + c.refusal);
    EXPECT_EQ(RepoState(repo), state);

    const RunResult allowed =
        repo.Chronoset({"apply", "-allow-spreadsheet-changes", "-file=" + repo.Tmp("commits.csv")});
    if (c.allowed) {
      EXPECT_EQ(allowed.Status, 0) << allowed.Stderr;
      EXPECT_THAT(allowed.Stderr, HasSubstr(" commits=3 changed=1 "));
      EXPECT_EQ(repo.Git({"log", "--reverse", "--format=%an"}) + "\n", c.authors);
    } else {
      EXPECT_EQ(allowed.Status, 1);
      EXPECT_EQ(MaskLogTimes(allowed.Stderr), "DATE TIME " + c.refusal);
      EXPECT_EQ(RepoState(repo), state);
    }
  }
}

}  // namespace
}  // namespace chronoset::e2e
