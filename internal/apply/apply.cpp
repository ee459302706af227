#include "internal/apply/apply.h"

#include <cstdlib>
#include <unordered_map>

#include "internal/gitrepo/repo.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/platform/unicode.h"

namespace chronoset::apply {

using platform::Errorf;
using platform::Fail;
using platform::Result;
using platform::Timestamp;

namespace {

struct CommitDates {
  Timestamp author;
  Timestamp committer;
};

Result<CommitDates> parseDates(const gitrepo::CommitInfo& info) {
  auto author = platform::ParseRFC3339(info.AuthorDate);
  auto committer = platform::ParseRFC3339(info.CommitterDate);
  if (!author) {
    return Fail(Errorf("commit %s: invalid author_date %q: %w", info.Hash, info.AuthorDate,
                       author.error()));
  }
  if (!committer) {
    return Fail(Errorf("commit %s: invalid committer_date %q: %w", info.Hash, info.CommitterDate,
                       committer.error()));
  }
  return CommitDates{*author, *committer};
}

// A cell is unedited when it holds exactly what export wrote for the commit and the reader
// gives back (invalid UTF-8 repaired, white space trimmed). The commit's own bytes are then
// kept, so a Latin-1 name or one with a trailing space survives a rewrite of other rows.
bool unedited(const std::string& cell, const std::string& original) {
  return cell == platform::TrimSpace(platform::ToValidUtf8(original));
}

const std::string& pick(const std::string& cell, const std::string& original) {
  return unedited(cell, original) ? original : cell;
}

bool changed(const csvio::Record& row, const gitrepo::CommitInfo& info, const CommitDates& dates) {
  return !row.AuthorDate.SameInstant(dates.author) ||
         !row.CommitterDate.SameInstant(dates.committer) ||
         !unedited(row.AuthorName, info.AuthorName) || !unedited(row.AuthorEmail, info.AuthorEmail);
}

// git reads a bare "<seconds> <offset>" as a timestamp only from 100000000 on; the "@" form is
// read as seconds since the epoch for every value.
std::string gitDateArgument(const Timestamp& t) {
  return "@" + FormatGitDate(t);
}

}  // namespace

platform::Status ValidateRecords(const std::vector<csvio::Record>& records,
                                 const std::vector<std::string>& hashes) {
  if (records.size() != hashes.size()) {
    return Fail(Errorf("commit count mismatch: CSV has %d, repository has %d", records.size(),
                       hashes.size()));
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].Hash != hashes[i]) {
      return Fail(
          Errorf("line %d: hash mismatch: expected %s, got %s", i + 2, hashes[i], records[i].Hash));
    }
  }
  return {};
}

std::string FormatGitDate(const Timestamp& t) {
  const char* sign = t.Offset < 0 ? "-" : "+";
  const std::int32_t offset = std::abs(t.Offset);
  return platform::Sprintf("%d %s%02d%02d", t.Seconds, sign, offset / 3600, offset % 3600 / 60);
}

platform::Status Run(std::stop_token stop, const std::string& repoPath, const std::string& filePath,
                     bool allowDirty, [[maybe_unused]] bool dryRun) {
  if (platform::TrimSpace(filePath).empty())
    return Fail(platform::Error("apply requires -file"));
  TRY_ASSIGN(const gitrepo::Repo repo, gitrepo::Open(repoPath));
  TRY_ASSIGN(const std::string branch, repo.CurrentBranch(stop));
  if (!allowDirty) {
    TRY_ASSIGN(const std::vector<std::string> dirty, repo.DirtyPaths(stop));
    if (!dirty.empty()) {
      std::string joined;
      for (const std::string& path : dirty) {
        if (!joined.empty())
          joined += ", ";
        joined += path;
      }
      return Fail(Errorf(
          "working tree has staged or unstaged changes to tracked files (%s); commit, stash, or "
          "re-run with -allow-dirty",
          joined));
    }
  }
  TRY_ASSIGN(const std::vector<csvio::Record> rows, csvio::ReadFile(filePath));
  TRY_ASSIGN(const std::vector<std::string> hashes, repo.RevListReverse(stop));
  if (hashes.empty())
    return Fail(platform::Error("no commits to apply"));
  TRY(ValidateRecords(rows, hashes));

  std::size_t changes = 0;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    TRY_ASSIGN(const gitrepo::CommitInfo info, repo.ShowCommit(stop, hashes[i]));
    TRY_ASSIGN(const CommitDates dates, parseDates(info));
    if (changed(rows[i], info, dates))
      ++changes;
  }
  if (changes == 0) {
    platform::log::Info("nothing to do");
    return {};
  }

  TRY_ASSIGN(const std::string oldTip, repo.HeadHash(stop));
  std::unordered_map<std::string, std::string> rewritten;
  rewritten.reserve(hashes.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    const std::string& hash = hashes[i];
    const csvio::Record& row = rows[i];
    TRY_ASSIGN(const gitrepo::CommitInfo info, repo.ShowCommit(stop, hash));

    std::vector<std::string> parents;
    parents.reserve(info.Parents.size());
    for (const std::string& parent : info.Parents) {
      const auto found = rewritten.find(parent);
      if (found == rewritten.end()) {
        return Fail(Errorf("commit %s: parent %s not rewritten", hash, parent));
      }
      parents.push_back(found->second);
    }

    const gitrepo::CommitMeta meta{
        .Message = gitrepo::NormalizeCommitMessage(info.Message) + "\n",
        .AuthorName = pick(row.AuthorName, info.AuthorName),
        .AuthorEmail = pick(row.AuthorEmail, info.AuthorEmail),
        .AuthorDate = gitDateArgument(row.AuthorDate),
        .CommitterName = info.CommitterName,
        .CommitterEmail = info.CommitterEmail,
        .CommitterDate = gitDateArgument(row.CommitterDate),
    };
    auto created = repo.CommitTree(stop, info.Tree, parents, meta);
    if (!created)
      return Fail(Errorf("rewrite commit %s: %w", hash, created.error()));
    rewritten.emplace(hash, std::move(*created));
  }

  const auto found = rewritten.find(oldTip);
  const std::string newTip = found == rewritten.end() ? std::string() : found->second;
  const std::string ref = "refs/heads/" + branch;
  // Naming the old tip makes git refuse the update if another process moved the branch since
  // it was read, instead of silently dropping that process's commits.
  if (auto updated = repo.run(stop, {"update-ref", ref, newTip, oldTip}); !updated) {
    return Fail(Errorf("update ref %s: %w", ref, updated.error()));
  }

  platform::log::Info("rewrote commit history", {{"branch", branch},
                                                 {"commits", hashes.size()},
                                                 {"changed", changes},
                                                 {"old_tip", oldTip},
                                                 {"new_tip", newTip}});
  platform::log::Warn(
      "history was rewritten; use git push --force-with-lease if the branch was already pushed");
  return {};
}

}  // namespace chronoset::apply
