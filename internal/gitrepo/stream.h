// What every long-lived git process of this package shares: how one that ended is reported, and
// how a list is handed to one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/process.h"

namespace chronoset::gitrepo::detail {

// git's trimmed standard error, or the runner's own description when git said nothing.
std::string failureText(const platform::ProcessResult& result);

// How a streamed git command ended, as a failed run is reported; success when it exited well.
platform::Status finish(platform::CoProcess& git, std::string_view subcommand);

// Why a stream stopped short: git's own failure when it has one, otherwise what was missing.
platform::Error streamFailure(platform::CoProcess& git, std::string_view subcommand,
                              std::string_view missing);

// Reads the object name git answers with, one line; errors name the subcommand.
platform::Result<std::string> readHash(platform::CoProcess& git, std::string_view subcommand,
                                       std::size_t hashSize);

// Hands git one line per item on its standard input, in pieces, and ends the input.
platform::Status writeLines(platform::CoProcess& git, const std::vector<std::string>& items);

}  // namespace chronoset::gitrepo::detail
