// The two readings of commits, each through one `git log` whose records are parsed as they
// arrive: the walk of the history, and the commits asked for by hash.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gitrepo/object_format.h"
#include "internal/gitrepo/repo.h"
#include "internal/platform/error.h"
#include "internal/platform/timestamp.h"

namespace chronoset::gitrepo {

// Both readings hand each commit to visit with its index as it arrives, through one `git log`;
// nothing is held beyond the commit being visited. An error of visit stops the reading and is
// returned unchanged.
using CommitVisitor = std::function<platform::Status(std::size_t, CommitInfo&)>;

// Every commit reachable from HEAD (with branches, from any local branch), newest first, in the
// order of `git rev-list HEAD` (or `--branches`), the exact reverse of the file's order: one
// walk, which lists a parent before its child where clocks disagree. The index counts from the
// newest.
platform::Status ReadHistory(const Repo& repo, std::stop_token stop, const CommitVisitor& visit,
                             bool branches = false);
// The commits named, in that order.
platform::Status ReadCommits(const Repo& repo, std::stop_token stop,
                             const std::vector<std::string>& hashes, const CommitVisitor& visit);

// The two dates of a commit as git log prints them (RFC 3339), read; an error names the commit.
struct CommitDates {
  platform::Timestamp Author;
  platform::Timestamp Committer;
};
platform::Result<CommitDates> ParseCommitDates(const CommitInfo& info);

namespace detail {
// The format of the `git log` streams: eleven lines of fields, then the raw message. The tenth
// is the encoding header's value, the eleventh the subject cut to one column, a single space only
// when the subject is empty: the one case in which the commit may have no message part, for which
// %B prints bytes from outside the object.
inline constexpr std::string_view kLogFormat =
    "--format=%H%n%aI%n%cI%n%an%n%ae%n%cn%n%ce%n%P%n%T%n%e%n%<(1,trunc)%s%n%B";
// The reading of one commit's record of the log for hash: eleven lines of fields, then the raw
// message. NoMessage is set where the subject is empty, for the caller to settle from the object.
platform::Result<CommitInfo> parseShowOutput(const std::string& hash, std::string_view output);
}  // namespace detail

}  // namespace chronoset::gitrepo
