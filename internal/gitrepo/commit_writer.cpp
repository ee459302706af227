// Commit objects: each built exactly as `git commit-tree --no-gpg-sign` builds it, and written
// through one long-lived `git fast-import` (or only hashed, for a dry run).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/gitrepo/objects.h"
#include "internal/gitrepo/repo.h"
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
// reference (it writes a crash report in the repository instead).
constexpr std::string_view kScratchBranch = "refs/chronoset/rewrite";

// fast-import's commands for one commit object, built from the object's own bytes so that the
// commit it writes is that object: the identity lines verbatim, the message by its length, the
// parents in order, the tree set as the root; then the question of its hash. A parent written in
// this session is named by its mark: fast-import cannot look up its own commits by hash before
// it has finished.
std::string fastImportCommands(std::string_view object, std::uint32_t mark,
                               const std::unordered_map<std::string, std::uint32_t>& marks) {
  const std::size_t blank = object.find("\n\n");
  std::string_view header = object.substr(0, blank + 1);
  const std::string_view message = object.substr(blank + 2);
  std::string_view tree;
  std::vector<std::string_view> parents;
  std::string commands = platform::Sprintf("commit %s\nmark :%d\n", kScratchBranch, mark);
  while (!header.empty()) {
    const std::size_t lf = header.find('\n');
    const std::string_view line = header.substr(0, lf);
    header.remove_prefix(lf + 1);
    if (line.starts_with("tree ")) {
      tree = line.substr(5);
    } else if (line.starts_with("parent ")) {
      parents.push_back(line.substr(7));
    } else {
      commands.append(line).append("\n");  // author, then committer
    }
  }
  commands.append(platform::Sprintf("data %d\n", message.size())).append(message).append("\n");
  for (std::size_t i = 0; i < parents.size(); ++i) {
    commands.append(i == 0 ? "from " : "merge ");
    if (const auto written = marks.find(std::string(parents[i])); written != marks.end()) {
      commands.append(platform::Sprintf(":%d", written->second));
    } else {
      commands.append(parents[i]);
    }
    commands.append("\n");
  }
  commands.append("M 040000 ").append(tree).append(" \"\"\n\n");
  commands.append(platform::Sprintf("get-mark :%d\nreset %s\n", mark, kScratchBranch));
  return commands;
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

// A date as a commit object holds it: "<seconds> <+|-><hhmm>".
bool isObjectDate(std::string_view date) {
  const auto digits = [](std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::size_t space = date.find(' ');
  if (space == std::string_view::npos || !digits(date.substr(0, space)))
    return false;
  const std::string_view offset = date.substr(space + 1);
  return offset.size() == 5 && (offset[0] == '+' || offset[0] == '-') && digits(offset.substr(1));
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

// Writing goes through `git fast-import`, which packs the new commits; hashing alone through
// an ObjectWriter that writes nothing, signed commits through one that writes.
struct CommitWriter::State {
  std::optional<ObjectWriter> hasher;
  const Signer* signer = nullptr;
  bool signFailed = false;
  std::optional<platform::CoProcess> git;  // fast-import
  std::size_t hashSize;  // the repository's
  bool closed = false;
  // fast-import's mark of each commit written, by hash
  std::unordered_map<std::string, std::uint32_t> marks;
};

CommitWriter::CommitWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
CommitWriter::CommitWriter(CommitWriter&&) noexcept = default;
CommitWriter::~CommitWriter() {
  // Unclosed (an error on the way): git is let finish what it has rather than killed, so that
  // fast-import leaves a whole pack of unreferenced commits instead of a temporary one.
  if (state_ != nullptr)
    (void)Close();
}

Result<CommitWriter> CommitWriter::Start(std::stop_token stop, const Repo& repo, bool write,
                                         const Signer* signer) {
  auto state = std::make_unique<State>();
  state->hashSize = repo.HashSize;
  state->signer = signer;
  if (write && signer == nullptr) {
    // Should this process die while fast-import writes the answer to a commit, fast-import dies
    // of SIGPIPE (git restores its default at start, so it cannot be ignored for it) and leaves
    // its temporary pack behind; dying while fast-import waits for input, it leaves a whole pack
    // and a crash report. Either way no reference moves.
    TRY_ASSIGN(platform::CoProcess git,
               repo.start(std::move(stop),
                          {"fast-import", "--quiet", "--done", "--date-format=raw-permissive"},
                          {keepHeapTunable()}));
    state->git.emplace(std::move(git));
  } else {
    TRY_ASSIGN(ObjectWriter hasher, ObjectWriter::Start(std::move(stop), repo, "commit", write));
    state->hasher.emplace(std::move(hasher));
  }
  return CommitWriter(std::move(state));
}

Result<std::string> CommitWriter::Write(const std::string& tree,
                                        const std::vector<std::string>& parents,
                                        const CommitMeta& meta) {
  State& s = *state_;
  TRY_ASSIGN(std::string object, detail::CommitObject(tree, parents, meta, "", s.hashSize));
  if (s.signer != nullptr) {
    auto signature = s.signer->Sign(object);
    if (!signature) {
      s.signFailed = true;
      return Fail(signature.error());
    }
    object = SignedCommit(object, *signature, s.hashSize);
  }
  if (s.hasher)
    return s.hasher->Write(object);
  platform::CoProcess& git = *s.git;
  const auto mark = static_cast<std::uint32_t>(s.marks.size() + 1);
  if (platform::Status asked = git.Write(fastImportCommands(object, mark, s.marks)); !asked)
    return Fail(detail::streamFailure(git, "fast-import", asked.error().Message()));
  TRY_ASSIGN(std::string hash, detail::readHash(git, "fast-import", s.hashSize));
  s.marks.emplace(hash, mark);
  return hash;
}

bool CommitWriter::SignFailed() const {
  return state_->signFailed;
}

platform::Status CommitWriter::Close() {
  State& s = *state_;
  if (s.closed)
    return {};
  s.closed = true;
  if (s.hasher)
    return s.hasher->Close();
  // A git that has gone is reported by finish.
  (void)s.git->Write("done\n");
  return detail::finish(*s.git, "fast-import");
}

namespace detail {

Result<std::string> CommitObject(const std::string& tree, const std::vector<std::string>& parents,
                                 const CommitMeta& meta, std::string_view encoding,
                                 std::size_t hashSize) {
  // git's checks and its words, in its order: the author's identity, then the committer's.
  const auto ident = [](std::string_view name, std::string_view email,
                        std::string_view date) -> Result<std::string> {
    if (const std::string refused = RefusedName(name); !refused.empty())
      return Fail(Errorf("%s: %q", refused, name));
    if (!isObjectDate(date))
      return Fail(Errorf("invalid date format: %s", date));
    std::string line = withoutCrud(name);
    line.append(" <").append(withoutCrud(email)).append("> ").append(date).append("\n");
    return line;
  };
  TRY_ASSIGN(const std::string author, ident(meta.AuthorName, meta.AuthorEmail, meta.AuthorDate));
  TRY_ASSIGN(const std::string committer,
             ident(meta.CommitterName, meta.CommitterEmail, meta.CommitterDate));
  if (meta.Message.find('\0') != std::string::npos)
    return Fail(platform::Error("a NUL byte in commit log message not allowed"));
  if (!IsObjectHash(tree, hashSize))
    return Fail(Errorf("not a valid object name %s", tree));
  std::string object = "tree " + tree + "\n";
  for (std::size_t i = 0; i < parents.size(); ++i) {
    if (!IsObjectHash(parents[i], hashSize))
      return Fail(Errorf("not a valid object name %s", parents[i]));
    // commit-tree keeps the first of repeated parents ("duplicate parent ... ignored").
    if (std::find(parents.begin(), parents.begin() + static_cast<std::ptrdiff_t>(i), parents[i]) ==
        parents.begin() + static_cast<std::ptrdiff_t>(i)) {
      object.append("parent ").append(parents[i]).append("\n");
    }
  }
  object.append("author ").append(author);
  object.append("committer ").append(committer);
  const bool utf8 =
      encoding.empty() || equalFoldAscii(encoding, "utf-8") || equalFoldAscii(encoding, "utf8");
  if (!utf8)
    object.append("encoding ").append(encoding).append("\n");
  object += '\n';
  object += meta.Message;
  // Like commit-tree, a commit in UTF-8 is made valid UTF-8 as a whole; one in another encoding
  // is left as given.
  return utf8 ? RepairUtf8(object) : object;
}

}  // namespace detail
}  // namespace chronoset::gitrepo
