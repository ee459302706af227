// The two readings of commits, each handing commits over as they arrive: the walk of the
// history (one `git rev-list` and four `git cat-file` side by side, the objects read as
// git log prints them; through one `git log` from the first commit only git can read so), and
// the commits asked for by hash (one `git log`).
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// git's raw date, but where the seconds git read are not the ones stored: a number past what
// git's time holds it reads as 0 and shows as 1970, which is no reading of the stored date. Text
// that is no raw date is kept, for the reader of the date to refuse.
std::string readDate(std::string_view raw, std::string_view stored) {
  const std::optional<std::uint64_t> read = ParseDecimal(raw.substr(0, raw.find(' ')));
  if (read && *read != ParseDecimal(stored))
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

// A batch of the walk: the commits rev-list listed, with their parents, and what the readers
// made of their objects (none where git itself must print the commit).
struct Batch {
  std::vector<std::string> Hashes;
  std::vector<std::vector<std::string>> Parents;
  std::vector<std::optional<CommitInfo>> Read;
  platform::Status Status;
  bool Done = false;
};

// The walk read side by side: one thread hands rev-list's commits out in batches, kReaders
// readers with a `git cat-file` of their own read a batch each, and the caller takes the batches
// back in the walk's order. The readers start once rev-list has answered, all of them whatever
// the length of the history, so that the walk's git processes are always the same and start in
// the same order. At most kInFlight batches are held. Whatever way the caller leaves, rev-list is
// killed, each reader ends its batch and its git, and every thread is joined; a stop asked by the
// caller kills every git at once.
class ParallelWalk {
 public:
  static constexpr std::size_t kBatch = 512;
  static constexpr std::size_t kReaders = 4;

  ParallelWalk(const Repo& repo, std::stop_token stop)
      : repo_(repo), relay_(stop, Cancel{{&cancel_, &listCancel_}}) {}
  ParallelWalk(const ParallelWalk&) = delete;
  ParallelWalk& operator=(const ParallelWalk&) = delete;
  ~ParallelWalk() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    listCancel_.request_stop();
    changed_.notify_all();
    join();
  }

  platform::Status Start(const std::vector<std::string>& revisions) {
    std::vector<std::string> args{"rev-list", "--parents"};
    args.insert(args.end(), revisions.begin(), revisions.end());
    TRY_ASSIGN(platform::CoProcess git,
               repo_.start(listCancel_.get_token(), args, {std::string(kNoFlush)}));
    git.CloseInput();
    lister_ = std::thread([this, git = std::move(git)]() mutable { list(git); });
    return {};
  }

  // The next batch in the walk's order; none once the walk has ended, with how rev-list ended
  // in ended.
  std::unique_ptr<Batch> Next(platform::Status& ended) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] {
      return (!batches_.empty() && batches_.front()->Done) || (listed_ && batches_.empty());
    });
    if (batches_.empty()) {
      ended = listStatus_;
      return nullptr;
    }
    std::unique_ptr<Batch> batch = std::move(batches_.front());
    batches_.pop_front();
    ++first_;
    changed_.notify_all();
    return batch;
  }

  // Once Next has handed over the last batch: waits for the readers, and reports the first whose
  // git failed although it had no batch left to fail.
  platform::Status Finish() {
    join();
    for (platform::Status& status : readerStatus_)
      TRY(std::move(status));
    return {};
  }

 private:
  struct Cancel {
    std::array<std::stop_source*, 2> sources;
    void operator()() const noexcept {
      for (std::stop_source* source : sources)
        source->request_stop();
    }
  };
  static constexpr std::size_t kInFlight = 16;

  void join() {
    if (lister_.joinable())
      lister_.join();  // the only thread that starts readers
    for (std::thread& reader : readers_) {
      if (reader.joinable())
        reader.join();
    }
  }

  // The lister: rev-list's lines, "<commit> <parent>...", into batches.
  void list(platform::CoProcess& git) {
    platform::Status status;
    auto batch = std::make_unique<Batch>();
    const auto publish = [&] {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return stopping_ || batches_.size() < kInFlight; });
      batches_.push_back(std::move(batch));
      changed_.notify_all();
      batch = std::make_unique<Batch>();
      return !stopping_;
    };
    std::string line;
    for (;;) {
      line.clear();
      auto complete = git.ReadUntil('\n', line);
      if (readers_.empty()) {
        readerStatus_.resize(kReaders);
        for (std::size_t k = 0; k < kReaders; ++k)
          readers_.emplace_back([this, k] { read(readerStatus_[k]); });
      }
      if (!complete) {
        status = Fail(complete.error());
        break;
      }
      if (!*complete) {
        status = finish(git, "rev-list");
        if (status && !line.empty())
          status = Fail(Errorf("git rev-list: unexpected output %q", line.substr(0, 80)));
        break;
      }
      line.pop_back();
      std::vector<std::string> fields = splitFields(line);
      const bool hashes =
          !fields.empty() && std::all_of(fields.begin(), fields.end(), [&](const std::string& f) {
            return IsObjectHash(f, repo_.HashSize);
          });
      if (!hashes) {
        status = Fail(Errorf("git rev-list: unexpected output %q", line.substr(0, 80)));
        break;
      }
      batch->Hashes.push_back(std::move(fields.front()));
      fields.erase(fields.begin());
      batch->Parents.push_back(std::move(fields));
      if (batch->Hashes.size() == kBatch && !publish())
        return;
    }
    if (!batch->Hashes.empty() && !publish())
      return;
    std::lock_guard lock(mu_);
    listed_ = true;
    listStatus_ = std::move(status);
    changed_.notify_all();
  }

  // A reader: the next batch no reader has taken, read through its own cat-file; ended is how
  // that git ended.
  void read(platform::Status& ended) {
    ObjectReader objects(repo_, cancel_.get_token());
    ended = objects.Open();
    for (;;) {
      Batch* batch = nullptr;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock,
                      [&] { return stopping_ || listed_ || taken_ < first_ + batches_.size(); });
        if (stopping_ || taken_ == first_ + batches_.size())
          break;
        batch = batches_[taken_++ - first_].get();
      }
      batch->Read.resize(batch->Hashes.size());
      platform::Status status = objects.Stream(
          batch->Hashes.size(), [&](std::size_t i) { return std::string_view(batch->Hashes[i]); },
          [&](std::size_t i, RawObject& object) -> platform::Status {
            if (object.Type != "commit")
              return Fail(
                  Errorf("git cat-file: %s is a %s, not a commit", batch->Hashes[i], object.Type));
            batch->Read[i] = LoggedCommit(batch->Hashes[i], std::move(batch->Parents[i]),
                                          object.Bytes, repo_.HashSize);
            return {};
          });
      std::lock_guard lock(mu_);
      batch->Status = std::move(status);
      batch->Done = true;
      changed_.notify_all();
    }
    if (platform::Status closed = objects.Close(); ended && !closed)
      ended = std::move(closed);
  }

  const Repo& repo_;
  std::stop_source cancel_;      // the readers' gits
  std::stop_source listCancel_;  // rev-list's
  std::stop_callback<Cancel> relay_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Batch>> batches_;  // the walk's, from the first_-th on
  std::size_t first_ = 0;
  std::size_t taken_ = 0;  // batches taken by a reader
  bool listed_ = false;
  bool stopping_ = false;
  platform::Status listStatus_;
  std::thread lister_;
  std::vector<std::thread> readers_;            // started by the lister
  std::vector<platform::Status> readerStatus_;  // how each reader's git ended
};

// The walk through one `git log`, for a history holding a commit whose object the readers cannot
// take as git prints it: from the from-th commit on, which must be first (git prints the ones
// before it too, and they are passed over).
platform::Status logWalk(const Repo& repo, std::stop_token stop, const CommitVisitor& visit,
                         const std::vector<std::string>& revisions, std::size_t from,
                         const std::string& first) {
  // Newest first: with --reverse git would hold the whole walk before printing its first commit.
  std::vector<std::string> args{"log", "-z", std::string(detail::kLogDates),
                                std::string(detail::kLogFormat)};
  args.insert(args.end(), revisions.begin(), revisions.end());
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
      if (i <= from)
        return Fail(Errorf("git log: the walk ended before commit %s", first));
      return objects.Close();
    }
    record.pop_back();
    const std::string hash = record.substr(0, record.find('\n'));
    if (!IsObjectHash(hash, repo.HashSize))
      return garbage(record);
    if (i < from)
      continue;
    if (i == from && hash != first)
      return Fail(Errorf("git log: commit %s where rev-list listed %s", hash, first));
    TRY_ASSIGN(CommitInfo info, detail::parseShowOutput(hash, record));
    if (platform::Status settled = settleMessage(objects, info); !settled)
      return Fail(Errorf("show commit %s: %w", hash, settled.error()));
    TRY(visit(i, info));
  }
}

std::vector<std::string> scopeRevisions(Scope scope) {
  switch (scope) {
    case Scope::Head:
      return {"HEAD"};
    case Scope::Branches:
      return {"--branches"};
    case Scope::All:
      break;
  }
  return {"--branches", "--tags"};
}

}  // namespace

platform::Status ReadHistory(const Repo& repo, std::stop_token stop, const CommitVisitor& visit,
                             Scope scope) {
  const std::vector<std::string> revisions = scopeRevisions(scope);
  std::size_t i = 0;
  std::string first;  // the first commit that only git itself reads as it prints it
  {
    ParallelWalk walk(repo, stop);
    TRY(walk.Start(revisions));
    platform::Status ended;
    while (std::unique_ptr<Batch> batch = walk.Next(ended)) {
      TRY(batch->Status);
      for (std::size_t j = 0; j < batch->Read.size(); ++j, ++i) {
        if (!batch->Read[j]) {
          first = batch->Hashes[j];
          break;
        }
        TRY(visit(i, *batch->Read[j]));
      }
      if (!first.empty())
        break;
    }
    if (first.empty()) {
      TRY(std::move(ended));
      return walk.Finish();
    }
  }
  return logWalk(repo, stop, visit, revisions, i, first);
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
  const std::optional<std::uint64_t> seconds = ParseDecimal(raw.substr(0, space));
  const std::string_view zone = space == std::string_view::npos ? "" : raw.substr(space + 1);
  // The offset's sign and digits, as one number: git takes them as hours and minutes.
  std::optional<std::uint64_t> hhmm;
  if (zone.size() > 1 && (zone[0] == '+' || zone[0] == '-'))
    hhmm = ParseDecimal(zone.substr(1));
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
