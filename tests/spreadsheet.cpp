/*
 * Turns calls from tests into command lines for two Python scripts and hands back what those
 * print. Workbook fixtures go from cells to a JSON table, which the script reads from a temporary
 * file beside the workbook; edits and conversions go as plain arguments to the script that drives
 * LibreOffice. Both paths run under `timeout` and record a non-zero exit as a test failure without
 * stopping the caller, so results after a failure may be empty or name files that don't exist.
 * Tests ask the two availability functions first and skip on a non-empty answer.
 */
#include "tests/spreadsheet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace chronoset::e2e {
namespace {

const std::string kLoEdit = CHRONOSET_SOURCE_DIR "/tests/tools/lo_edit.py";
const std::string kMakeXlsx = CHRONOSET_SOURCE_DIR "/tests/tools/make_xlsx.py";
// lo_edit.py ends soffice itself within 120 s; this only ends a script that hangs.
const std::string kScriptTimeout = "300";

// The words given to the script after --to and --save. The return after the switch is reached just
// for a value outside the enum.
std::string formatName(SheetFormat format) {
  switch (format) {
    case SheetFormat::Xlsx:
      return "xlsx";
    case SheetFormat::Csv:
      return "csv";
    case SheetFormat::CsvUtf8:
      return "csv-utf8";
  }
  return "";
}

// Whether the test environment's python3 imports the module.
bool pythonHas(const std::string& module) {
  TempDir dir;
  return RunProgram("python3", {"-c", "import " + module}, dir.Path(), TestEnv(dir.Path()))
             .Status == 0;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      // The cast matters where char is signed: the first byte of "é", 0xC3, would be -61 there,
      // pass as below 0x20 and be escaped.
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // Six characters and the terminating NUL need 7 bytes.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The kinds are those set by the XlsxCell factories; at() throws if a cell lacks the value its
// kind needs.
std::string jsonCell(const XlsxCell& cell) {
  if (cell.Kind == "none")
    return "null";
  if (cell.Kind == "text")
    return jsonString(cell.Values.at(0));
  if (cell.Kind == "str")
    return "{\"str\": " + jsonString(cell.Values.at(1)) + ", \"f\": " + jsonString(cell.Values[0]) +
           "}";
  if (cell.Kind == "rich") {
    std::string runs;
    // A quoted run has at least its two quotes, so runs is empty just before the first one, even
    // when that run's text is "".
    for (const std::string& run : cell.Values)
      runs += (runs.empty() ? "" : ", ") + jsonString(run);
    return "{\"rich\": [" + runs + "]}";
  }
  // The remaining kinds serve as their own key: Number("42") gives {"n": "42"}. The value stays a
  // JSON string, so a long number keeps its digits.
  return "{" + jsonString(cell.Kind) + ": " + jsonString(cell.Values.at(0)) + "}";
}

std::string jsonTable(const std::vector<XlsxSheet>& sheets) {
  std::string out = "{\"sheets\": [";
  for (std::size_t s = 0; s < sheets.size(); ++s) {
    // std::string is needed here, as two string literals cannot be joined with +.
    out += (s ? ",\n" : "") + std::string("{\"name\": ") + jsonString(sheets[s].Name) +
           ", \"rows\": [";
    for (std::size_t r = 0; r < sheets[s].Rows.size(); ++r) {
      out += r ? ",\n[" : "\n[";
      for (std::size_t c = 0; c < sheets[s].Rows[r].size(); ++c)
        out += (c ? ", " : "") + jsonCell(sheets[s].Rows[r][c]);
      out += "]";
    }
    out += "]}";
  }
  return out + "]}\n";
}

// Runs make_xlsx.py in the directory of path, the table beside it.
RunResult makeXlsx(const std::vector<std::string>& args, const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  std::vector<std::string> command{kScriptTimeout, "python3", kMakeXlsx};
  command.insert(command.end(), args.begin(), args.end());
  RunResult r = RunProgram("timeout", command, dir, TestEnv(dir));
  // EXPECT, since ASSERT cannot be used in a function that returns a value. A script that hangs
  // shows up here too: timeout then exits with 124.
  EXPECT_EQ(r.Status, 0) << "make_xlsx.py " << args.at(0) << " " << path << ":\n" << r.Stderr;
  return r;
}

void writeXlsx(const std::string& writer, const std::string& path,
               const std::vector<XlsxSheet>& sheets) {
  // Named after the workbook, so fixtures in one directory don't share a table; a file already at
  // this path is overwritten and then removed.
  const std::string table = path + ".json";
  WriteWholeFile(table, jsonTable(sheets));
  makeXlsx({writer, table, path}, path);
  std::filesystem::remove(table);
}

}  // namespace

std::string LibreOfficeMissing() {
  // Worked out on the first call and kept for the process, so later tests start no further
  // programs.
  static const std::string why = [] {
    TempDir dir;
    // command is a shell builtin, hence sh.
    if (RunProgram("sh", {"-c", "command -v soffice"}, dir.Path(), TestEnv(dir.Path())).Status != 0)
      return std::string("LibreOffice (soffice) is not installed (scripts/install-deps does it)");
    if (!pythonHas("uno"))
      return std::string("python3-uno is not installed (scripts/install-deps does it)");
    return std::string();
  }();
  return why;
}

std::string OpenpyxlMissing() {
  static const std::string why =
      pythonHas("openpyxl")
          ? std::string()
          : std::string("python3-openpyxl is not installed (scripts/install-deps does it)");
  return why;
}

LoStep LoStep::Replace(const std::string& column, const std::string& from, const std::string& to) {
  return {{"--replace", column, from, to}};
}

LoStep LoStep::Type(const std::string& cell, const std::string& text) {
  return {{"--type", cell, text}};
}

LoStep LoStep::Sheet(const std::string& name) {
  return {{"--sheet", name}};
}

LibreOffice::LibreOffice(std::string profile, std::vector<std::string> env)
    : profile_(std::move(profile)), env_(std::move(env)) {}

// Objects made from the same repository share one profile directory.
LibreOffice::LibreOffice(const GitRepo& repo) : LibreOffice(repo.Tmp("libreoffice"), repo.Env()) {}

RunResult LibreOffice::run(const std::vector<std::string>& args) const {
  std::vector<std::string> command{kScriptTimeout, "python3", kLoEdit};
  command.insert(command.end(), args.begin(), args.end());
  // Relative file names are resolved against the profile's parent directory.
  const std::string dir = std::filesystem::path(profile_).parent_path().string();
  RunResult r = RunProgram("timeout", command, dir, env_);
  EXPECT_EQ(r.Status, 0) << "lo_edit.py " << args.at(0) << ":\n" << r.Stderr;
  return r;
}

std::vector<std::string> LibreOffice::Convert(const std::vector<std::string>& files, SheetFormat to,
                                              const std::string& outDir,
                                              const std::string& infilter) const {
  std::vector<std::string> args{"convert",      "--profile", profile_, "--to",
                                formatName(to), "--outdir",  outDir};
  if (!infilter.empty())
    args.push_back("--infilter=" + infilter);
  args.insert(args.end(), files.begin(), files.end());
  run(args);
  // Derived from the inputs, in their order, not reported by the script. The directory is dropped,
  // so a/x.csv and b/x.csv both give outDir/x.csv.
  std::vector<std::string> written;
  for (const std::string& file : files) {
    written.push_back(outDir + "/" + std::filesystem::path(file).stem().string() +
                      (to == SheetFormat::Xlsx ? ".xlsx" : ".csv"));
  }
  return written;
}

std::string LibreOffice::Edit(const std::string& file, const std::vector<LoStep>& steps,
                              const std::vector<std::pair<SheetFormat, std::string>>& saves,
                              const std::string& infilter) const {
  std::vector<std::string> args{"edit", "--profile", profile_, "--dump"};
  if (!infilter.empty())
    args.push_back("--infilter=" + infilter);
  // Order counts: a --sheet step applies to those that follow it.
  for (const LoStep& step : steps)
    args.insert(args.end(), step.Args.begin(), step.Args.end());
  for (const auto& [format, path] : saves) {
    args.insert(args.end(), {"--save", formatName(format), path});
  }
  args.push_back(file);
  return run(args).Stdout;
}

// The constructor sets kind "text", which is then replaced; the empty value left behind is not
// read by jsonCell.
XlsxCell XlsxCell::None() {
  XlsxCell cell("");
  cell.Kind = "none";
  return cell;
}

XlsxCell XlsxCell::Inline(const std::string& text) {
  XlsxCell cell(text);
  cell.Kind = "inline";
  return cell;
}

// jsonCell relies on this order: the formula at index 0, its cached text at index 1.
XlsxCell XlsxCell::FormulaText(const std::string& formula, const std::string& text) {
  XlsxCell cell(formula);
  cell.Kind = "str";
  cell.Values.push_back(text);
  return cell;
}

XlsxCell XlsxCell::Rich(const std::vector<std::string>& runs) {
  XlsxCell cell("");
  cell.Kind = "rich";
  // Replaces the placeholder value, so no empty run precedes the given ones.
  cell.Values = runs;
  return cell;
}

XlsxCell XlsxCell::Number(const std::string& value) {
  XlsxCell cell(value);
  cell.Kind = "n";
  return cell;
}

XlsxCell XlsxCell::Date(const std::string& serial) {
  XlsxCell cell(serial);
  cell.Kind = "date";
  return cell;
}

XlsxCell XlsxCell::Bool(bool value) {
  XlsxCell cell(value ? "1" : "0");
  cell.Kind = "bool";
  return cell;
}

void WriteXlsxAsExcel(const std::string& path, const XlsxRows& rows) {
  writeXlsx("excel", path, {{"commits", rows}});
}

void WriteXlsxAsExcel(const std::string& path, const std::vector<XlsxSheet>& sheets) {
  writeXlsx("excel", path, sheets);
}

void WriteXlsxWithOpenpyxl(const std::string& path, const XlsxRows& rows) {
  writeXlsx("openpyxl", path, {{"commits", rows}});
}

std::string DumpXlsx(const std::string& path) {
  return makeXlsx({"dump", path}, path).Stdout;
}

}  // namespace chronoset::e2e
