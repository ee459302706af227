#include "internal/export/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "internal/csvio/csvio.h"
#include "internal/gitrepo/log.h"
#include "internal/gitrepo/object_format.h"
#include "internal/gitrepo/repo.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/platform/progress.h"
#include "internal/platform/sys.h"
#include "internal/platform/timestamp.h"
#include "internal/workbook/workbook.h"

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

int formulaCells(const csvio::Record& record) {
  return csvio::IdentityCellIsFormula(record.AuthorName) +
         csvio::IdentityCellIsFormula(record.AuthorEmail) +
         csvio::MessageCellIsFormula(record.Message);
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

// Cells that stand for what the file cannot write as git holds it, counted as the commits
// arrive: the walk's index of the oldest such commit gives its line.
struct StandIns {
  std::size_t dates = 0;       // date cells (gitrepo::WritableDateOf)
  std::size_t identities = 0;  // author lines git cannot read: empty name and email cells
  std::size_t oldestDate = 0;
  std::size_t oldestIdentity = 0;
};

void countStandIns(StandIns& standIns, std::size_t i, const gitrepo::CommitInfo& info,
                   const gitrepo::CommitDates& dates) {
  if (const int n = !dates.Author.Exact + !dates.Committer.Exact; n > 0) {
    standIns.dates += static_cast<std::size_t>(n);
    standIns.oldestDate = i;
  }
  // git prints nothing of an author line it cannot split (no "<email>").
  if (info.AuthorName.empty() && info.AuthorEmail.empty() && info.AuthorDate.empty()) {
    ++standIns.identities;
    standIns.oldestIdentity = i;
  }
}

void warnStandIns(const StandIns& standIns, std::size_t rows) {
  if (standIns.dates > 0) {
    platform::log::Warn(
        "dates that the file cannot write as git holds them were written as README's \"Dates "
        "the file cannot write\" says; apply reads them as unedited",
        {{"dates", standIns.dates}, {"first_line", rows - standIns.oldestDate + 1}});
  }
  if (standIns.identities > 0) {
    platform::log::Warn(
        "author lines that git cannot read were written with empty name and email cells; apply "
        "reads them as unedited",
        {{"commits", standIns.identities}, {"first_line", rows - standIns.oldestIdentity + 1}});
  }
}

}  // namespace

platform::Status Run(std::stop_token stop, const std::string& repoPath,
                     const std::string& outputPath, const Options& options) {
  TRY_ASSIGN(const gitrepo::Repo repo, gitrepo::Open(repoPath));
  // git walks the history newest first without holding it; the rows are kept in their file
  // form, which is the smallest there is, and turned round at the end.
  csvio::Lines lines;
  FormulaCells formulas;
  StandIns standIns;
  std::size_t oldestFormula = 0;  // the walk's index of the oldest commit with a formula cell
  // The error of the oldest commit that has one, as a walk from the oldest would have stopped.
  std::optional<platform::Error> fault;
  // One walk gives the order and every commit; its length is not known ahead, so the progress
  // line counts without a total.
  platform::Progress progress("Reading commits", 0);
  const auto read = [&](std::size_t i, gitrepo::CommitInfo& info) -> platform::Status {
    progress.Update(i + 1);
    auto dates = gitrepo::ParseCommitDates(info);
    if (!dates) {
      fault = dates.error();
      return {};
    }
    if (fault)
      return {};
    countStandIns(standIns, i, info, *dates);
    std::string message = gitrepo::NormalizeCommitMessage(info.Message);
    if (options.subject)
      message.resize(std::min(message.find('\n'), message.size()));
    const csvio::Record record{std::move(info.Hash),        std::move(info.AuthorName),
                               std::move(info.AuthorEmail), dates->Author.Date,
                               dates->Committer.Date,       std::move(message)};
    if (const int cells = formulaCells(record); cells > 0) {
      formulas.count += static_cast<std::size_t>(cells);
      oldestFormula = i;
    }
    lines.Add(record);
    return {};
  };
  const gitrepo::Scope scope = options.all        ? gitrepo::Scope::All
                               : options.branches ? gitrepo::Scope::Branches
                                                  : gitrepo::Scope::Head;
  TRY(gitrepo::ReadHistory(repo, stop, read, scope));
  progress.Done();
  if (fault)
    return Fail(*fault);
  if (lines.Size() == 0)
    return Fail(platform::Error("no commits to export"));
  lines.Reverse();
  formulas.firstLine = lines.Size() - oldestFormula + 1;  // the header is line 1

  // Only now, with the whole history read, is the destination touched.
  if (workbook::IsWorkbookName(outputPath)) {
    TRY_ASSIGN(const workbook::Written written, workbook::WriteFile(outputPath, lines));
    platform::log::Info("exported commits", {{"count", lines.Size()}, {"output", outputPath}});
    if (written.CutMessages > 0) {
      platform::log::Warn(platform::Sprintf("messages longer than a workbook cell holds were cut "
                                            "to its %d characters; apply never reads them",
                                            workbook::kMaxCellChars),
                          {{"messages", written.CutMessages}});
    }
    warnStandIns(standIns, lines.Size());
    return {};
  }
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
  TRY(csvio::WriteFd(fd, name, lines));
  platform::log::Info("exported commits",
                      {{"count", lines.Size()},
                       {"output", outputPath.empty() ? std::string_view("stdout") : outputPath}});
  warnSpreadsheet(formulas, lines.Size());
  warnStandIns(standIns, lines.Size());
  return {};
}

}  // namespace chronoset::export_
