#include "internal/export/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/csvio/csvio.h"
#include "internal/gitrepo/repo.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/platform/progress.h"
#include "internal/platform/sys.h"
#include "internal/platform/timestamp.h"

namespace chronoset::export_ {

using platform::Errorf;
using platform::Fail;

namespace {

// Most spreadsheets open at most 1,048,576 rows, the header's included.
constexpr std::size_t kSpreadsheetRows = 1048575;

// Cells that a spreadsheet would run as formulas: how many, and the line of the first (the
// header being line 1). Counted as the commits arrive, a test of a byte or two per cell.
struct FormulaCells {
  std::size_t count = 0;
  std::size_t firstLine = 0;
};

void countFormulas(const csvio::Record& record, std::size_t line, FormulaCells& cells) {
  const int n = csvio::IdentityCellIsFormula(record.AuthorName) +
                csvio::IdentityCellIsFormula(record.AuthorEmail) +
                csvio::MessageCellIsFormula(record.Message);
  if (n > 0 && cells.count == 0)
    cells.firstLine = line;
  cells.count += static_cast<std::size_t>(n);
}

// The file is written byte for byte whatever it holds (apply compares against it), so what a
// spreadsheet would make of it can only be said.
void warnSpreadsheet(const FormulaCells& cells, std::size_t rows) {
  if (cells.count > 0) {
    platform::log::Warn(
        "a spreadsheet would run cells of this file as formulas; import it as README's "
        "\"Opening the file in a spreadsheet\" says",
        {{"cells", cells.count}, {"first_line", cells.firstLine}});
  }
  if (rows > kSpreadsheetRows) {
    platform::log::Warn(platform::Sprintf("more rows than most spreadsheets open; they show the "
                                          "first %d below the header and no more",
                                          kSpreadsheetRows),
                        {{"rows", rows}});
  }
}

}  // namespace

platform::Status Run(std::stop_token stop, const std::string& repoPath,
                     const std::string& outputPath, const Options& options) {
  TRY_ASSIGN(const gitrepo::Repo repo, gitrepo::Open(repoPath));
  std::vector<csvio::Record> records;
  FormulaCells formulas;
  // One walk gives the order and every commit; its length is not known ahead, so the progress
  // line counts without a total.
  platform::Progress progress("Reading commits", 0);
  const auto read = [&](std::size_t, gitrepo::CommitInfo& info) -> platform::Status {
    auto authorDate = platform::ParseRFC3339(info.AuthorDate);
    if (!authorDate) {
      return Fail(Errorf("commit %s: invalid author_date %q: %w", info.Hash, info.AuthorDate,
                         authorDate.error()));
    }
    auto committerDate = platform::ParseRFC3339(info.CommitterDate);
    if (!committerDate) {
      return Fail(Errorf("commit %s: invalid committer_date %q: %w", info.Hash, info.CommitterDate,
                         committerDate.error()));
    }
    std::string message = gitrepo::NormalizeCommitMessage(info.Message);
    if (options.subject)
      message.resize(std::min(message.find('\n'), message.size()));
    records.push_back({std::move(info.Hash), std::move(info.AuthorName),
                       std::move(info.AuthorEmail), *authorDate, *committerDate,
                       std::move(message)});
    countFormulas(records.back(), records.size() + 1, formulas);
    progress.Update(records.size());
    return {};
  };
  TRY(repo.ReadHistory(stop, read, options.branches));
  progress.Done();
  if (records.empty())
    return Fail(platform::Error("no commits to export"));

  // Only now, with the whole history read, is the destination touched.
  platform::UniqueFd file;
  int fd = STDOUT_FILENO;
  std::string name = "/dev/stdout";
  if (!outputPath.empty()) {
    file.Reset(::open(outputPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.Valid()) {
      return Fail(Errorf("create output file %s: %w", outputPath,
                         platform::PathError("open", outputPath, errno)));
    }
    fd = file.Get();
    name = outputPath;
  }
  TRY(csvio::WriteFd(fd, name, records));
  platform::log::Info("exported commits",
                      {{"count", records.size()},
                       {"output", outputPath.empty() ? std::string_view("stdout") : outputPath}});
  warnSpreadsheet(formulas, records.size());
  return {};
}

}  // namespace chronoset::export_
