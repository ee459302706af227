// The export command: every commit reachable from HEAD, oldest first, as the commit CSV file.
#pragma once

#include <stop_token>
#include <string>

#include "internal/platform/error.h"

namespace chronoset::export_ {

// Reads the whole history first; only then creates or truncates the output file (standard
// output when outputPath is empty), so a repository problem never touches the file.
// With branches, the commits of every local branch instead of those of HEAD.
platform::Status Run(std::stop_token stop, const std::string& repoPath,
                     const std::string& outputPath, bool branches = false);

}  // namespace chronoset::export_
