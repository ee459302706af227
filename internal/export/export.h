// The export command: every commit reachable from HEAD, oldest first, as the commit CSV file.
#pragma once

#include <stop_token>
#include <string>

#include "internal/platform/error.h"

namespace chronoset::export_ {

struct Options {
  // Each message cell holds only the message's first line: the file a person scrolls through
  // gets one line per commit, and apply never reads messages.
  bool subject = false;
  // The commits of every local branch instead of those of HEAD.
  bool branches = false;
  // The commits of every local branch and every tag.
  bool all = false;
  // One row per identity of those commits and the tags on them, the identities file, instead of
  // one per commit.
  bool identities = false;
};

// Reads the whole history first; only then creates or truncates the output file (standard
// output when outputPath is empty), so a repository problem never touches the file. Warns when a
// spreadsheet would run cells as formulas or could not open every row.
platform::Status Run(std::stop_token stop, const std::string& repoPath,
                     const std::string& outputPath, const Options& options);

}  // namespace chronoset::export_
