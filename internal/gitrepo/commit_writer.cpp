// Commit objects: each built exactly as `git commit-tree --no-gpg-sign` builds it, and written
// through one long-lived `git fast-import` (or only hashed, for a dry run).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/gitrepo/commit_writer.h"

#include "internal/gitrepo/name_index.h"
#include "internal/gitrepo/object_format.h"
#include "internal/gitrepo/objects.h"
#include "internal/gitrepo/sign.h"
#include "internal/gitrepo/stream.h"
#include "internal/platform/format.h"

namespace chronoset::gitrepo {

using platform::Errorf;
using platform::Fail;
using platform::Result;

namespace {

// The branch fast-import builds each commit on. It is reset after every commit and fast-import
// runs with --done, so the branch is never written: an input closed properly ends with the branch
// reset, and one that ends early (this process killed) makes fast-import stop without updating any
// reference (it keeps the commits it wrote and leaves a crash report in the repository).
constexpr std::string_view kScratchBranch = "refs/chronoset/rewrite";

// Commands are handed to fast-import in pieces of this size, never waiting for an answer.
constexpr std::size_t kHandOver = 64 * 1024;
// Questions asked at a time at the end: their answers must fit in the pipe back.
constexpr std::size_t kQuestions = 1000;

// Appends fast-import's commands for one commit object, built from the object's own bytes so that
// the commit it writes is that object: the identity lines verbatim, the message by its length,
// the parents in order, the tree set as the root. A parent written in this session is named by
// its mark (its position in written, plus one), and noted in named: fast-import cannot look up its
// own commits by hash before it has finished.
void appendCommands(std::string& commands, std::string_view object, std::size_t mark,
                    const NameIndex& written, std::vector<bool>& named) {
  const std::size_t blank = object.find("\n\n");
  std::string_view header = object.substr(0, blank + 1);
  const std::string_view message = object.substr(blank + 2);
  std::string_view tree;
  commands.append(platform::Sprintf("commit %s\nmark :%d\n", kScratchBranch, mark));
  std::string links;  // the merge lines, which follow the message
  while (!header.empty()) {
    const std::size_t lf = header.find('\n');
    const std::string_view line = header.substr(0, lf);
    header.remove_prefix(lf + 1);
    if (line.starts_with("tree ")) {
      tree = line.substr(5);
    } else if (line.starts_with("parent ")) {
      const std::string_view parent = line.substr(7);
      links.append("merge ");
      if (const std::uint32_t at = written.Find(parent); at != NameIndex::kAbsent) {
        links.append(platform::Sprintf(":%d", at + 1));
        named[at] = true;
      } else {
        links.append(parent);
      }
      links.append("\n");
    } else {
      commands.append(line).append("\n");  // author, then committer
    }
  }
  commands.append(platform::Sprintf("data %d\n", message.size())).append(message).append("\n");
  commands.append(links);
  commands.append("M 040000 ").append(tree).append(" \"\"\n\n");
  commands.append("reset ").append(kScratchBranch).append("\n");
}

// fast-import frees and takes back its compression state for every object, and glibc would hand
// the top of the heap back to the kernel each time: 0.6 ms of system calls a commit, measured on
// 10,000 commits, against 0.06 ms with the heap kept.
std::string keepHeapTunable() {
  std::string value = "glibc.malloc.trim_threshold=67108864";
  if (const char* own = std::getenv("GLIBC_TUNABLES"); own != nullptr && *own != '\0')
    value = std::string(own) + ":" + value;
  return "GLIBC_TUNABLES=" + value;
}

}  // namespace

// Unsigned commits are named here and streamed to `git fast-import`, which packs them; signed
// ones go through an ObjectWriter that writes each (fast-import cannot write a signature); a dry
// run only names them.
struct CommitWriter::State {
  const Repo* repo;
  std::stop_token stop;
  ObjectNamer namer;
  CommitLabel label;
  const Signer* signer = nullptr;
  std::optional<ObjectWriter> objects;     // signed commits
  std::optional<platform::CoProcess> git;  // fast-import
  bool closed = false;
  std::size_t commits = 0;  // handed over so far
  std::size_t failed = 0;   // the commit the last failure belongs to
  // fast-import's: every commit handed over, its mark its position plus one; whether a later
  // one names it as a parent; the commands not yet handed over.
  NameIndex written;
  std::vector<bool> named;
  std::string pending;

  State(const Repo& r, std::stop_token s, CommitLabel l)
      : repo(&r), stop(std::move(s)), namer(r.HashSize), label(std::move(l)), written(r.HashSize) {}

  // err, said of the commit-th commit handed over.
  platform::Error of(std::size_t commit, const platform::Error& err) const {
    return Errorf("rewrite commit %s: %w", label(commit), err);
  }
};

CommitWriter::CommitWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
CommitWriter::CommitWriter(CommitWriter&&) noexcept = default;
CommitWriter::~CommitWriter() {
  // Unclosed (an error on the way): git is let finish what it has rather than killed, so that
  // fast-import leaves a whole pack of unreferenced commits instead of a temporary one.
  if (state_ != nullptr)
    (void)end(false);
}

Result<CommitWriter> CommitWriter::Start(std::stop_token stop, const Repo& repo, CommitLabel label,
                                         bool write, const Signer* signer) {
  auto state = std::make_unique<State>(repo, stop, std::move(label));
  state->signer = signer;
  if (signer != nullptr) {
    TRY_ASSIGN(ObjectWriter objects, ObjectWriter::Start(std::move(stop), repo, "commit", write));
    state->objects.emplace(std::move(objects));
  } else if (write) {
    // fast-import is asked nothing while commits arrive. Should this process die, fast-import
    // reads to the end of its input and reports that: it then dies of the broken pipe, leaving
    // its temporary pack, or ends its pack and writes a crash report. No reference moves.
    TRY_ASSIGN(platform::CoProcess git,
               repo.start(std::move(stop),
                          {"fast-import", "--quiet", "--done", "--date-format=raw-permissive"},
                          {keepHeapTunable()}));
    state->git.emplace(std::move(git));
  }
  return CommitWriter(std::move(state));
}

void CommitWriter::Reserve(std::size_t commits) {
  if (state_->git) {
    state_->written.Reserve(commits);
    state_->named.reserve(commits);
  }
}

Result<std::string> CommitWriter::Write(const std::string& tree,
                                        const std::vector<std::string>& parents,
                                        const CommitMeta& meta) {
  State& s = *state_;
  s.failed = s.commits;
  auto object = CommitObject(tree, parents, meta, "", s.repo->HashSize);
  if (!object)
    return Fail(s.of(s.commits, object.error()));
  if (s.signer != nullptr) {
    auto signature = s.signer->Sign(*object);
    if (!signature)
      return Fail(Errorf("sign commit %s: %w", s.label(s.commits), signature.error()));
    auto hash = s.objects->Write(SignedCommit(*object, *signature, s.repo->HashSize));
    if (!hash)
      return Fail(s.of(s.commits, hash.error()));
    ++s.commits;
    return hash;
  }
  auto named = s.namer.Name("commit", *object);
  if (!named)
    return Fail(s.of(s.commits, named.error()));
  std::string hash = std::move(*named);
  ++s.commits;
  if (!s.git)
    return hash;
  appendCommands(s.pending, *object, s.written.Size() + 1, s.written, s.named);
  s.written.Add(hash);
  s.named.push_back(false);
  if (s.pending.size() >= kHandOver)
    TRY(handOver());
  return hash;
}

platform::Status CommitWriter::Close() {
  return end(true);
}

platform::Status CommitWriter::handOver() {
  State& s = *state_;
  platform::Status sent = s.git->Write(s.pending);
  s.pending.clear();
  if (!sent)
    return Fail(gitFailed(detail::streamFailure(*s.git, "fast-import", sent.error().Message())));
  return {};
}

platform::Error CommitWriter::gitFailed(const platform::Error& err) {
  // fast-import stops at the first commit it cannot write, and when it dies of an error it
  // still ends its pack: the commits before that one are in the repository, that one is not.
  State& s = *state_;
  if (s.written.Size() == 0)
    return s.of(s.failed, err);
  s.failed = s.written.Size() - 1;
  std::string names;
  names.reserve(s.written.Size() * (s.repo->HashSize + 1));
  for (std::size_t i = 0; i < s.written.Size(); ++i)
    names.append(s.written[i]).append("\n");
  const auto found =
      s.repo->runWithInput(s.stop, {"cat-file", "--batch-check=%(objectname)"}, names);
  if (found) {
    std::size_t i = 0;
    for (const std::string& line : detail::splitLines(*found)) {
      if (line.ends_with(" missing")) {
        s.failed = i;
        break;
      }
      ++i;
    }
  }
  return s.of(s.failed, err);
}

platform::Status CommitWriter::end(bool verify) {
  State& s = *state_;
  if (s.closed)
    return {};
  s.closed = true;
  if (s.objects) {
    if (platform::Status closed = s.objects->Close(); !closed)
      return Fail(s.of(s.failed, closed.error()));
    return {};
  }
  if (!s.git)
    return {};
  platform::CoProcess& git = *s.git;
  // Once per run, the names fast-import gave the commits that no later commit names as a parent
  // are checked against the names made here. Each of the others is named in a later commit's
  // bytes, which the check covers, so all of them are checked.
  // A wrong name is reported once fast-import has ended properly, so that it leaves no crash
  // report behind.
  std::optional<platform::Error> wrong;
  for (std::size_t from = 0; verify && !wrong && from < s.written.Size();) {
    std::vector<std::size_t> asked;
    for (; from < s.written.Size() && asked.size() < kQuestions; ++from) {
      if (!s.named[from]) {
        asked.push_back(from);
        s.pending.append(platform::Sprintf("get-mark :%d\n", from + 1));
      }
    }
    TRY(handOver());
    for (const std::size_t at : asked) {
      auto answer = detail::readHash(git, "fast-import", s.repo->HashSize);
      if (!answer)
        return Fail(gitFailed(answer.error()));
      if (*answer != s.written[at] && !wrong) {
        s.failed = at;
        wrong = Errorf("git fast-import: wrote the commit as %s, not %s", *answer, s.written[at]);
      }
    }
  }
  // A git that has gone is reported by finish.
  s.pending.append("done\n");
  (void)git.Write(s.pending);
  s.pending.clear();
  if (platform::Status ended = detail::finish(git, "fast-import"); !ended)
    return Fail(gitFailed(ended.error()));
  if (wrong)
    return Fail(s.of(s.failed, *wrong));
  return {};
}

}  // namespace chronoset::gitrepo
