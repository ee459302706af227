// A real spreadsheet in the end-to-end tests: LibreOffice Calc headless, driven through
// tests/tools/lo_edit.py, and workbook fixtures written by tests/tools/make_xlsx.py as Excel
// lays them out or as openpyxl writes them.
//
//   TEST(WorkbookTest, Something) {
//     if (std::string why = LibreOfficeMissing(); !why.empty())
//       GTEST_SKIP() << why;
//     GitRepo repo;
//     ...
//     const LibreOffice lo(repo);
//     lo.Convert({repo.Tmp("commits.xlsx")}, SheetFormat::CsvUtf8, repo.Tmp("out"));
//     lo.Edit(repo.Tmp("commits.xlsx"), {LoStep::Replace("C", "a@x.org", "b@y.org")},
//             {{SheetFormat::Xlsx, repo.Tmp("edited.xlsx")}});
//   }
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/harness.h"

namespace chronoset::e2e {

// Why LibreOffice cannot be driven here (no soffice, or no python3-uno), or empty when it can.
std::string LibreOfficeMissing();
// Why workbooks cannot be written with openpyxl here, or empty when they can.
std::string OpenpyxlMissing();

// What LibreOffice saves:
//   Xlsx     Excel 2007-365 (.xlsx)
//   Csv      Text CSV with LibreOffice's default options, which write Windows-1252
//   CsvUtf8  Text CSV: comma, double quote, UTF-8, every text cell quoted
enum class SheetFormat { Xlsx, Csv, CsvUtf8 };

// One edit made in LibreOffice as a person makes it.
struct LoStep {
  // Find & Replace, Replace All, with the column (a letter) selected: every from within a cell
  // of that column becomes to. The result is taken as input: in a General cell "0042" becomes
  // the number 42.
  static LoStep Replace(const std::string& column, const std::string& from, const std::string& to);
  // Types text into the cell ("B3") and presses Enter: a number or a formula in a General cell,
  // text in a cell with the text format @.
  static LoStep Type(const std::string& cell, const std::string& text);
  // Makes the steps after it on the sheet of this name; they are on the first sheet until then.
  static LoStep Sheet(const std::string& name);

  std::vector<std::string> Args;
};

// LibreOffice with a profile of the test's own, so that no other LibreOffice is touched. Each call
// starts one soffice and ends it by its process id before returning, also when it fails; a
// failure fails the test with soffice's output.
class LibreOffice {
 public:
  LibreOffice(std::string profile, std::vector<std::string> env);
  // The profile in the repository's temporary directory, the repository's environment.
  explicit LibreOffice(const GitRepo& repo);

  // soffice --headless --convert-to for all the files in one run (starting LibreOffice is most
  // of the time); returns the paths written: outDir/NAME.xlsx or outDir/NAME.csv. With infilter
  // a CSV file is imported with these filter options, without it with LibreOffice's defaults.
  std::vector<std::string> Convert(const std::vector<std::string>& files, SheetFormat to,
                                   const std::string& outDir,
                                   const std::string& infilter = "") const;

  // Opens the file as a double-click does (with infilter: with these filter options), makes the
  // edits in order and saves the document in each format to each path. Returns the first sheet's
  // cells after the edits, one a line: CELL, text|value|formula, the number format, the content,
  // separated by tabs (see lo_edit.py).
  std::string Edit(const std::string& file, const std::vector<LoStep>& steps,
                   const std::vector<std::pair<SheetFormat, std::string>>& saves,
                   const std::string& infilter = "") const;

 private:
  RunResult run(const std::vector<std::string>& args) const;

  std::string profile_;
  std::vector<std::string> env_;
};

// One cell of a workbook fixture. A plain text is a string cell: a shared string in a workbook
// laid out as Excel saves it, an inline string from openpyxl.
struct XlsxCell {
  XlsxCell(const char* text) : Kind("text"), Values{text} {}             // NOLINT: implicit
  XlsxCell(std::string text) : Kind("text"), Values{std::move(text)} {}  // NOLINT: implicit

  static XlsxCell None();                           // no cell at all
  static XlsxCell Inline(const std::string& text);  // t="inlineStr"
  // A formula whose cached result is the text (t="str").
  static XlsxCell FormulaText(const std::string& formula, const std::string& text);
  static XlsxCell Rich(const std::vector<std::string>& runs);  // a shared string of text runs
  static XlsxCell Number(const std::string& value);            // a number, as "42"
  static XlsxCell Date(const std::string& serial);             // a number in a date format
  static XlsxCell Bool(bool value);

  std::string Kind;
  std::vector<std::string> Values;
};

using XlsxRows = std::vector<std::vector<XlsxCell>>;
struct XlsxSheet {
  std::string Name;
  XlsxRows Rows;
};

// Writes a workbook laid out as Excel saves one: styles with the text format @ on the columns, a
// bold frozen header, shared strings with xml:space="preserve" where white space must be kept,
// control characters as _xHHHH_. One sheet, "commits", or the sheets given, in order. Texts
// must be UTF-8.
void WriteXlsxAsExcel(const std::string& path, const XlsxRows& rows);
void WriteXlsxAsExcel(const std::string& path, const std::vector<XlsxSheet>& sheets);
// Writes it with openpyxl: inline strings in the text format @, numbers General. Rich text,
// formulas, dates and booleans are not written by this helper.
void WriteXlsxWithOpenpyxl(const std::string& path, const XlsxRows& rows);
// Each non-empty cell of every sheet as openpyxl reads it, one a line: SHEET, CELL,
// text|value|formula|date|bool, the number format, the content, separated by tabs.
std::string DumpXlsx(const std::string& path);

}  // namespace chronoset::e2e
