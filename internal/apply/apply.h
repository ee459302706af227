// The apply command: checks an edited commit CSV file against the current branch and, when any
// author identity or date changed, recreates the whole history with them and moves the branch.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "internal/csvio/csvio.h"
#include "internal/platform/error.h"
#include "internal/platform/timestamp.h"

namespace chronoset::apply {

struct Options {
  bool allowDirty = false;
  // Every check and the change detection run, each changed row is reported, nothing is written.
  bool dryRun = false;
  // An author identity that a row replaces is replaced in the committer lines too.
  bool committer = false;
  // Tags at replaced commits move to the replacements, with the branch.
  bool tags = false;
  // The file lists the commits of every local branch, and every local branch moves.
  bool branches = false;
  // Every commit and tag object written is signed as git commit -S and git tag -s sign.
  bool sign = false;
};

platform::Status Run(std::stop_token stop, const std::string& repoPath, const std::string& filePath,
                     const Options& options);

// Puts every reference that the last apply moved back where it was, in one transaction that
// requires each to be where that apply left it.
platform::Status Undo(std::stop_token stop, const std::string& repoPath, bool dryRun);

// The file must hold one row per listed commit, in the same order, with the same hashes.
platform::Status ValidateRecords(const std::vector<csvio::Record>& records,
                                 const std::vector<std::string>& hashes);

// git's internal date form, "<seconds since the epoch> <+|-><hhmm>".
std::string FormatGitDate(const platform::Timestamp& t);

}  // namespace chronoset::apply
