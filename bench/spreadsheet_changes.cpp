// Whether ordinary edits trip apply's check for a spreadsheet's damage: for every distinct
// author name and email of an export, replacing it with each other distinct value of its column
// must not read as damage. Prints the counts and every pair that trips.
//
//   spreadsheet_changes commits.csv
//   spreadsheet_changes --pairs FILE   (lines "old<TAB>new"): how many read as damage
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apply/spreadsheet_changes.h"
#include "internal/csvio/csvio.h"

namespace {

using chronoset::apply::SpreadsheetChange;

int checkColumn(const char* column, const std::set<std::string>& values) {
  const std::vector<std::string> list(values.begin(), values.end());
  std::size_t pairs = 0, tripped = 0;
  for (const std::string& old : list) {
    for (const std::string& edit : list) {
      if (&old == &edit)
        continue;
      ++pairs;
      if (const std::string_view cause = SpreadsheetChange(old, edit); !cause.empty()) {
        ++tripped;
        std::printf("  trips: %s \"%s\" -> \"%s\": %.*s\n", column, old.c_str(), edit.c_str(),
                    static_cast<int>(cause.size()), cause.data());
      }
    }
  }
  std::printf("%s: %zu distinct, %zu replacements, %zu trip\n", column, list.size(), pairs,
              tripped);
  return tripped == 0 ? 0 : 1;
}

int checkPairs(const char* path) {
  std::ifstream in(path);
  std::size_t pairs = 0, caught = 0;
  for (std::string line; std::getline(in, line);) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos)
      continue;
    ++pairs;
    const std::string old = line.substr(0, tab), cell = line.substr(tab + 1);
    if (!SpreadsheetChange(old, cell).empty())
      ++caught;
    else
      std::printf("  missed: \"%s\" -> \"%s\"\n", old.c_str(), cell.c_str());
  }
  std::printf("damaged values: %zu, read as damage: %zu\n", pairs, caught);
  return caught == pairs ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--pairs")
    return checkPairs(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: spreadsheet_changes commits.csv | --pairs FILE\n");
    return 2;
  }
  const auto table = chronoset::csvio::ReadFile(argv[1]);
  if (!table) {
    std::fprintf(stderr, "%s\n", table.error().Message().c_str());
    return 2;
  }
  // What the plan compares an edit with: each cell as export wrote it and the reader gives it.
  std::set<std::string> names, emails;
  for (const chronoset::csvio::Record& record : table->Records) {
    names.insert(record.AuthorName);
    emails.insert(record.AuthorEmail);
  }
  std::printf("%zu rows\n", table->Records.size());
  const int status = checkColumn("author_name", names);
  return checkColumn("author_email", emails) | status;
}
