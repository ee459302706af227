#include "internal/apply/rewrite.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "internal/gitrepo/commit_writer.h"
#include "internal/gitrepo/log.h"
#include "internal/gitrepo/objects.h"
#include "internal/platform/format.h"
#include "internal/platform/progress.h"

namespace chronoset::apply {

using platform::Errorf;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// The commits read as git prints them, by hash: the few whose object does not say what git
// log prints (a message git re-encodes, an identity line the object reader cannot split), each
// read through one batched git log; what they keep of their objects is read from those.
using Printed = std::unordered_map<std::string, gitrepo::CommitInfo>;

Status readPrinted(std::stop_token stop, const gitrepo::Repo& repo,
                   const std::vector<std::string>& hashes, Printed& printed) {
  return gitrepo::ReadCommits(repo, std::move(stop), hashes,
                              [&](std::size_t, gitrepo::CommitInfo& info) {
                                printed.emplace(info.Hash, std::move(info));
                                return Status();
                              });
}

class Rewriter {
 public:
  Rewriter(const table::Table& rows, const Plan& plan, gitrepo::CommitWriter& writer)
      : rows_(rows),
        plan_(plan),
        writer_(writer),
        created_(plan.Listed.Size() * plan.HashSize, '\0') {}

  // Writes the commit at position; old is what git log prints of it.
  Status Write(std::uint32_t i, const gitrepo::CommitInfo& old) {
    const std::span<const std::uint32_t> listed = plan_.Parents.Of(i);
    parents_.clear();
    for (std::size_t p = 0; p < old.Parents.size(); ++p) {
      const std::uint32_t parent = p < listed.size() ? listed[p] : kNotListed;
      if (parent == kNotListed)
        return Fail(Errorf("commit %s: parent %s not rewritten", plan_.Listed[i], old.Parents[p]));
      parents_.emplace_back(plan_.Recreate[parent] ? createdAt(parent) : plan_.Listed[parent]);
    }
    gitrepo::CommitMeta meta = plan_.NewCommit(rows_, i, old);
    TRY(followNames(i, meta.Message));
    handed_.push_back(i);
    TRY_ASSIGN(const std::string commit, writer_.Write(old.Tree, parents_, meta));
    created_.replace(i * plan_.HashSize, plan_.HashSize, commit);
    return {};
  }

  // The old hash of the k-th commit handed to the writer.
  std::string_view Handed(std::size_t k) const { return plan_.Listed[handed_[k]]; }

  std::string Created() && { return std::move(created_); }

 private:
  std::string_view createdAt(std::size_t i) const {
    return std::string_view(created_).substr(i * plan_.HashSize, plan_.HashSize);
  }

  // The names of replaced commits in the message of the commit at position made to name their
  // replacements, which the plan's order has written already.
  Status followNames(std::uint32_t i, std::string& message) const {
    const std::span<const MessageNames::Entry> named = plan_.Names.Of(i);
    for (const MessageNames::Entry& entry : named) {
      if (createdAt(entry.Named).front() == '\0') {
        return Fail(Errorf("commit %s: its message names %s, which is not written yet",
                           plan_.Listed[i], plan_.Listed[entry.Named]));
      }
    }
    ReplaceNames(message, plan_.HashSize, named, plan_.Listed,
                 [&](std::uint32_t at) { return createdAt(at); });
    return {};
  }

  const table::Table& rows_;
  const Plan& plan_;
  gitrepo::CommitWriter& writer_;
  std::string created_;                // the new hash of each recreated position
  std::vector<std::uint32_t> handed_;  // positions in the order the writer was given them
  std::vector<std::string> parents_;
};

// Streams the objects at positions through objects, handing each to visit; an error names the
// commit of its own, or for git's the one it was to give next.
Status streamObjects(gitrepo::ObjectReader& objects, const Plan& plan,
                     const std::vector<std::uint32_t>& positions,
                     const std::function<Status(std::uint32_t, gitrepo::RawObject&)>& visit) {
  std::size_t given = 0;
  std::optional<platform::Error> visitFailed;
  Status streamed = objects.Stream(
      positions.size(), [&](std::size_t k) { return plan.Listed[positions[k]]; },
      [&](std::size_t k, gitrepo::RawObject& object) -> Status {
        given = k + 1;
        const std::string_view hash = plan.Listed[positions[k]];
        Status done = object.Type == "commit"
                          ? visit(positions[k], object)
                          : Fail(Errorf("show commit %s: git cat-file: a %s, not a commit", hash,
                                        object.Type));
        if (!done)
          visitFailed = done.error();
        return done;
      });
  if (visitFailed)
    return Fail(*visitFailed);
  if (!streamed) {
    return Fail(Errorf("show commit %s: %w",
                       plan.Listed[positions[std::min(given, positions.size() - 1)]],
                       streamed.error()));
  }
  return {};
}

}  // namespace

// The commits to recreate, parents first, read again raw through one cat-file. Those whose
// message git re-encodes are known from the walk and read as git prints them first. A commit
// whose object the reader cannot take as git prints it is only found as it is read: it waits,
// with every commit to recreate that descends from it or whose message names one that waits,
// until one git log has printed all such commits, and the waiting ones are then read again and
// written in order.
Result<Rewritten> Rewrite(std::stop_token stop, const gitrepo::Repo& repo, const table::Table& rows,
                          const Plan& plan, bool write, const gitrepo::Signer* signer) {
  Printed printed;
  std::vector<std::string> reencoded;
  for (const std::uint32_t i : plan.Reencoded) {
    if (plan.Recreate[i])
      reencoded.emplace_back(plan.Listed[i]);
  }
  TRY(readPrinted(stop, repo, reencoded, printed));

  std::optional<Rewriter> rewriter;
  TRY_ASSIGN(gitrepo::CommitWriter writer,
             gitrepo::CommitWriter::Start(
                 stop, repo, [&](std::size_t k) { return std::string(rewriter->Handed(k)); }, write,
                 signer));
  writer.Reserve(plan.Recreated);
  rewriter.emplace(rows, plan, writer);
  // A signer may ask for a passphrase on the terminal at any commit: no progress line then,
  // which its prompt would be written over.
  std::optional<platform::Progress> progress;
  if (signer == nullptr)
    progress.emplace(write ? "Rewriting commits" : "Hashing commits", plan.Recreated);
  std::size_t done = 0;
  const auto writeOne = [&](std::uint32_t i, const gitrepo::CommitInfo& old) -> Status {
    TRY(rewriter->Write(i, old));
    if (progress)
      progress->Update(++done);
    return {};
  };

  gitrepo::ObjectReader objects(repo, stop);
  std::size_t signatures = 0;
  std::vector<bool> waiting;  // by position, once some commit waits
  std::vector<std::uint32_t> waitingOrder;
  std::vector<std::string> unreadable;
  const auto waits = [&](std::uint32_t i) {
    if (waiting.empty())
      return false;
    for (const std::uint32_t parent : plan.Parents.Of(i)) {
      if (parent != kNotListed && waiting[parent])
        return true;
    }
    // A commit named in the message is written before it too.
    for (const MessageNames::Entry& entry : plan.Names.Of(i)) {
      if (waiting[entry.Named])
        return true;
    }
    return false;
  };
  const auto wait = [&](std::uint32_t i) {
    if (waiting.empty())
      waiting.resize(plan.Listed.Size());
    waiting[i] = true;
    waitingOrder.push_back(i);
  };
  TRY(streamObjects(
      objects, plan, plan.WriteOrder, [&](std::uint32_t i, gitrepo::RawObject& object) -> Status {
        const std::string_view hash = plan.Listed[i];
        signatures += gitrepo::IsSignedCommit(gitrepo::ObjectHeader(object.Bytes));
        if (const auto found = printed.empty() ? printed.end() : printed.find(std::string(hash));
            found != printed.end()) {
          if (waits(i)) {
            wait(i);
            return {};
          }
          gitrepo::ReadKept(object.Bytes, found->second);
          return writeOne(i, found->second);
        }
        std::optional<gitrepo::CommitInfo> info =
            gitrepo::CommitFromObject(std::string(hash), object.Bytes);
        if (!info)
          unreadable.emplace_back(hash);
        if (!info || waits(i)) {
          wait(i);
          return {};
        }
        return writeOne(i, *info);
      }));
  if (!waitingOrder.empty()) {
    TRY(readPrinted(stop, repo, unreadable, printed));
    TRY(streamObjects(objects, plan, waitingOrder,
                      [&](std::uint32_t i, gitrepo::RawObject& object) -> Status {
                        const std::string hash(plan.Listed[i]);
                        if (const auto found = printed.find(hash); found != printed.end()) {
                          gitrepo::ReadKept(object.Bytes, found->second);
                          return writeOne(i, found->second);
                        }
                        return writeOne(i, *gitrepo::CommitFromObject(hash, object.Bytes));
                      }));
  }
  if (Status closed = objects.Close(); !closed) {
    return Fail(Errorf("show commit %s: %w", plan.Listed[plan.WriteOrder.back()], closed.error()));
  }
  TRY(writer.Close());
  if (progress)
    progress->Done();
  return Rewritten{Replacements(plan, std::move(*rewriter).Created()), signatures};
}

}  // namespace chronoset::apply
