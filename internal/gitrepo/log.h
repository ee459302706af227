// The two readings of commits, each handing commits over as they arrive: the walk of the
// history (one `git rev-list` and a few `git cat-file --batch` side by side, the objects read as
// git log prints them; through one `git log` from the first commit only git can read so), and
// the commits asked for by hash (one `git log`).
#pragma once

#include <cstddef>
#include <cstdint>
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

// Both readings hand each commit to visit with its index, in their order, as it arrives; little
// is held beyond the commits being read (the walk reads a few batches ahead). An error of visit
// stops the reading and is returned unchanged.
using CommitVisitor = std::function<platform::Status(std::size_t, CommitInfo&)>;

// The commits a file lists: those of HEAD, of every local branch, or of every local branch and
// tag.
enum class Scope : std::uint8_t { Head, Branches, All };

// Every commit of the scope, newest first, in the order of `git rev-list HEAD` (`--branches`,
// `--branches --tags`), the exact reverse of the file's order: one walk, which lists a parent
// before its child where clocks disagree. The index counts from the newest. The git processes
// are as many for a million commits as for one: one rev-list and four cat-files side by side.
platform::Status ReadHistory(const Repo& repo, std::stop_token stop, const CommitVisitor& visit,
                             Scope scope = Scope::Head);
// The commits named, in that order.
platform::Status ReadCommits(const Repo& repo, std::stop_token stop,
                             const std::vector<std::string>& hashes, const CommitVisitor& visit);

// A date that git holds, in the form the file writes: the date with its own offset where RFC 3339
// can write both, else a stand-in that stands for the stored date: the instant in UTC where the
// offset cannot be written (+5300, +0060) or the year in it is past 9999, 1970-01-01T00:00:00Z
// (the date git itself shows) where git cannot read the date or not even UTC can write it. raw is
// what `git log --date=raw` prints for %ad, "<seconds> <+|-><hhmm>", empty where git reads no
// date. Export writes Date and apply compares a row's date with it, so an unedited cell reads back
// as unedited either way.
struct WritableDate {
  platform::Timestamp Date;
  bool Exact = true;  // Date is the date and offset git holds
};
platform::Result<WritableDate> WritableDateOf(std::string_view raw);

// The two dates of a commit as the file writes them (WritableDateOf); an error names the commit.
struct CommitDates {
  WritableDate Author;
  WritableDate Committer;
};
platform::Result<CommitDates> ParseCommitDates(const CommitInfo& info);

namespace detail {
// The format of the `git log` streams: thirteen lines of fields, then the raw message. The
// second and third are the dates in git's raw form (kLogDates), empty where git cannot read one;
// the tenth is the encoding header's value; the eleventh and twelfth the seconds of each date as
// stored, which tell a date too large for git (shown as 1970) from one it reads; the thirteenth
// the subject cut to one column, a single space only when the subject is empty: the one case in
// which the commit may have no message part, for which %B prints bytes from outside the object.
inline constexpr std::string_view kLogFormat =
    "--format=%H%n%ad%n%cd%n%an%n%ae%n%cn%n%ce%n%P%n%T%n%e%n%at%n%ct%n%<(1,trunc)%s%n%B";
// The dates' form for %ad and %cd: "<seconds> <+|-><hhmm>" as stored, whatever the offset.
inline constexpr std::string_view kLogDates = "--date=raw";
// The reading of one commit's record of the log for hash: thirteen lines of fields, then the
// raw message; AuthorDate and CommitterDate get git's raw date, or empty text where git reads
// none. NoMessage is set where the subject is empty, for the caller to settle from the object.
platform::Result<CommitInfo> parseShowOutput(const std::string& hash, std::string_view output);
}  // namespace detail

}  // namespace chronoset::gitrepo
