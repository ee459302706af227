#include "internal/export/export.h"

#include <fcntl.h>
#include <unistd.h>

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

platform::Status Run(std::stop_token stop, const std::string& repoPath,
                     const std::string& outputPath, bool branches) {
  TRY_ASSIGN(const gitrepo::Repo repo, gitrepo::Open(repoPath));
  std::vector<csvio::Record> records;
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
    records.push_back({std::move(info.Hash), std::move(info.AuthorName),
                       std::move(info.AuthorEmail), *authorDate, *committerDate,
                       gitrepo::NormalizeCommitMessage(info.Message)});
    progress.Update(records.size());
    return {};
  };
  TRY(repo.ReadHistory(stop, read, branches));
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
  return {};
}

}  // namespace chronoset::export_
