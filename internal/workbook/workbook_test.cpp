/*
 * Checks that workbooks come back from the reader as text rows, or are refused with a message
 * naming the fault. Workbooks come from two sides: WriteFile's own output, read back, and archives
 * put together by hand from XML strings. For the latter, inlineCell makes cells, workbookParts
 * wraps rows into the parts of a workbook, zipOf writes them to disk, and ReadRowsFile or
 * ReadIdentitiesFile reads the file. Most refusals are tables of cases, each pairing an input with
 * the message it must give. Files live in a temporary directory that the fixture makes before a
 * test and removes after it.
 */
#include "internal/workbook/workbook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/platform/timestamp.h"

namespace chronoset::workbook {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The parentheses matter: braces would choose the initializer-list constructor and give a string
// of two characters instead of forty.
const std::string kHash(40, 'a');

// GoogleTest builds a new fixture object for each test, so each has its own directory and tests
// may use the same file names. Within one test a reused name replaces the earlier file.
class WorkbookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place with a unique suffix, so the pattern has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/workbook-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // A zip archive of the parts, each stored as given, written to name.
  std::string zipOf(const std::string& name, const std::map<std::string, std::string>& parts) {
    // Checks here are EXPECT, not ASSERT, because an ASSERT returns without a value and does not
    // compile in a function that returns a string.
    const std::string file = path(name);
    int error = 0;
    // ZIP_TRUNCATE drops what an existing archive of that name holds, so the loops that write one
    // name again and again do not carry parts over from the case before.
    zip_t* zip = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(zip, nullptr);
    for (const auto& [part, bytes] : parts) {
      // The last argument, 0, leaves the buffer with the caller: libzip neither copies nor frees
      // it. The bytes are read only in zip_close, so they must live until then, which they do
      // because the loop refers to the caller's map and makes no copies.
      zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
      // Once the add succeeds the archive owns the source, so it is not freed here.
      EXPECT_GE(zip_file_add(zip, part.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
    }
    // The file comes into being only here: libzip compresses and writes the parts on close, so
    // this result tells whether there is anything to read.
    EXPECT_EQ(zip_close(zip), 0);
    return file;
  }

  std::string dir_;
};

// The parts of a workbook of one sheet, whose cells are sheetData's rows.
std::map<std::string, std::string> workbookParts(const std::string& rows,
                                                 const std::string& shared = "") {
  // The layout is made to catch shortcuts. "Notes" is listed first but leads through rId2 to
  // sheet1.xml, while "commits" is second and leads through rId1 to sheet2.xml, so taking the
  // first sheet, or matching ids by position, yields "not this sheet". One target is relative to
  // xl/ and the other starts at the archive's root. The commits sheet uses the prefix x:, which
  // the rows passed in must use too; sheet1.xml has neither prefix nor namespace.
  std::map<std::string, std::string> parts = {
      {"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"},
      {"_rels/.rels",
       "<?xml version=\"1.0\"?><Relationships "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
       "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
       "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml",
       "<?xml version=\"1.0\"?><x:workbook "
       "xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
       "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><x:sheets>"
       "<x:sheet name=\"Notes\" sheetId=\"1\" r:id=\"rId2\"/><x:sheet name=\"commits\" "
       "sheetId=\"2\" r:id=\"rId1\"/></x:sheets></x:workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<?xml version=\"1.0\"?><Relationships "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
       "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
       "worksheet\" Target=\"worksheets/sheet2.xml\"/><Relationship Id=\"rId2\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
       "Target=\"/xl/worksheets/sheet1.xml\"/><Relationship Id=\"rId3\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
       "sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml",
       "<?xml version=\"1.0\"?><worksheet><sheetData><row r=\"1\"><c r=\"A1\" "
       "t=\"inlineStr\"><is><t>not this sheet</t></is></c></row></sheetData></worksheet>"},
      {"xl/worksheets/sheet2.xml",
       "<?xml version=\"1.0\"?><x:worksheet "
       "xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><x:sheetData>" +
           rows + "</x:sheetData></x:worksheet>"},
  };
  // Without shared strings the part is left out, though the relationship rId3 still names it; a
  // cell that then refers to a shared string meets a workbook that holds 0. The items go under a
  // default namespace, so they are written <si>, without the prefix the rows need.
  if (!shared.empty()) {
    parts["xl/sharedStrings.xml"] =
        "<?xml version=\"1.0\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/"
        "2006/main\">" +
        shared + "</sst>";
  }
  return parts;
}

// The text goes into the XML unescaped. Callers must pass text that is valid there, and one test
// relies on it to place an entity reference in a cell. xml:space="preserve" marks outer blanks as
// part of the text, so trimming them is left to the reader.
std::string inlineCell(const std::string& ref, const std::string& text) {
  return "<x:c r=\"" + ref + "\" t=\"inlineStr\" s=\"1\"><x:is><x:t xml:space=\"preserve\">" +
         text + "</x:t></x:is></x:c>";
}

// Takes row 1, so the data rows that follow it in a case start at row 2, the number their messages
// give as the line.
const std::string kHeaderRow =
    "<x:row r=\"1\">" + inlineCell("A1", "hash") + inlineCell("B1", "author_name") +
    inlineCell("C1", "author_email") + inlineCell("D1", "author_date") +
    inlineCell("E1", "committer_date") + inlineCell("F1", "message") + "</x:row>";

// A workbook laid out as Excel lays it out: shared strings with rich text runs and phonetic
// runs, xml:space, a formula's cached string, an inline string, styles, an empty trailing row
// and a column beyond the six left empty.
TEST_F(WorkbookTest, ReadsTheCellKindsSpreadsheetsWrite) {
  // Cells refer to these items by position from 0: 0 to 5 are the header, 6 the hash, 7 the name,
  // 8 the author date, 9 the message. Item 7 joins its two runs to "José " and must leave out the
  // phonetic run.
  const std::string shared =
      "<si><t>hash</t></si><si><t>author_name</t></si><si><t>author_email</t></si>"
      "<si><t>author_date</t></si><si><t>committer_date</t></si><si><t>message</t></si>"
      "<si><t>" +
      kHash +
      "</t></si>"
      "<si><r><rPr><b/></rPr><t xml:space=\"preserve\">Jos</t></r><r><t>\xc3\xa9 </t></r>"
      "<rPh sb=\"0\" eb=\"1\"><t>PHONETIC</t></rPh></si>"
      "<si><t>2024-01-02T03:04:05+02:00</t></si>"
      "<si><t>a message that is never kept</t></si>";
  // G2 has a style but no value, so it does not count as a cell outside the six columns. Row 3
  // holds only an empty A3 and a number in the message column; neither makes it a row, and the
  // number is not refused as it would be in the name column.
  const std::string rows =
      "<x:row r=\"1\"><x:c r=\"A1\" t=\"s\"><x:v>0</x:v></x:c><x:c r=\"B1\" t=\"s\"><x:v>1</x:v>"
      "</x:c><x:c r=\"C1\" t=\"s\"><x:v>2</x:v></x:c><x:c r=\"D1\" t=\"s\"><x:v>3</x:v></x:c>"
      "<x:c r=\"E1\" t=\"s\"><x:v>4</x:v></x:c><x:c r=\"F1\" t=\"s\"><x:v>5</x:v></x:c></x:row>"
      "<x:row r=\"2\" spans=\"1:7\"><x:c r=\"A2\" s=\"3\" t=\"s\"><x:v>6</x:v></x:c>"
      "<x:c r=\"B2\" s=\"3\" t=\"s\"><x:v>7</x:v></x:c>"
      "<x:c r=\"C2\" t=\"str\"><x:f>LOWER(\"J@X.ORG\")</x:f><x:v>j@x.org</x:v></x:c>"
      "<x:c r=\"D2\" t=\"s\"><x:v>8</x:v></x:c>" +
      inlineCell("E2", "2024-01-02T01:04:05Z") +
      "<x:c r=\"F2\" t=\"s\"><x:v>9</x:v></x:c><x:c r=\"G2\" s=\"3\"/></x:row>"
      "<x:row r=\"3\"><x:c r=\"A3\" s=\"3\"/><x:c r=\"F3\" t=\"n\"><x:v>12</x:v></x:c></x:row>";
  const std::string file = zipOf("excel.xlsx", workbookParts(rows, shared));
  auto read = ReadRowsFile(file);
  ASSERT_TRUE(read) << read.error().Message();
  // One row, not two: row 3 has nothing in the columns that are read.
  ASSERT_EQ(read->size(), 1u);
  const table::Row row = (*read)[0];
  EXPECT_EQ(row.Hash, kHash);
  EXPECT_EQ(row.AuthorName, "Jos\xc3\xa9");  // trimmed as the CSV reader trims
  EXPECT_EQ(row.AuthorEmail, "j@x.org");
  // 03:04:05 at +02:00 is 01:04:05Z, so the two dates are one instant although their texts differ.
  // The offset is checked apart, in seconds (2 * 3600 = 7200), because an equal instant does not
  // show that the zone was kept.
  EXPECT_TRUE(row.AuthorDate.SameInstant(row.CommitterDate));
  EXPECT_EQ(row.AuthorDate.Offset, 7200);
}

// What export writes comes back cell for cell, whatever the cells hold; a message too long for a
// cell is cut, and only a message may be.
TEST_F(WorkbookTest, WhatIsWrittenReadsBack) {
  // Values that a spreadsheet or the file format tends to change: leading zeros, formulas,
  // exponents, more digits than a double holds, booleans and dates, then control characters and
  // U+FFFE, which XML cannot carry as they are. "_x0041_ literal" would come back as "A literal"
  // if its underscore were not escaped on writing.
  const std::vector<std::string> names = {
      "0042",
      "=1+1",
      "1e5",
      "12345678901234567890",
      "-Bob",
      "+49 30 1234",
      "Jos\xc3\xa9",
      "tab\there",
      "cr\rlf",
      "ctl\x01"
      "x",
      "_x0041_ literal",
      "_x005F_",
      "\xef\xbf\xbe nonchar",
      "\xf0\x9f\x98\x80 astral",
      "TRUE",
      "2024-01-01",
  };
  csvio::Lines lines;
  const platform::Timestamp date = platform::ParseRFC3339("2024-01-02T03:04:05+02:00").value();
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string hash(40, '0');
    // Writes the index over the end of forty zeros, keeping the length: for 12 it replaces from
    // position 38, giving 38 zeros and "12". The hashes are thus valid and distinct.
    hash.replace(40 - std::to_string(i).size(), std::string::npos, std::to_string(i));
    // Only the first message, 40000 characters against the 32767 a cell holds, is too long, hence
    // the count of exactly 1 below.
    lines.Add({hash, names[i], names[i] + "@example.com", date, date,
               i == 0 ? std::string(40000, 'm') : "subject\n\nbody"});
  }
  auto written = WriteFile(path("out.xlsx"), lines);
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(written->CutMessages, 1u);
  auto read = ReadRowsFile(path("out.xlsx"));
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The expected value is the name as export puts it in a cell, not the raw name, since
    // ExportedCell is the form in which both the sheet and the CSV file give it.
    EXPECT_EQ((*read)[i].AuthorName, csvio::ExportedCell(names[i])) << i;
    EXPECT_EQ((*read)[i].AuthorEmail, csvio::ExportedCell(names[i] + "@example.com")) << i;
  }

  // A message may be cut, but a shortened name or email would be a different identity, so this one
  // is an error. The file must not exist afterwards, because the lengths are checked before
  // anything is written.
  csvio::Lines tooLong;
  tooLong.Add({kHash, std::string(40000, 'n'), "a@b.c", date, date, "m"});
  EXPECT_EQ(WriteFile(path("long.xlsx"), tooLong).error().Message(),
            "commit " + kHash +
                ": its author_name is longer than a workbook cell holds (32767 characters): "
                "export to a CSV file instead");
  EXPECT_FALSE(std::filesystem::exists(path("long.xlsx")));
}

// Rows are checked and added a batch at a time while the sheet is read: every row of a long
// sheet comes back once, in its place.
TEST_F(WorkbookTest, ALongSheetReadsBackInOrder) {
  csvio::Lines lines;
  const platform::Timestamp date = platform::ParseRFC3339("2024-01-02T03:04:05+02:00").value();
  // A prime, so no batch size from 2 to 10006 rows divides it and the last batch is a short one,
  // where rows are easily lost or read twice.
  constexpr std::size_t kRows = 10007;
  // Pads the index with the letter a to forty hex digits: 42 becomes 38 a's and "42". A row in the
  // wrong place thus shows by its hash.
  const auto hashOf = [](std::size_t i) {
    const std::string digits = std::to_string(i);
    return std::string(40 - digits.size(), 'a') + digits;
  };
  for (std::size_t i = 0; i < kRows; ++i) {
    // Names are all different while emails repeat every seven rows, so both fresh and recurring
    // values have to find their way back to the right row.
    lines.Add({hashOf(i), "name " + std::to_string(i), "e" + std::to_string(i % 7) + "@x.org", date,
               date, "subject\n\nbody"});
  }
  ASSERT_TRUE(WriteFile(path("long.xlsx"), lines));
  auto read = ReadRowsFile(path("long.xlsx"));
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->size(), kRows);
  // ASSERT stops at the first wrong row; with EXPECT one shifted row could print thousands of
  // failures.
  for (std::size_t i = 0; i < kRows; ++i) {
    ASSERT_EQ((*read)[i].Hash, hashOf(i)) << i;
    ASSERT_EQ((*read)[i].AuthorName, "name " + std::to_string(i)) << i;
    ASSERT_EQ((*read)[i].AuthorEmail, "e" + std::to_string(i % 7) + "@x.org") << i;
  }
}

TEST_F(WorkbookTest, RefusesCellsTheSpreadsheetDidNotKeepAsText) {
  // Builds row 2 with the given XML as its B cell and good values around it, so the fault comes
  // from that cell. The message column is left out, which is no error.
  const auto row2 = [](const std::string& cell) {
    return "<x:row r=\"2\">" + inlineCell("A2", kHash) + cell + inlineCell("C2", "a@b.c") +
           inlineCell("D2", "2024-01-02T03:04:05Z") + inlineCell("E2", "2024-01-02T03:04:05Z") +
           "</x:row>";
  };
  // Rows are checked while the sheet is read on: a row's fault still comes before anything found
  // after it, a cell that is no text or a sheet that breaks off, however many rows come before.
  std::string goodRows;
  for (int line = 2; line < 6002; ++line) {
    const std::string r = std::to_string(line);
    goodRows += "<x:row r=\"" + r + "\">" + inlineCell("A" + r, kHash) +
                inlineCell("B" + r, "Ann") + inlineCell("C" + r, "a@b.c") +
                inlineCell("D" + r, "2024-01-02T03:04:05Z") +
                inlineCell("E" + r, "2024-01-02T03:04:05Z") + "</x:row>";
  }
  // This row and the two after it hold three faults in file order: a bad date at 6002, a number at
  // 6003, broken XML at 6004. The first three cases drop them from the front one by one, and the
  // earliest one left must be the one reported.
  const std::string badDate = "<x:row r=\"6002\">" + inlineCell("A6002", kHash) +
                              inlineCell("D6002", "yesterday") + "</x:row>";
  const std::string numberAfter = "<x:row r=\"6003\"><x:c r=\"B6003\"><x:v>42</x:v></x:c></x:row>";
  const std::string brokenAfter = "<x:row r=\"6004\"><x:c r=\"A6004\"></x:row>";
  const struct {
    std::string rows;
    std::string message;
  } cases[] = {
      {kHeaderRow + goodRows + badDate + numberAfter + brokenAfter,
       "line 6002: invalid author_date"},
      {kHeaderRow + goodRows + numberAfter + brokenAfter,
       "line 6003: cell B6003 (author_name) holds a number, 42, not text"},
      {kHeaderRow + goodRows + brokenAfter,
       "line 1: Opening and ending tag mismatch: c line 1 and row"},
      {kHeaderRow + row2("<x:c r=\"B2\"><x:v>42</x:v></x:c>"),
       "line 2: cell B2 (author_name) holds a number, 42, not text: format the column as text "
       "(@) and enter the value again"},
      {kHeaderRow + row2("<x:c r=\"B2\"><x:f>1+1</x:f></x:c>"),
       "line 2: cell B2 (author_name) holds a formula, =1+1, not text"},
      {kHeaderRow + row2("<x:c r=\"B2\" t=\"b\"><x:v>1</x:v></x:c>"),
       "line 2: cell B2 (author_name) holds a boolean, 1, not text"},
      {kHeaderRow + row2("<x:c r=\"B2\" t=\"d\"><x:v>2024-01-01T00:00:00</x:v></x:c>"),
       "line 2: cell B2 (author_name) holds a date, 2024-01-01T00:00:00, not text"},
      {kHeaderRow + row2(inlineCell("B2", "Ann")) + "<x:row r=\"3\">" + inlineCell("H3", "stray") +
           "</x:row>",
       "line 3: cell H3 is outside the six columns of the file"},
      {kHeaderRow + row2(inlineCell("B2", "Ann")) + "<x:row r=\"4\">" + inlineCell("A4", kHash) +
           "</x:row>",
       "line 3: empty hash"},
      {"<x:row r=\"1\">" + inlineCell("A1", "hash") + inlineCell("B1", "name") + "</x:row>",
       "invalid header in sheet \"commits\": expected [hash author_name author_email "
       "author_date committer_date message], got [hash name]"},
      // The header row emptied: a spreadsheet leaves it out, and the rows start at 2.
      {row2(inlineCell("B2", "a@b.c") + inlineCell("C2", "Ann")),
       "invalid header in sheet \"commits\": expected [hash author_name author_email "
       "author_date committer_date message], got []"},
      {kHeaderRow + "<x:row r=\"2\"><x:c r=\"A2\" t=\"s\"><x:v>7</x:v></x:c></x:row>",
       "line 2: cell A2 names shared string 7, and the workbook holds 0"},
      {kHeaderRow + "<x:row r=\"2\"><x:c r=\"A2\" t=\"inlineStr\"><x:is><x:t>a</x:is></x:c>",
       "line 1: Opening and ending tag mismatch: t line 1 and is"},
  };
  for (const auto& c : cases) {
    // The same file is rewritten for each case, which works because it is read before the next one
    // is built.
    auto read = ReadRowsFile(zipOf("cells.xlsx", workbookParts(c.rows)));
    ASSERT_FALSE(read) << c.message;
    EXPECT_THAT(read.error().Message(), HasSubstr(c.message));
  }
}

// Rows with shared strings wait until the strings are read; the fault reported is still the
// first row's, and rows read before them count as read.
TEST_F(WorkbookTest, RowsWithSharedStringsKeepTheFileOrder) {
  // Shared string 0 is a good name and 1 is no date; the cases choose between them by index.
  const std::string shared = "<si><t>Ann</t></si><si><t>not a date</t></si>";
  // name and date are whole cells in XML, not texts, so that a case can make either of them
  // inline, shared or a number. digit, repeated forty times, gives each row its own hash.
  const auto row = [](int n, char digit, const std::string& name, const std::string& date,
                      const std::string& extra = "") {
    const std::string r = std::to_string(n);
    return "<x:row r=\"" + r + "\">" + inlineCell("A" + r, std::string(40, digit)) + name +
           inlineCell("C" + r, "a@b.c") + date + inlineCell("E" + r, "2024-01-02T03:04:05Z") +
           extra + "</x:row>";
  };
  const auto date = [&](int n) {
    return inlineCell("D" + std::to_string(n), "2024-01-02T03:04:05Z");
  };
  // The reference inside is B3, so this cell belongs in row 3 only; the cases write out the one
  // for row 4 themselves.
  const std::string sharedName2 = "<x:c r=\"B3\" t=\"s\"><x:v>0</x:v></x:c>";
  // outcome is either a summary of the rows read, such as "3 rows: Bo Ann Ann", or the start of
  // the error message.
  const struct {
    std::string rows;
    std::string outcome;
  } cases[] = {
      // An inline row, then rows that name shared strings: all read, in order.
      {kHeaderRow + row(2, '1', inlineCell("B2", "Bo"), date(2)) +
           row(3, '2', sharedName2, date(3)) +
           row(4, '3', "<x:c r=\"B4\" t=\"s\"><x:v>0</x:v></x:c>", date(4)),
       "3 rows: Bo Ann Ann"},
      // A shared date that is no date at line 3, a number at line 4: line 3's fault.
      {kHeaderRow + row(2, '1', inlineCell("B2", "Bo"), date(2)) +
           row(3, '2', sharedName2, "<x:c r=\"D3\" t=\"s\"><x:v>1</x:v></x:c>") +
           row(4, '3', "<x:c r=\"B4\"><x:v>7</x:v></x:c>", date(4)),
       "line 3: invalid author_date"},
      // A row left out before a row that waits: a row without a hash.
      {kHeaderRow + row(2, '1', inlineCell("B2", "Bo"), date(2)) +
           row(4, '3', "<x:c r=\"B4\" t=\"s\"><x:v>0</x:v></x:c>", date(4)),
       "line 3: empty hash"},
  };
  for (const auto& c : cases) {
    auto read = ReadRowsFile(zipOf("shared.xlsx", workbookParts(c.rows, shared)));
    // A case that fails when it should read, or reads when it should fail, is caught either way,
    // because a summary and an error message cannot match.
    if (!read) {
      EXPECT_THAT(read.error().Message(), StartsWith(c.outcome));
      continue;
    }
    std::string names = std::to_string(read->size()) + " rows:";
    for (std::size_t i = 0; i < read->size(); ++i)
      names += " " + (*read)[i].AuthorName;
    EXPECT_EQ(names, c.outcome);
  }
}

// Files that are no workbook this reader takes, or one built to do harm: each refused with
// what it is, nothing read.
TEST_F(WorkbookTest, RefusesWhatIsNoWorkbook) {
  // A sheet that inflates to far more than its file: 200 MB of spaces, some 200 KB zipped.
  std::map<std::string, std::string> bomb = workbookParts("");
  // 200 << 20 is 209,715,200 bytes, about three times the 67,108,864 the reader allows for a part.
  bomb["xl/worksheets/sheet2.xml"] = "<worksheet>" + std::string(200 << 20, ' ') + "</worksheet>";
  // The map is sorted, so content.xml goes into the archive ahead of mimetype: the format has to
  // be recognised although mimetype is not the first entry.
  const std::string ods =
      zipOf("sheet.ods", {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                          {"content.xml", "<office:document-content/>"}});
  std::map<std::string, std::string> noSheet = workbookParts("");
  // workbook.xml and its relationships still name the sheet; only the part they lead to is gone.
  noSheet.erase("xl/worksheets/sheet2.xml");
  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before its path is handed on. Binary mode keeps the bytes as given.
  const auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  };
  // Entities a sheet declares are none of XML's own: neither a file's bytes nor a billion
  // laughs come into a cell.
  const auto declaring = [&](const std::string& name, const std::string& entities) {
    // The declarations go into the sheet's own DOCTYPE, and cell B2 refers to the entity e, so
    // each set of entities passed in must declare one of that name.
    std::map<std::string, std::string> parts = workbookParts("");
    parts["xl/worksheets/sheet2.xml"] =
        "<?xml version=\"1.0\"?><!DOCTYPE worksheet [" + entities + "]><worksheet><sheetData>" +
        kHeaderRow + "<x:row r=\"2\">" + inlineCell("A2", kHash) + inlineCell("B2", "&e;") +
        "</x:row></sheetData></worksheet>";
    return zipOf(name, parts);
  };
  // Each level names the one below ten times, so l9 would expand to 10^9 copies of "ha", some 2
  // GB, from a few hundred bytes. The reader must stop at e as undefined instead of expanding it.
  std::string laughs = "<!ENTITY l0 \"ha\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
      std::string refs;
      for (int k = 0; k < 10; ++k)
        refs += "&l" + std::to_string(i - 1) + ";";
      return refs;
    }() + "\">";
  }
  laughs += "<!ENTITY e \"&l9;\">";
  const std::string ole = "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + std::string(500, '\0');
  // The same bytes with the name EncryptedPackage added in UTF-16 little-endian, each letter
  // followed by a zero byte, as compound files store their entry names. That name alone separates
  // a password-protected workbook from an old .xls here.
  std::string encrypted = ole;
  for (const char c : std::string_view("EncryptedPackage"))
    encrypted.append({c, '\0'});
  // The files are all written while this array is initialised, before the loop reads the first, so
  // every case needs a file name of its own.
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {zipOf("bomb.xlsx", bomb), "inflates to more than 67108864 bytes, too much for a file"},
      {ods, "it is an OpenDocument spreadsheet (.ods); save it as .xlsx or CSV"},
      {write("old.xls", ole), "it is an Excel 97-2003 workbook (.xls); save it as .xlsx or CSV"},
      {write("locked.xlsx", encrypted),
       "it is protected by a password; save it without one, as .xlsx or CSV"},
      {write("cut.xlsx", "PK\x03\x04 not a whole archive"), "not a readable zip archive"},
      {zipOf("nosheet.xlsx", noSheet), "sheet \"commits\" is missing"},
      {zipOf("empty.xlsx", {{"a.txt", "a"}}), "it holds no workbook"},
      {declaring("file.xlsx", "<!ENTITY e SYSTEM \"file:///etc/hostname\">"),
       "sheet2.xml: line 1: Entity 'e' not defined"},
      {declaring("laughs.xlsx", laughs), "sheet2.xml: line 1: Entity 'e' not defined"},
  };
  for (const auto& c : cases) {
    auto read = ReadRowsFile(c.file);
    ASSERT_FALSE(read) << c.message;
    EXPECT_THAT(read.error().Message(), HasSubstr(c.message));
    EXPECT_THAT(read.error().Message(), StartsWith("read workbook " + c.file + ": "));
  }
}

// The sheet "identities": written beside none or beside the commits and read back, read as
// spreadsheets store it, and refused where a spreadsheet did not keep its identity cells text.
TEST_F(WorkbookTest, TheIdentitiesSheet) {
  std::vector<csvio::IdentityRecord> people(2);
  people[0].Name = "Jos\xe9";  // Latin-1: written repaired, as the CSV file writes it
  people[0].Email = "jose@example.com";
  people[0].Authored = 3;
  people[1].Name = "0042";
  people[1].Email = "=1+1@example.com";
  people[1].Tagged = 1;
  const std::string written = path("people.xlsx");
  // With no lines there is no sheet "commits", so the file holds the identities alone.
  ASSERT_TRUE(WriteFile(written, csvio::Lines(), people));
  auto read = ReadIdentitiesFile(written);
  ASSERT_TRUE(read) << read.error().Message();
  // Two layers: the result says whether reading worked, the optional inside it whether the
  // workbook has the sheet.
  ASSERT_TRUE(*read);
  ASSERT_EQ((*read)->Rows.size(), 2u);
  EXPECT_EQ((*read)->Rows[0].Name, "Jos\xef\xbf\xbd");
  // Export fills new_name with the name itself, repaired in the same way, so a sheet nobody edited
  // asks for no replacement, as Replaces() confirms for the second row.
  EXPECT_EQ((*read)->Rows[0].NewName, "Jos\xef\xbf\xbd");
  EXPECT_EQ((*read)->Rows[1].Email, "=1+1@example.com");
  // Line is the sheet's row number: the header is row 1, so the second identity is on row 3.
  EXPECT_EQ((*read)->Rows[1].Line, 3u);
  EXPECT_FALSE((*read)->Rows[1].Replaces());
  // A workbook of commits alone has none.
  auto none = ReadIdentitiesFile(zipOf("commits.xlsx", workbookParts(kHeaderRow)));
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);

  // Only the first four of the nine columns are given, and that is enough: the counts and dates
  // may be missing.
  const std::string header = "<x:row r=\"1\">" + inlineCell("A1", "name") +
                             inlineCell("B1", "email") + inlineCell("C1", "new_name") +
                             inlineCell("D1", "new_email") + "</x:row>";
  // result is the whole outcome, compared for equality: the fields of the row joined by "|" with
  // its line at the end, or the full error message with the file's path replaced by W.
  struct Case {
    std::string rows, shared, result;
  } cases[] = {
      // Shared strings, an empty row, the counts as numbers (not read).
      {header + "<x:row r=\"2\"><x:c r=\"A2\" t=\"s\"><x:v>0</x:v></x:c>" +
           inlineCell("B2", " ann@example.com ") + "<x:c r=\"C2\" t=\"s\"><x:v>1</x:v></x:c>" +
           inlineCell("D2", "ann@new.example") + "<x:c r=\"E2\"><x:v>7</x:v></x:c></x:row>" +
           "<x:row r=\"4\"/>",
       "<si><t>Ann</t></si><si><r><t>Ann </t></r><r><t>Lee</t></r></si>",
       "Ann|ann@example.com|Ann Lee|ann@new.example|2"},
      {header + "<x:row r=\"2\">" + inlineCell("A2", "Ann") + inlineCell("B2", "a@x.org") +
           inlineCell("C2", "Ann") + "<x:c r=\"D2\"><x:v>42</x:v></x:c></x:row>",
       "",
       "read workbook W: line 2: cell D2 (new_email) holds a number, 42, not text: format the "
       "column as text (@) and enter the value again"},
      {header + "<x:row r=\"2\">" + inlineCell("A2", "Ann") +
           "<x:c r=\"B2\"><x:f>1+1</x:f><x:v>2</x:v></x:c></x:row>",
       "",
       "read workbook W: line 2: cell B2 (email) holds a formula, =1+1, not text: format the "
       "column as text (@) and enter the value again"},
      {header + "<x:row r=\"2\"><x:c r=\"C2\" t=\"d\"><x:v>2024-01-02</x:v></x:c></x:row>", "",
       "read workbook W: line 2: cell C2 (new_name) holds a date, 2024-01-02, not text: format "
       "the column as text (@) and enter the value again"},
      {header + "<x:row r=\"2\"><x:c r=\"A2\" t=\"s\"><x:v>x</x:v></x:c></x:row>",
       "<si><t>Ann</t></si>", "read workbook W: line 2: cell A2 names shared string \"x\""},
      {"<x:row r=\"1\">" + inlineCell("A1", "name") + inlineCell("B1", "mail") + "</x:row>", "",
       "read workbook W: invalid header in sheet \"identities\": expected [name email new_name "
       "new_email authored committed tagged first_date last_date], got [name mail  ]"},
      {header + "<x:row r=\"2\"><x:c r=\"A2\" t=\"s\"><x:v>5</x:v></x:c></x:row>",
       "<si><t>Ann</t></si>",
       "read workbook W: line 2: cell A2 names shared string 5, and the workbook holds 1"},
      {header + "<x:row r=\"1\">" + inlineCell("A1", "again") + "</x:row>", "",
       "read workbook W: sheet \"identities\": row 1 out of order"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> parts = workbookParts(c.rows, c.shared);
    std::string& book = parts["xl/workbook.xml"];
    // Renames the second sheet in place; its relationship still leads to sheet2.xml, where the
    // case's rows are. The search includes the quotes, so it finds the name attribute, and 9 is
    // the length of the word with both of them.
    book.replace(book.find("\"commits\""), 9, "\"identities\"");
    const std::string file = zipOf("w.xlsx", parts);
    auto got = ReadIdentitiesFile(file);
    std::string result;
    if (!got) {
      result = got.error().Message();
      // The temporary path differs from run to run, so it is replaced before the comparison.
      result.replace(result.find(file), file.size(), "W");
    } else if (*got) {
      for (const table::IdentityRow& row : (*got)->Rows) {
        result += row.Name + "|" + row.Email + "|" + row.NewName + "|" + row.NewEmail + "|" +
                  std::to_string(row.Line);
      }
    }
    EXPECT_EQ(result, c.result) << c.rows;
  }
}

// Only "_x", four hex digits and "_" make an escape, in either letter case, so "a_x00_b" stays as
// it is. Undoing must be a single pass: "_x005F_x0041_" gives "_x0041_", and reading that result
// again would wrongly turn it into "A".
TEST(WorkbookEscapes, UnderscoreSequencesRoundTrip) {
  const struct {
    std::string text, escaped;
  } cases[] = {
      {"plain", "plain"},           {"_x0041_", "_x005F_x0041_"}, {"a_x00_b", "a_x00_b"},
      {"_x005f_", "_x005F_x005f_"}, {"\xef\xbf\xbf", "_xFFFF_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::escapeUnderscores(c.text), c.escaped) << c.text;
    EXPECT_EQ(detail::unescape(c.escaped), c.text) << c.escaped;
  }
  // Two escapes side by side each have their own underscores; neither shares one with its
  // neighbour.
  EXPECT_EQ(detail::unescape("_x000D__x0001_"), "\r\x01");
  EXPECT_EQ(detail::unescape("_xD800_"), "_xD800_");  // a lone surrogate stays as written
}

// A doubled quote inside a field becomes one, an empty field stays a field, and a line feed
// between quotes does not end the line. The last two lines are refused for different reasons: one
// has too few fields, the other has six but without quotes.
TEST(WorkbookLines, SplitsTheFieldsOfAWrittenLine) {
  std::array<std::string, 6> fields;
  ASSERT_TRUE(
      detail::splitLine("\"a\",\"b \"\"q\"\"\",\"\",\"d\",\"e\",\"multi\nline\"\n", fields));
  EXPECT_EQ(fields[1], "b \"q\"");
  EXPECT_EQ(fields[2], "");
  EXPECT_EQ(fields[5], "multi\nline");
  EXPECT_FALSE(detail::splitLine("\"a\",\"b\"\n", fields));
  EXPECT_FALSE(detail::splitLine("a,b,c,d,e,f\n", fields));
}

}  // namespace
}  // namespace chronoset::workbook
