// The workbook file: export -o FILE.xlsx and apply -file=FILE.xlsx on histories whose cells a
// spreadsheet likes to reinterpret, a workbook edited outside chronoset, files that are no
// workbook, and the git processes an apply from a workbook starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tests/harness.h"
#include "tests/spreadsheet.h"

namespace chronoset::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Names that spreadsheets turn into numbers, formulas or other characters, or that XML cannot
// hold as they are.
void makeHistory(const GitRepo& repo) {
  repo.Commit("Initial import", "Alice", "alice@example.com", "2024-01-02T03:04:05+02:00");
  repo.Commit("=1+1", "0042", "zeros@example.com", "2024-02-03T10:00:00+05:30");
  repo.Commit("+plus", "+49 30 1234", "plus@example.com", "2024-03-06T23:59:59-08:00");
  repo.Commit("José's change; with a ; and _x0041_", "José Núñez", "jose@example.com",
              "2024-03-07T01:02:03+14:00");
  repo.Commit("-dash", "-Bob", "=1+1@example.com", "2024-03-08T01:02:03-12:00");
  repo.Commit("big", "12345678901234567890", "big@example.com", "2024-03-09T01:02:03Z");
  repo.Commit("exp", "1e5", "exp@example.com", "2024-03-10T01:02:03Z");
}

// Runs python3 with the script on the workbook's parts: a dict `parts` of name to bytes, read
// before and written back after, so that a test can change a workbook as another program would.
void editParts(const GitRepo& repo, const std::string& file, const std::string& script) {
  const std::string program =
      "import sys, zipfile\n"
      "path = sys.argv[1]\n"
      "with zipfile.ZipFile(path) as z:\n"
      "    parts = {n: z.read(n) for n in z.namelist()}\n" +
      script +
      "\nwith zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for n, b in parts.items():\n"
      "        z.writestr(n, b)\n";
  const RunResult r = RunProgram("python3", {"-c", program, file}, repo.Home(), repo.Env());
  ASSERT_EQ(r.Status, 0) << r.Stderr;
}

// In a SHA-1 and in a SHA-256 repository.
class WorkbookTest : public ::testing::TestWithParam<ObjectFormat> {
 protected:
  void SetUp() override {
    makeHistory(repo_);
    const RunResult r = repo_.Chronoset({"export", "-o", book_});
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_EQ(MaskLogTimes(r.Stderr),
              "DATE TIME INFO exported commits count=7 output=" + book_ + "\n");
  }

  RunResult apply(const std::vector<std::string>& extra = {},
                  const std::map<std::string, std::string>& env = {}) const {
    std::vector<std::string> args = {"apply", "-file=" + book_};
    args.insert(args.end(), extra.begin(), extra.end());
    return repo_.Chronoset(args, env);
  }

  GitRepo repo_{GetParam()};
  std::string book_ = repo_.Tmp("commits.xlsx");
};

// Every cell is a string in the text format, whatever it holds, so an unedited workbook is
// nothing to do, and the cells read as the CSV file's.
TEST_P(WorkbookTest, UneditedWorkbookIsNothingToDo) {
  const std::string state = RepoState(repo_);
  const RunResult r = apply();
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME INFO nothing to do\n");
  EXPECT_EQ(RepoState(repo_), state);

  const RunResult sheet = RunProgram("python3",
                                     {"-c",
                                      "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                                      "print(z.read('xl/worksheets/sheet1.xml').decode())\n"
                                      "print(z.read('xl/styles.xml').decode())",
                                      book_},
                                     repo_.Home(), repo_.Env());
  ASSERT_EQ(sheet.Status, 0) << sheet.Stderr;
  EXPECT_THAT(sheet.Stdout, HasSubstr("<sheet"));
  EXPECT_THAT(sheet.Stdout, Not(HasSubstr("<v>")));  // no number, no formula's value
  EXPECT_THAT(sheet.Stdout, Not(HasSubstr("<f>")));
  EXPECT_THAT(sheet.Stdout, HasSubstr("<pane ySplit=\"1\""));  // the header row frozen
  EXPECT_THAT(sheet.Stdout, HasSubstr("<autoFilter ref=\"A1:F8\""));
  EXPECT_THAT(sheet.Stdout, HasSubstr("_x005F_x0041_"));  // a literal escape stays literal
  EXPECT_THAT(sheet.Stdout, HasSubstr("formatCode=\"@\""));
}

// A workbook changed by another program, as a spreadsheet saves it: the cells of one row
// replaced, the rest moved into shared strings. Exactly that row is applied.
TEST_P(WorkbookTest, EditedCellsApplyAndNothingElse) {
  editParts(repo_, book_, R"py(
import re
sheet = parts['xl/worksheets/sheet1.xml'].decode()
strings = []
def share(m):
    strings.append(m.group(3))
    return '<c r="%s" s="%s" t="s"><v>%d</v></c>' % (m.group(1), m.group(2), len(strings) - 1)
sheet = sheet.replace('>0042<', '>0042 Renamed<')
sheet = re.sub(r'<c r="([A-Z]+[0-9]+)" s="([0-9]+)" t="inlineStr"><is><t(?: xml:space="preserve")?>(.*?)</t></is></c>', share, sheet, flags=re.S)
assert '<is>' not in sheet
parts['xl/worksheets/sheet1.xml'] = sheet.encode()
parts['xl/sharedStrings.xml'] = ('<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">' + ''.join('<si><t xml:space="preserve">%s</t></si>' % s for s in strings) + '</sst>').encode()
rels = parts['xl/_rels/workbook.xml.rels'].decode()
parts['xl/_rels/workbook.xml.rels'] = rels.replace('</Relationships>', '<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>').encode()
)py");
  const std::string before = repo_.Git({"log", "--reverse", "--format=%an|%ae|%aI"});
  const RunResult r = apply();
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr(" commits=7 changed=1 "));
  std::string expected = before;
  ReplaceAll(expected, "\n0042|", "\n0042 Renamed|");
  EXPECT_EQ(repo_.Git({"log", "--reverse", "--format=%an|%ae|%aI"}), expected);
}

// A destination that cannot be made is reported as for the CSV file, and only so.
TEST_P(WorkbookTest, DestinationThatCannotBeMade) {
  const std::string path = repo_.Tmp("missing/commits.xlsx");
  const RunResult r = repo_.Chronoset({"export", "-o", path});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME ERROR create output file " + path + ": open " +
                                        path + ": no such file or directory\n");
}

// A cell a spreadsheet stored as something other than text is refused, never guessed back.
TEST_P(WorkbookTest, ANumberWhereTextWasIsRefused) {
  editParts(repo_, book_, R"py(
sheet = parts['xl/worksheets/sheet1.xml'].decode()
sheet = sheet.replace('<c r="B3" s="2" t="inlineStr"><is><t>0042</t></is></c>', '<c r="B3" s="2"><v>42</v></c>')
assert '<v>42</v>' in sheet
parts['xl/worksheets/sheet1.xml'] = sheet.encode()
)py");
  const std::string state = RepoState(repo_);
  const RunResult r = apply();
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME ERROR read workbook " + book_ +
                ": line 3: cell B3 (author_name) holds a number, 42, not text: format the column "
                "as text (@) and enter the value again\n");
  EXPECT_EQ(RepoState(repo_), state);
}

// Files given as -file that are a spreadsheet's but no workbook this reads.
TEST_P(WorkbookTest, OtherSpreadsheetFilesAreNamed) {
  const struct {
    std::string name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"commits.xls", "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + std::string(1024, '\0'),
       "it is an Excel 97-2003 workbook (.xls); save it as .xlsx or CSV"},
      {"commits.xlsx", "PK\x03\x04truncated", "not a readable zip archive"},
  };
  // A workbook named that is not there is reported as the CSV file's would be.
  const std::string missing = repo_.Tmp("missing.xlsx");
  const RunResult none = repo_.Chronoset({"apply", "-file=" + missing});
  EXPECT_EQ(none.Status, 1);
  EXPECT_EQ(MaskLogTimes(none.Stderr), "DATE TIME ERROR open workbook " + missing + ": open " +
                                           missing + ": no such file or directory\n");
  for (const auto& c : cases) {
    WriteWholeFile(repo_.Tmp(c.name), c.bytes);
    const RunResult r = repo_.Chronoset({"apply", "-file=" + repo_.Tmp(c.name)});
    EXPECT_EQ(r.Status, 1) << c.name;
    EXPECT_THAT(r.Stderr, HasSubstr("ERROR read workbook " + repo_.Tmp(c.name) + ": "));
    EXPECT_THAT(r.Stderr, HasSubstr(c.message));
  }
}

// The workbook is read in this process: an apply from it starts the git processes that one
// from the CSV file starts.
TEST_P(WorkbookTest, GitProcessesAreThoseOfTheCsvFile) {
  const std::string csv = repo_.Tmp("commits.csv");
  ASSERT_EQ(repo_.Chronoset({"export", "-o", csv}).Status, 0);
  std::string text = ReadWholeFile(csv);
  ReplaceAll(text, "\"Alice\"", "\"Alicia\"");
  WriteWholeFile(csv, text);
  editParts(repo_, book_, R"py(
sheet = parts['xl/worksheets/sheet1.xml'].decode()
parts['xl/worksheets/sheet1.xml'] = sheet.replace('<t>Alice</t>', '<t>Alicia</t>').encode()
)py");
  const FakeGit git(repo_.Tmp("bin"));
  std::vector<std::string> logs;
  for (const std::string& file : {csv, book_}) {
    const RunResult r = repo_.Chronoset({"apply", "-dry-run", "-file=" + file}, git.Env());
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_THAT(r.Stderr, HasSubstr("author_name.old=Alice author_name.new=Alicia"));
    logs.push_back(git.Log());
  }
  EXPECT_EQ(logs[1], logs[0]);
  EXPECT_THAT(logs[0], HasSubstr("rev-list\ncat-file\n"));
}

// The file people open, through the program they open it with: LibreOffice opens the workbook
// with its defaults and saves it as .xlsx and as CSV, and a person's edits made in it apply.
TEST_P(WorkbookTest, LibreOfficeRoundTrips) {
  if (std::string why = LibreOfficeMissing(); !why.empty())
    GTEST_SKIP() << why;
  const LibreOffice lo(repo_);
  const std::string state = RepoState(repo_);
  const std::vector<std::string> xlsx = lo.Convert({book_}, SheetFormat::Xlsx, repo_.Tmp("lo"));
  const std::vector<std::string> utf8 =
      lo.Convert({book_}, SheetFormat::CsvUtf8, repo_.Tmp("lo-utf8"));
  for (const std::string& saved : {xlsx.at(0), utf8.at(0)}) {
    const RunResult r = repo_.Chronoset({"apply", "-file=" + saved});
    EXPECT_EQ(r.Status, 0) << saved << r.Stderr;
    EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME INFO nothing to do\n") << saved;
  }
  // LibreOffice's default CSV export writes Windows-1252, whatever the locale: José's row no
  // longer holds UTF-8, and nothing is applied.
  const std::vector<std::string> cp1252 =
      lo.Convert({book_}, SheetFormat::Csv, repo_.Tmp("lo-csv"));
  const RunResult refused = repo_.Chronoset({"apply", "-file=" + cp1252.at(0)});
  EXPECT_EQ(refused.Status, 1) << refused.Stderr;
  EXPECT_THAT(refused.Stderr, HasSubstr("line 5: "));
  EXPECT_EQ(RepoState(repo_), state);

  // A find and replace in the email column, and a value typed into a cell: text stays text.
  const std::string before = repo_.Git({"log", "--reverse", "--format=%an|%ae"});
  lo.Edit(
      book_,
      {LoStep::Replace("C", "zeros@example.com", "zeros@example.org"), LoStep::Type("B8", "0007")},
      {{SheetFormat::Xlsx, repo_.Tmp("edited.xlsx")}});
  const RunResult applied = repo_.Chronoset({"apply", "-file=" + repo_.Tmp("edited.xlsx")});
  ASSERT_EQ(applied.Status, 0) << applied.Stderr;
  EXPECT_THAT(applied.Stderr, HasSubstr(" commits=7 changed=2 "));
  std::string expected = before;
  ReplaceAll(expected, "0042|zeros@example.com", "0042|zeros@example.org");
  ReplaceAll(expected, "1e5|", "0007|");
  EXPECT_EQ(repo_.Git({"log", "--reverse", "--format=%an|%ae"}), expected);
}

// Workbooks written by other programs read as the one export wrote: laid out as Excel saves
// one (shared strings, rich text runs, a formula's cached text, an inline string) and as openpyxl
// writes one (inline strings).
TEST_P(WorkbookTest, WorkbooksOtherProgramsWriteReadTheSame) {
  if (std::string why = OpenpyxlMissing(); !why.empty())
    GTEST_SKIP() << why;
  const std::string csv = repo_.Tmp("commits.csv");
  ASSERT_EQ(repo_.Chronoset({"export", "-o", csv}).Status, 0);
  // The rows as the CSV file holds them, every cell a string.
  XlsxRows rows;
  std::stringstream in(ReadWholeFile(csv));
  for (std::string line; std::getline(in, line);) {
    std::vector<XlsxCell> cells;
    std::string cell;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (line[i] == '"') {
        quoted = !quoted;
      } else if (line[i] == ',' && !quoted) {
        cells.emplace_back(cell);
        cell.clear();
      } else {
        cell += line[i];
      }
    }
    cells.emplace_back(cell);
    rows.push_back(cells);
  }
  ASSERT_EQ(rows.size(), 8u);  // no message of this history holds a line feed
  WriteXlsxWithOpenpyxl(repo_.Tmp("openpyxl.xlsx"), rows);
  XlsxRows excel = rows;
  excel[1][1] = XlsxCell::Rich({"Al", "ice"});
  excel[2][2] = XlsxCell::FormulaText("LOWER(\"ZEROS@EXAMPLE.COM\")", "zeros@example.com");
  excel[3][0] = XlsxCell::Inline(rows[3][0].Values.at(0));
  WriteXlsxAsExcel(repo_.Tmp("excel.xlsx"), excel);
  for (const std::string& file : {repo_.Tmp("openpyxl.xlsx"), repo_.Tmp("excel.xlsx")}) {
    const RunResult r = repo_.Chronoset({"apply", "-file=" + file});
    EXPECT_EQ(r.Status, 0) << file << r.Stderr;
    EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME INFO nothing to do\n") << file;
  }
}

INSTANTIATE_TEST_SUITE_P(, WorkbookTest, ::testing::ValuesIn(kObjectFormats), ObjectFormatName);

}  // namespace
}  // namespace chronoset::e2e
