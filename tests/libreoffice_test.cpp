// The spreadsheet tooling of the tests, proven on files whose fate is known: what LibreOffice does
// to an exported CSV file opened with its defaults, an edit made through it that apply takes,
// typing into cells of either number format, and the workbook fixtures read by LibreOffice and
// by openpyxl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/harness.h"
#include "tests/spreadsheet.h"

namespace chronoset::e2e {
namespace {

using ::testing::HasSubstr;

// Import: comma, double quote, UTF-8, from line 1, all six columns of type Text, English.
const std::string kAllTextImport = "44,34,76,1,1/2/2/2/3/2/4/2/5/2/6/2,1033,true,false";

// Opened with LibreOffice's defaults, the exported file is read as Windows-1252 with number and
// formula recognition. Saved with the default options it goes out in Windows-1252 again, which
// gives back the bytes of José; saved as UTF-8 it does not.
TEST(LibreOfficeTest, DefaultCsvImportReinterpretsCells) {
  if (std::string why = LibreOfficeMissing(); !why.empty())
    GTEST_SKIP() << why;
  struct Case {
    std::string name;
    std::string cell;        // as LibreOffice holds it: type, number format, content
    std::string defaultCsv;  // the cell in the file saved with the default options
    std::string utf8Csv;     // and saved as UTF-8, text cells quoted
  };
  const std::vector<Case> cases{
      {"Alice", "text\tGeneral\tAlice", "Alice", "\"Alice\""},
      {"0042", "value\tGeneral\t42.0", "42", "42"},
      {"1e5", "value\tGeneral\t100000.0", "100000", "100000"},
      {"=1+1", "formula\tGeneral\t=1+1", "2", "2"},
      {"12345678901234567890", "value\tGeneral\t1.2345678901234567e+19", "1.23456789012346E+019",
       "1.23456789012346E+019"},
      {"José Núñez", "text\tGeneral\tJosÃ© NÃºÃ±ez", "José Núñez", "\"JosÃ© NÃºÃ±ez\""},
  };
  GitRepo repo;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    repo.Commit("commit " + std::to_string(i), cases[i].name, "a@example.com",
                "2024-01-0" + std::to_string(i + 1) + "T03:04:05+02:00");
  }
  ASSERT_EQ(repo.Chronoset({"export", "-o", repo.Tmp("commits.csv")}).Status, 0);
  const std::string exported = ReadWholeFile(repo.Tmp("commits.csv"));

  const LibreOffice lo(repo);
  const std::string cells = lo.Edit(
      repo.Tmp("commits.csv"), {},
      {{SheetFormat::Csv, repo.Tmp("default.csv")}, {SheetFormat::CsvUtf8, repo.Tmp("utf8.csv")}});

  // No cell of this history needs quotes, so the default options write none.
  std::string defaultCsv = exported;
  ReplaceAll(defaultCsv, "\"", "");
  std::string utf8Csv = exported;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_THAT(cells, HasSubstr("\nB" + std::to_string(i + 2) + "\t" + cases[i].cell + "\n"));
    EXPECT_EQ(ReplaceAll(defaultCsv, "," + cases[i].name + ",", "," + cases[i].defaultCsv + ","),
              1u);
    EXPECT_EQ(ReplaceAll(utf8Csv, ",\"" + cases[i].name + "\",", "," + cases[i].utf8Csv + ","), 1u);
  }
  EXPECT_EQ(ReadWholeFile(repo.Tmp("default.csv")), defaultCsv);
  EXPECT_EQ(ReadWholeFile(repo.Tmp("utf8.csv")), utf8Csv);
}

// A find and replace in the email column and a typed name, made in LibreOffice on a file imported
// with every column as text and saved as UTF-8: apply recreates exactly those commits.
TEST(LibreOfficeTest, EditsMadeInLibreOfficeApply) {
  if (std::string why = LibreOfficeMissing(); !why.empty())
    GTEST_SKIP() << why;
  GitRepo repo;
  repo.Commit("first", "0042", "zeros@example.com", "2024-01-02T03:04:05+02:00");
  repo.Commit("second", "Bob", "bob@old.example", "2024-01-03T03:04:05+02:00");
  repo.Commit("third", "Carol", "carol@example.com", "2024-01-04T03:04:05+02:00");
  repo.Commit("fourth", "Bob", "bob@old.example", "2024-01-05T03:04:05+02:00");
  ASSERT_EQ(repo.Chronoset({"export", "-o", repo.Tmp("commits.csv")}).Status, 0);

  const LibreOffice lo(repo);
  const std::string cells =
      lo.Edit(repo.Tmp("commits.csv"),
              {LoStep::Replace("C", "bob@old.example", "bob@new.example"),
               LoStep::Type("B4", "Carol Jones")},
              {{SheetFormat::CsvUtf8, repo.Tmp("edited.csv")}}, kAllTextImport);
  // A Text column of the import gives the text format only to the cells it would otherwise have
  // read as numbers; the others stay General, where a typed 0042 would become 42.
  EXPECT_THAT(cells, HasSubstr("\nB2\ttext\t@\t0042\n"));
  EXPECT_THAT(cells, HasSubstr("\nC3\ttext\tGeneral\tbob@new.example\n"));
  EXPECT_THAT(cells, HasSubstr("\nB4\ttext\tGeneral\tCarol Jones\n"));
  EXPECT_THAT(cells, HasSubstr("\nC5\ttext\tGeneral\tbob@new.example\n"));

  const RunResult applied = repo.Chronoset({"apply", "-file=" + repo.Tmp("edited.csv")});
  EXPECT_EQ(applied.Status, 0) << applied.Stderr;
  EXPECT_THAT(applied.Stderr, HasSubstr(" commits=4 changed=3 "));
  EXPECT_EQ(repo.Git({"log", "--reverse", "--format=%an <%ae> %s"}),
            "0042 <zeros@example.com> first\n"
            "Bob <bob@new.example> second\n"
            "Carol Jones <carol@example.com> third\n"
            "Bob <bob@new.example> fourth");
}

// Typing goes through the cell's number format: in a cell with the text format @ it stays text,
// in a General cell a number becomes a number and a formula a formula. The workbook saved by
// LibreOffice says so to openpyxl.
TEST(LibreOfficeTest, TypedValuesFollowTheCellsFormat) {
  if (std::string why = LibreOfficeMissing(); !why.empty())
    GTEST_SKIP() << why;
  if (std::string why = OpenpyxlMissing(); !why.empty())
    GTEST_SKIP() << why;
  GitRepo repo;
  WriteXlsxWithOpenpyxl(repo.Tmp("in.xlsx"), {{"text", "general"},
                                              {"x", XlsxCell::Number("1")},
                                              {"x", XlsxCell::Number("1")},
                                              {"x", XlsxCell::Number("1")}});
  const LibreOffice lo(repo);
  lo.Edit(repo.Tmp("in.xlsx"),
          {LoStep::Type("A2", "0042"), LoStep::Type("B2", "0042"), LoStep::Type("A3", "=1+1"),
           LoStep::Type("B3", "=1+1"), LoStep::Type("A4", "2024-01-02"),
           LoStep::Type("B4", "2024-01-02")},
          {{SheetFormat::Xlsx, repo.Tmp("out.xlsx")}});
  EXPECT_EQ(DumpXlsx(repo.Tmp("out.xlsx")),
            "commits\tA1\ttext\t@\ttext\n"
            "commits\tB1\ttext\t@\tgeneral\n"
            "commits\tA2\ttext\t@\t0042\n"
            "commits\tB2\tvalue\tGeneral\t42\n"
            "commits\tA3\ttext\t@\t=1+1\n"
            "commits\tB3\tformula\tGeneral\t=1+1\n"
            "commits\tA4\ttext\t@\t2024-01-02\n"
            "commits\tB4\tdate\tyyyy\\-mm\\-dd\t2024-01-02T00:00:00\n");
}

// The workbook laid out as Excel saves it reads the same to openpyxl and to LibreOffice, saved
// again as .xlsx or as CSV; LibreOffice's default CSV options write Windows-1252.
TEST(LibreOfficeTest, ExcelLayoutFixtureOpens) {
  if (std::string why = LibreOfficeMissing(); !why.empty())
    GTEST_SKIP() << why;
  if (std::string why = OpenpyxlMissing(); !why.empty())
    GTEST_SKIP() << why;
  GitRepo repo;
  std::filesystem::create_directory(repo.Tmp("in"));
  const std::string fixture = repo.Tmp("in/excel.xlsx");
  WriteXlsxAsExcel(
      fixture, {{"hash", "author_name", "author_email", "message"},
                {"aaa", " José ", XlsxCell::Inline("in@example.com"), "two\nlines"},
                {"bbb", XlsxCell::Rich({"Jo", "sé"}),
                 XlsxCell::FormulaText("\"f@example.com\"", "f@example.com"), XlsxCell::None()},
                {"ccc", XlsxCell::Number("42"), XlsxCell::Date("45293"), XlsxCell::Bool(true)}});
  const std::string cells = DumpXlsx(fixture);
  EXPECT_EQ(cells,
            "commits\tA1\ttext\t@\thash\n"
            "commits\tB1\ttext\t@\tauthor_name\n"
            "commits\tC1\ttext\t@\tauthor_email\n"
            "commits\tD1\ttext\t@\tmessage\n"
            "commits\tA2\ttext\t@\taaa\n"
            "commits\tB2\ttext\t@\t José \n"
            "commits\tC2\ttext\t@\tin@example.com\n"
            "commits\tD2\ttext\t@\ttwo\\nlines\n"
            "commits\tA3\ttext\t@\tbbb\n"
            "commits\tB3\ttext\t@\tJosé\n"
            "commits\tC3\tformula\t@\t=\"f@example.com\"\n"
            "commits\tA4\ttext\t@\tccc\n"
            "commits\tB4\tvalue\tGeneral\t42\n"
            "commits\tC4\tdate\tmm-dd-yy\t2024-01-02T00:00:00\n"
            "commits\tD4\tbool\tGeneral\tTrue\n");

  const LibreOffice lo(repo);
  const std::string utf8 = lo.Convert({fixture}, SheetFormat::CsvUtf8, repo.Tmp("utf8")).at(0);
  EXPECT_EQ(ReadWholeFile(utf8),
            "\"hash\",\"author_name\",\"author_email\",\"message\"\n"
            "\"aaa\",\" José \",\"in@example.com\",\"two\nlines\"\n"
            "\"bbb\",\"José\",\"f@example.com\",\n"
            "\"ccc\",\"42\",1/2/2024,\"1\"\n");
  const std::string plain = lo.Convert({fixture}, SheetFormat::Csv, repo.Tmp("default")).at(0);
  EXPECT_EQ(ReadWholeFile(plain),
            "hash,author_name,author_email,message\n"
            "aaa, Jos\xE9 ,in@example.com,\"two\nlines\"\n"
            "bbb,Jos\xE9,f@example.com,\n"
            "ccc,42,01/02/2024,1\n");
  // Saved again as .xlsx, only the cells that are not text change: the number takes the
  // column's text format, the date LibreOffice's own date format, the boolean becomes a formula.
  const std::string xlsx = lo.Convert({fixture}, SheetFormat::Xlsx, repo.Tmp("xlsx")).at(0);
  std::string resaved = cells;
  EXPECT_EQ(ReplaceAll(resaved, "B4\tvalue\tGeneral\t", "B4\tvalue\t@\t"), 1u);
  EXPECT_EQ(ReplaceAll(resaved, "C4\tdate\tmm-dd-yy\t", "C4\tdate\tm/d/yyyy\t"), 1u);
  EXPECT_EQ(ReplaceAll(resaved, "D4\tbool\tGeneral\tTrue", "D4\tformula\t@\t=TRUE()"), 1u);
  EXPECT_EQ(DumpXlsx(xlsx), resaved);
}

}  // namespace
}  // namespace chronoset::e2e
