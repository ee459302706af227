// The two readings of commits, each through one `git log` whose records are parsed as they
// arrive: the walk of the history, and the commits asked for by hash.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/gitrepo/log.h"

#include "internal/gitrepo/object_format.h"
#include "internal/gitrepo/objects.h"
#include "internal/gitrepo/stream.h"
#include "internal/platform/format.h"
#include "internal/platform/unicode.h"

namespace chronoset::gitrepo {

using detail::finish;
using detail::streamFailure;
using detail::writeLines;
using platform::Errorf;
using platform::Fail;
using platform::Result;
using platform::TrimSpace;

namespace {

std::vector<std::string> splitFields(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    const platform::DecodedRune d = platform::DecodeRune(text.substr(i));
    if (d.valid && platform::IsSpace(d.rune)) {
      i += d.size;
      continue;
    }
    std::size_t end = i;
    while (end < text.size()) {
      const platform::DecodedRune e = platform::DecodeRune(text.substr(end));
      if (e.valid && platform::IsSpace(e.rune))
        break;
      end += e.size;
    }
    fields.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return fields;
}

// Decimal digits as a number; none for empty text, any other byte, or more than 64 bits hold.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10)
      return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// git's raw date, but where the seconds git read are not the ones stored: a number past what
// git's time holds it reads as 0 and shows as 1970, which is no reading of the stored date. Text
// that is no raw date is kept, for the reader of the date to refuse.
std::string readDate(std::string_view raw, std::string_view stored) {
  const std::optional<std::uint64_t> read = decimal(raw.substr(0, raw.find(' ')));
  if (read && *read != decimal(stored))
    return {};
  return std::string(raw);
}

// Into a pipe git log flushes after every commit; in large pieces it is faster.
constexpr std::string_view kNoFlush = "GIT_FLUSH=0";

// A commit whose subject is empty may have no message part at all, and then git's %B prints
// bytes from outside the object: its message is taken from the object itself.
platform::Status settleMessage(ObjectReader& objects, CommitInfo& info) {
  if (!info.NoMessage)
    return {};
  TRY_ASSIGN(RawObject object, objects.Read(info.Hash));
  const std::size_t blank = object.Bytes.find("\n\n");
  info.NoMessage = blank == std::string::npos;
  info.Message = info.NoMessage ? std::string() : object.Bytes.substr(blank + 2);
  return {};
}

}  // namespace

platform::Status ReadHistory(const Repo& repo, std::stop_token stop, const CommitVisitor& visit,
                             Scope scope) {
  // The walk of `git rev-list`, each commit with its fields, ended by a NUL. Newest first: with
  // --reverse git would hold the whole walk before printing its first commit.
  std::vector<std::string> args{"log", "-z", std::string(detail::kLogDates),
                                std::string(detail::kLogFormat)};
  if (scope == Scope::Head)
    args.emplace_back("HEAD");
  else
    args.emplace_back("--branches");
  if (scope == Scope::All)
    args.emplace_back("--tags");
  TRY_ASSIGN(platform::CoProcess git, repo.start(stop, args, {std::string(kNoFlush)}));
  git.CloseInput();
  ObjectReader objects(repo, stop);
  // What git printed where a commit's hash should be, for the error.
  const auto garbage = [](std::string_view record) {
    return Fail(
        Errorf("git log: unexpected output %q", record.substr(0, record.find('\n')).substr(0, 80)));
  };
  std::string record;
  for (std::size_t i = 0;; ++i) {
    record.clear();
    TRY_ASSIGN(const bool complete, git.ReadUntil('\0', record));
    if (!complete) {
      TRY(finish(git, "log"));
      if (!record.empty())
        return garbage(record);
      return objects.Close();
    }
    record.pop_back();
    const std::string hash = record.substr(0, record.find('\n'));
    if (!IsObjectHash(hash, repo.HashSize))
      return garbage(record);
    TRY_ASSIGN(CommitInfo info, detail::parseShowOutput(hash, record));
    if (platform::Status settled = settleMessage(objects, info); !settled)
      return Fail(Errorf("show commit %s: %w", hash, settled.error()));
    TRY(visit(i, info));
  }
}

platform::Status ReadCommits(const Repo& repo, std::stop_token stop,
                             const std::vector<std::string>& hashes, const CommitVisitor& visit) {
  if (hashes.empty())
    return {};
  // --no-walk=unsorted prints exactly the commits given, in the order given; each record ends in
  // a NUL, which no field holds.
  const auto context = [&](std::size_t i, const platform::Error& err) {
    return Errorf("show commit %s: %w", hashes[std::min(i, hashes.size() - 1)], err);
  };
  auto started = repo.start(stop,
                            {"log", "--no-walk=unsorted", "--stdin", "-z",
                             std::string(detail::kLogDates), std::string(detail::kLogFormat)},
                            {std::string(kNoFlush)});
  if (!started)
    return Fail(context(0, started.error()));
  platform::CoProcess& git = *started;
  if (platform::Status fed = writeLines(git, hashes); !fed)
    return Fail(context(0, streamFailure(git, "log", fed.error().Message())));

  ObjectReader objects(repo, stop);
  std::string record;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    record.clear();
    TRY_ASSIGN(const bool complete, git.ReadUntil('\0', record));
    if (!complete) {
      if (platform::Status ended = finish(git, "log"); !ended)
        return Fail(context(i, ended.error()));
      if (!record.empty())
        return Fail(Errorf("show commit %s: unexpected output", hashes[i]));
      return Fail(Errorf("show commit %s: git log: no output for this commit", hashes[i]));
    }
    record.pop_back();
    TRY_ASSIGN(CommitInfo info, detail::parseShowOutput(hashes[i], record));
    if (info.Hash != hashes[i])
      return Fail(Errorf("show commit %s: unexpected output", hashes[i]));
    if (platform::Status settled = settleMessage(objects, info); !settled)
      return Fail(context(i, settled.error()));
    TRY(visit(i, info));
  }
  if (platform::Status ended = finish(git, "log"); !ended)
    return Fail(context(hashes.size() - 1, ended.error()));
  if (platform::Status closed = objects.Close(); !closed)
    return Fail(context(hashes.size() - 1, closed.error()));
  return {};
}

Result<WritableDate> WritableDateOf(std::string_view raw) {
  // What git shows for a date it cannot read, and the stand-in for one RFC 3339 cannot write.
  constexpr WritableDate kEpoch{.Date = {}, .Exact = false};
  if (raw.empty())
    return kEpoch;
  const std::size_t space = raw.find(' ');
  const std::optional<std::uint64_t> seconds = decimal(raw.substr(0, space));
  const std::string_view zone = space == std::string_view::npos ? "" : raw.substr(space + 1);
  // The offset's sign and digits, as one number: git takes them as hours and minutes.
  std::optional<std::uint64_t> hhmm;
  if (zone.size() > 1 && (zone[0] == '+' || zone[0] == '-'))
    hhmm = decimal(zone.substr(1));
  if (!seconds || !hhmm)
    return Fail(Errorf("unexpected date %q", raw));
  const std::uint64_t hours = hhmm.value() / 100;
  const std::uint64_t minutes = hhmm.value() % 100;
  constexpr std::int64_t kLastWritable = 253402300799;  // 9999-12-31T23:59:59Z
  if (*seconds > static_cast<std::uint64_t>(kLastWritable))
    return kEpoch;
  const auto at = static_cast<std::int64_t>(*seconds);
  if (hours <= 23 && minutes <= 59) {
    const auto offset = static_cast<std::int32_t>((hours * 60 + minutes) * 60);
    const std::int32_t signedOffset = zone[0] == '-' ? -offset : offset;
    if (at + signedOffset <= kLastWritable)
      return WritableDate{.Date = {at, 0, signedOffset}, .Exact = true};
  }
  return WritableDate{.Date = {at, 0, 0}, .Exact = false};
}

Result<CommitDates> ParseCommitDates(const CommitInfo& info) {
  auto author = WritableDateOf(info.AuthorDate);
  if (!author)
    return Fail(Errorf("commit %s: author_date: %w", info.Hash, author.error()));
  auto committer = WritableDateOf(info.CommitterDate);
  if (!committer)
    return Fail(Errorf("commit %s: committer_date: %w", info.Hash, committer.error()));
  return CommitDates{*author, *committer};
}

namespace detail {

Result<CommitInfo> parseShowOutput(const std::string& hash, std::string_view output) {
  // Thirteen lines, then the raw message with all its line feeds.
  std::string_view rest = output;
  std::string_view lines[13];
  for (std::string_view& line : lines) {
    const std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos)
      return Fail(Errorf("show commit %s: unexpected output", hash));
    line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
  }
  CommitInfo info;
  info.Hash = TrimSpace(lines[0]);
  info.AuthorDate = readDate(TrimSpace(lines[1]), TrimSpace(lines[10]));
  info.CommitterDate = readDate(TrimSpace(lines[2]), TrimSpace(lines[11]));
  info.AuthorName = lines[3];
  info.AuthorEmail = lines[4];
  info.CommitterName = lines[5];
  info.CommitterEmail = lines[6];
  info.Parents = splitFields(lines[7]);
  info.Tree = TrimSpace(lines[8]);
  info.Encoding = lines[9];
  info.NoMessage = lines[12] == " ";
  info.Message = rest;
  return info;
}

}  // namespace detail
}  // namespace chronoset::gitrepo
