#include "internal/export/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <iterator>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "internal/csvio/csvio.h"
#include "internal/gitrepo/log.h"
#include "internal/gitrepo/object_format.h"
#include "internal/gitrepo/objects.h"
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

// Where a CSV file goes: the file outputPath names, made or truncated now, or standard output.
struct Output {
  platform::UniqueFd file;
  int fd = STDOUT_FILENO;
  std::string name = "/dev/stdout";
};

platform::Result<Output> openOutput(const std::string& outputPath) {
  Output out;
  if (outputPath.empty())
    return out;
  out.file.Reset(::open(outputPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.file.Valid()) {
    return Fail(Errorf("create output file %s: %w", outputPath,
                       platform::PathError("open", outputPath, errno)));
  }
  out.fd = out.file.Get();
  out.name = outputPath;
  return out;
}

// The identities of a walk's commits as they arrive: each one's counts and dates, looked up by
// a key of its own bytes (the name's length keeps apart pairs that only the split tells apart).
class IdentityCounts {
 public:
  void Add(const gitrepo::CommitInfo& info, const gitrepo::CommitDates& dates) {
    csvio::IdentityRecord& author = of(info.AuthorName, info.AuthorEmail);
    ++author.Authored;
    date(author, dates.Author.Date);
    date(author, dates.Committer.Date);
    csvio::IdentityRecord& committer = of(info.CommitterName, info.CommitterEmail);
    ++committer.Committed;
    date(committer, dates.Author.Date);
    date(committer, dates.Committer.Date);
  }
  void AddTagger(const gitrepo::Identity& tagger) { ++of(tagger.Name, tagger.Email).Tagged; }

  // Most lines first, then by name and email bytes.
  std::vector<csvio::IdentityRecord> Sorted() && {
    const auto total = [](const csvio::IdentityRecord& r) {
      return r.Authored + r.Committed + r.Tagged;
    };
    std::vector<csvio::IdentityRecord> sorted(std::make_move_iterator(records_.begin()),
                                              std::make_move_iterator(records_.end()));
    std::sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
      if (total(a) != total(b))
        return total(a) > total(b);
      return std::tie(a.Name, a.Email) < std::tie(b.Name, b.Email);
    });
    return sorted;
  }

 private:
  // An identity's record, looked up by its two views: no key is built for the commits of an
  // identity already seen, nearly all of them.
  csvio::IdentityRecord& of(const std::string& name, const std::string& email) {
    const auto found = index_.find(Key{name, email});
    if (found != index_.end())
      return records_[found->second];
    csvio::IdentityRecord& record = records_.emplace_back();
    record.Name = name;
    record.Email = email;
    // The key views the record's own strings, which stay where they are: records_ is a deque.
    index_.emplace(Key{record.Name, record.Email}, records_.size() - 1);
    return record;
  }
  static void date(csvio::IdentityRecord& record, const platform::Timestamp& t) {
    if (!record.Dated || t.Before(record.First))
      record.First = t;
    if (!record.Dated || record.Last.Before(t))
      record.Last = t;
    record.Dated = true;
  }

  struct Key {
    std::string_view name, email;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      const std::size_t h = std::hash<std::string_view>()(key.name);
      return h ^
             (std::hash<std::string_view>()(key.email) + 0x9e3779b97f4a7c15 + (h << 6) + (h >> 2));
    }
  };
  std::unordered_map<Key, std::size_t, KeyHash> index_;
  std::deque<csvio::IdentityRecord> records_;
};

// The tagger of every tag object on the scope's commits (with -all, on anything a tag names),
// a tag of a tag's too: the tags from one for-each-ref, their objects read a level at a time
// through one cat-file.
platform::Status countTaggers(std::stop_token stop, const gitrepo::Repo& repo, gitrepo::Scope scope,
                              IdentityCounts& counts) {
  std::vector<std::string> args{"for-each-ref", "--format=%(objecttype) %(objectname)"};
  if (scope == gitrepo::Scope::Head) {
    args.push_back("--merged=HEAD");
  } else if (scope == gitrepo::Scope::Branches) {
    TRY_ASSIGN(const std::vector<gitrepo::RefInfo> branches, repo.ListRefs(stop, {"refs/heads"}));
    if (branches.empty())
      return {};
    for (const gitrepo::RefInfo& branch : branches)
      args.push_back("--merged=" + branch.Object);
  }
  args.push_back("refs/tags");
  TRY_ASSIGN(const std::string listed, repo.run(stop, args));
  std::vector<std::string> tags;
  for (std::string_view rest = listed; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.starts_with("tag "))
      tags.emplace_back(line.substr(4));
  }
  if (tags.empty())
    return {};
  gitrepo::ObjectReader objects(repo, stop);
  TRY_ASSIGN(const auto read, gitrepo::ReadTagChains(objects, std::move(tags)));
  for (const auto& [name, object] : read) {
    if (const std::optional<gitrepo::Identity> tagger = gitrepo::TaggerOf(object.Bytes))
      counts.AddTagger(*tagger);
  }
  return objects.Close();
}

// export -identities: one row per identity of the scope's commits and of the tags on them.
platform::Status exportIdentities(std::stop_token stop, const gitrepo::Repo& repo,
                                  const std::string& outputPath, gitrepo::Scope scope) {
  IdentityCounts counts;
  std::size_t commits = 0;
  std::optional<platform::Error> fault;
  platform::Progress progress("Reading commits", 0);
  const auto read = [&](std::size_t i, gitrepo::CommitInfo& info) -> platform::Status {
    progress.Update(i + 1);
    ++commits;
    auto dates = gitrepo::ParseCommitDates(info);
    if (!dates) {
      fault = dates.error();
      return {};
    }
    counts.Add(info, *dates);
    return {};
  };
  TRY(gitrepo::ReadHistory(repo, stop, read, scope));
  progress.Done();
  if (fault)
    return Fail(*fault);
  if (commits == 0)
    return Fail(platform::Error("no commits to export"));
  TRY(countTaggers(stop, repo, scope, counts));
  const std::vector<csvio::IdentityRecord> identities = std::move(counts).Sorted();
  FormulaCells formulas;
  for (std::size_t i = 0; i < identities.size(); ++i) {
    // The new name and email start as copies of the old: twice the cells.
    const int cells = 2 * (csvio::IdentityCellIsFormula(identities[i].Name) +
                           csvio::IdentityCellIsFormula(identities[i].Email));
    if (cells > 0 && formulas.count == 0)
      formulas.firstLine = i + 2;
    formulas.count += static_cast<std::size_t>(cells);
  }

  if (workbook::IsWorkbookName(outputPath)) {
    TRY(workbook::WriteFile(outputPath, csvio::Lines(), identities));
    platform::log::Info(
        "exported identities",
        {{"count", identities.size()}, {"commits", commits}, {"output", outputPath}});
    return {};
  }
  TRY_ASSIGN(Output out, openOutput(outputPath));
  TRY(csvio::WriteIdentitiesFd(out.fd, out.name, identities));
  platform::log::Info("exported identities",
                      {{"count", identities.size()},
                       {"commits", commits},
                       {"output", outputPath.empty() ? std::string_view("stdout") : outputPath}});
  warnSpreadsheet(formulas, 0);
  return {};
}

}  // namespace

platform::Status Run(std::stop_token stop, const std::string& repoPath,
                     const std::string& outputPath, const Options& options) {
  TRY_ASSIGN(const gitrepo::Repo repo, gitrepo::Open(repoPath));
  const gitrepo::Scope scope = options.all        ? gitrepo::Scope::All
                               : options.branches ? gitrepo::Scope::Branches
                                                  : gitrepo::Scope::Head;
  if (options.identities)
    return exportIdentities(stop, repo, outputPath, scope);
  // git walks the history newest first without holding it; the rows are kept in their file
  // form, which is the smallest there is, and turned round at the end.
  csvio::Lines lines;
  FormulaCells formulas;
  StandIns standIns;
  // A workbook holds the identities file too, as a second sheet.
  const bool toWorkbook = workbook::IsWorkbookName(outputPath);
  IdentityCounts identities;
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
    if (toWorkbook)
      identities.Add(info, *dates);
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
  TRY(gitrepo::ReadHistory(repo, stop, read, scope));
  progress.Done();
  if (fault)
    return Fail(*fault);
  if (lines.Size() == 0)
    return Fail(platform::Error("no commits to export"));
  lines.Reverse();
  formulas.firstLine = lines.Size() - oldestFormula + 1;  // the header is line 1

  // Only now, with the whole history read, is the destination touched.
  if (toWorkbook) {
    TRY(countTaggers(stop, repo, scope, identities));
    TRY_ASSIGN(const workbook::Written written,
               workbook::WriteFile(outputPath, lines, std::move(identities).Sorted()));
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
  TRY_ASSIGN(Output out, openOutput(outputPath));
  TRY(csvio::WriteFd(out.fd, out.name, lines));
  platform::log::Info("exported commits",
                      {{"count", lines.Size()},
                       {"output", outputPath.empty() ? std::string_view("stdout") : outputPath}});
  warnSpreadsheet(formulas, lines.Size());
  warnStandIns(standIns, lines.Size());
  return {};
}

}  // namespace chronoset::export_
