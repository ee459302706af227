#include "internal/gitrepo/repo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "internal/gitrepo/objects.h"
#include "internal/gitrepo/sign.h"
#include "internal/gitrepo/stream.h"
#include "internal/platform/format.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/sys.h"
#include "internal/platform/unicode.h"

namespace chronoset::gitrepo {

using platform::Errorf;
using platform::Fail;
using platform::Result;
using platform::TrimSpace;
using detail::failureText;
using detail::finish;
using detail::streamFailure;
using detail::writeLines;

namespace {

constexpr std::string_view kBranchPrefix = "refs/heads/";

Result<std::string> runGit(std::stop_token stop, const std::string& git, const std::string& dir,
                           const std::vector<std::string>& args) {
  platform::ProcessResult result = platform::RunCommand(
      {"git", detail::pinnedArgs(args), dir, std::nullopt, git}, std::move(stop));
  if (!result.Ok())
    return Fail(Errorf("git %s: %s", args.front(), failureText(result)));
  return std::move(result.Stdout);
}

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

}  // namespace

Result<Repo> Open(std::string_view path) {
  auto dir = platform::Abs(path);
  if (!dir)
    return Fail(Errorf("resolve repo path: %w", dir.error()));
  Repo repo(std::move(*dir));
  // One PATH search for the whole run instead of one per git process. When git is not found,
  // the first command's own search reports it.
  if (const char* searched = std::getenv("PATH"); searched != nullptr) {
    platform::LookPathResult found = platform::LookPath("git");
    if (found.Failure.empty()) {
      repo.git_ = std::move(found.Path);
      repo.gitSearched_ = searched;
    }
  }
  if (auto checked = repo.run({}, {"rev-parse", "--git-dir"}); !checked) {
    return Fail(Errorf("not a git repository: %w", checked.error()));
  }
  return repo;
}

const std::string& Repo::gitPath() const {
  // The program itself never changes PATH, but whoever holds the handle may (tests put a fake
  // git first between commands): under another PATH the runner searches again.
  static const std::string none;
  if (git_.empty())
    return none;
  const char* searched = std::getenv("PATH");
  return searched != nullptr && gitSearched_ == searched ? git_ : none;
}

Result<std::string> Repo::run(std::stop_token stop, const std::vector<std::string>& args) const {
  return runGit(std::move(stop), gitPath(), Dir, args);
}

Result<platform::CoProcess> Repo::start(std::stop_token stop, const std::vector<std::string>& args,
                                        std::vector<std::string> env) const {
  auto git = platform::CoProcess::Start(
      {"git", detail::pinnedArgs(args), Dir, std::nullopt, gitPath(), std::move(env)},
      std::move(stop));
  if (!git)
    return Fail(Errorf("git %s: %s", args.front(), git.error().Message()));
  return git;
}

namespace {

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

platform::Status Repo::ReadHistory(std::stop_token stop, const CommitVisitor& visit,
                                   bool branches) const {
  // The walk of `git rev-list --reverse`, each commit with its fields, ended by a NUL.
  TRY_ASSIGN(platform::CoProcess git,
             start(stop,
                   {"log", "--reverse", "-z", std::string(detail::kLogFormat),
                    branches ? "--branches" : "HEAD"},
                   {std::string(kNoFlush)}));
  git.CloseInput();
  ObjectReader objects(*this, stop);
  // What git printed where a commit's hash should be, for the error.
  const auto garbage = [](std::string_view record) {
    return Fail(Errorf("git log: unexpected output %q", record.substr(0, record.find('\n'))
                                                           .substr(0, 80)));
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
    if (!IsObjectHash(hash))
      return garbage(record);
    TRY_ASSIGN(CommitInfo info, detail::parseShowOutput(hash, record));
    if (platform::Status settled = settleMessage(objects, info); !settled)
      return Fail(Errorf("show commit %s: %w", hash, settled.error()));
    TRY(visit(i, info));
  }
}

platform::Status Repo::ReadCommits(std::stop_token stop, const std::vector<std::string>& hashes,
                                   const CommitVisitor& visit) const {
  if (hashes.empty())
    return {};
  // --no-walk=unsorted prints exactly the commits given, in the order given; each record ends in
  // a NUL, which no field holds.
  const auto context = [&](std::size_t i, const platform::Error& err) {
    return Errorf("show commit %s: %w", hashes[std::min(i, hashes.size() - 1)], err);
  };
  auto started = start(stop, {"log", "--no-walk=unsorted", "--stdin", "-z",
                              std::string(detail::kLogFormat)},
                       {std::string(kNoFlush)});
  if (!started)
    return Fail(context(0, started.error()));
  platform::CoProcess& git = *started;
  if (platform::Status fed = writeLines(git, hashes); !fed)
    return Fail(context(0, streamFailure(git, "log", fed.error().Message())));

  ObjectReader objects(*this, stop);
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

Result<std::string> Repo::CurrentBranch(std::stop_token stop) const {
  // The full name, not the abbreviated one: "--abbrev-ref" prints "heads/main" when a tag is
  // also called "main", which would name another branch.
  TRY_ASSIGN(const std::string out,
             run(std::move(stop), {"rev-parse", "--symbolic-full-name", "HEAD"}));
  const std::string_view name = TrimSpace(out);
  if (!name.starts_with(kBranchPrefix) || name.size() == kBranchPrefix.size()) {
    return Fail(platform::Error("detached HEAD: cannot determine current branch"));
  }
  return std::string(name.substr(kBranchPrefix.size()));
}

Result<std::vector<std::string>> Repo::DirtyPaths(std::stop_token stop) const {
  TRY_ASSIGN(const std::string unstaged, run(stop, {"diff", "--name-only"}));
  TRY_ASSIGN(const std::string staged, run(stop, {"diff", "--cached", "--name-only"}));
  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  for (const std::string* out : {&unstaged, &staged}) {
    for (std::string& line : detail::splitLines(*out)) {
      if (!line.empty() && seen.insert(line).second)
        paths.push_back(std::move(line));
    }
  }
  return paths;
}

Result<std::string> Repo::HeadHash(std::stop_token stop) const {
  TRY_ASSIGN(const std::string out, run(std::move(stop), {"rev-parse", "HEAD"}));
  return std::string(TrimSpace(out));
}

platform::Status Repo::readCommitHeaders(
    std::stop_token stop, const std::vector<std::string>& hashes,
    const std::function<void(std::string_view header)>& visit) const {
  if (hashes.empty())
    return {};
  TRY_ASSIGN(platform::CoProcess git, start(stop, {"cat-file", "--batch"}));
  if (platform::Status fed = writeLines(git, hashes); !fed)
    return Fail(streamFailure(git, "cat-file", fed.error().Message()));
  std::string header;
  std::string object;
  for (const std::string& hash : hashes) {
    // "<hash> commit <size>", the object, a line feed; "<name> missing" for no such object.
    header.clear();
    TRY_ASSIGN(const bool complete, git.ReadUntil('\n', header));
    if (!complete)
      return Fail(streamFailure(git, "cat-file", "unexpected end of output"));
    header.pop_back();
    const std::string prefix = hash + " commit ";
    std::size_t size = 0;
    const char* digits = header.data() + prefix.size();
    const char* end = header.data() + header.size();
    if (!header.starts_with(prefix) || std::from_chars(digits, end, size).ptr != end) {
      return Fail(Errorf("git cat-file: %s", header));
    }
    object.clear();
    TRY_ASSIGN(const bool whole, git.ReadExactly(size + 1, object));
    if (!whole)
      return Fail(streamFailure(git, "cat-file", "unexpected end of output"));
    // The header ends at the first empty line.
    const std::size_t blank = object.find("\n\n");
    visit(std::string_view(object).substr(0, blank == std::string::npos ? object.size() : blank + 1));
  }
  return finish(git, "cat-file");
}

Result<std::vector<std::vector<std::string>>> Repo::ObjectParents(
    std::stop_token stop, const std::vector<std::string>& hashes) const {
  std::vector<std::vector<std::string>> all;
  // Parents are the header's "parent <hash>" lines.
  TRY(readCommitHeaders(stop, hashes, [&](std::string_view header) {
    std::vector<std::string>& parents = all.emplace_back();
    for (const std::string& line : detail::splitLines(header)) {
      if (line.starts_with("parent "))
        parents.emplace_back(line.substr(7));
    }
  }));
  return all;
}

Result<std::vector<bool>> Repo::SignedCommits(std::stop_token stop,
                                              const std::vector<std::string>& hashes) const {
  std::vector<bool> signed_;
  TRY(readCommitHeaders(stop, hashes, [&](std::string_view header) {
    signed_.push_back(header.starts_with("gpgsig ") || header.starts_with("gpgsig-sha256 ") ||
                      header.find("\ngpgsig ") != std::string_view::npos ||
                      header.find("\ngpgsig-sha256 ") != std::string_view::npos);
  }));
  return signed_;
}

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

}  // namespace

// Writing goes through `git fast-import`, which packs the new commits; hashing alone through
// an ObjectWriter that writes nothing, signed commits through one that writes.
struct CommitWriter::State {
  std::optional<ObjectWriter> hasher;
  const Signer* signer = nullptr;
  bool signFailed = false;
  std::optional<platform::CoProcess> git;  // fast-import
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
  TRY_ASSIGN(std::string object, detail::CommitObject(tree, parents, meta, ""));
  State& s = *state_;
  if (s.signer != nullptr) {
    auto signature = s.signer->Sign(object);
    if (!signature) {
      s.signFailed = true;
      return Fail(signature.error());
    }
    object = SignedCommit(object, *signature);
  }
  if (s.hasher)
    return s.hasher->Write(object);
  platform::CoProcess& git = *s.git;
  const auto mark = static_cast<std::uint32_t>(s.marks.size() + 1);
  if (platform::Status asked = git.Write(fastImportCommands(object, mark, s.marks)); !asked)
    return Fail(detail::streamFailure(git, "fast-import", asked.error().Message()));
  std::string hash;
  TRY_ASSIGN(const bool answered, git.ReadUntil('\n', hash));
  if (!answered)
    return Fail(detail::streamFailure(git, "fast-import", "no hash for the object"));
  hash.pop_back();
  if (!IsObjectHash(hash))
    return Fail(Errorf("git fast-import: unexpected output %q", hash));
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

Result<std::string> Repo::runWithInput(std::stop_token stop, const std::vector<std::string>& args,
                                       std::string_view input) const {
  TRY_ASSIGN(platform::CoProcess git, start(std::move(stop), args));
  if (platform::Status fed = git.Write(input); !fed)
    return Fail(streamFailure(git, args.front(), fed.error().Message()));
  git.CloseInput();
  std::string out;
  TRY(git.ReadRest(out));
  TRY(finish(git, args.front()));
  return out;
}

Result<std::vector<RefInfo>> Repo::ListRefs(std::stop_token stop,
                                            const std::vector<std::string>& prefixes) const {
  std::vector<std::string> args{"for-each-ref", std::string(detail::kRefFormat)};
  args.insert(args.end(), prefixes.begin(), prefixes.end());
  TRY_ASSIGN(const std::string out, run(std::move(stop), args));
  return detail::parseRefs(out);
}

Result<std::vector<std::string>> Repo::Peel(std::stop_token stop,
                                            const std::vector<std::string>& names) const {
  std::vector<std::string> args{"rev-parse"};
  for (const std::string& name : names)
    args.push_back(name + "^{}");
  TRY_ASSIGN(const std::string out, run(std::move(stop), args));
  std::vector<std::string> objects = detail::splitLines(out);
  if (objects.size() != names.size())
    return Fail(Errorf("git rev-parse: %d objects for %d names", objects.size(), names.size()));
  return objects;
}

platform::Status Repo::UpdateRefs(std::stop_token stop, const std::string& reason,
                                  const std::vector<RefUpdate>& updates) const {
  // prepare locks every ref and checks its old value before commit moves any.
  std::string input = "start\n";
  for (const RefUpdate& update : updates) {
    if (update.Old.empty())
      input += "create " + update.Name + " " + update.New + "\n";
    else if (update.New.empty())
      input += "delete " + update.Name + " " + update.Old + "\n";
    else
      input += "update " + update.Name + " " + update.New + " " + update.Old + "\n";
  }
  input += "prepare\ncommit\n";
  TRY(runWithInput(std::move(stop), {"update-ref", "-m", reason, "--stdin"}, input));
  return {};
}

std::string NormalizeCommitMessage(std::string_view message) {
  const std::size_t end = message.find_last_not_of('\n');
  return std::string(end == std::string_view::npos ? std::string_view()
                                                   : message.substr(0, end + 1));
}

namespace {

bool isCrud(unsigned char c) {
  return c <= ' ' || c == '.' || c == ',' || c == ':' || c == ';' || c == '<' || c == '>' ||
         c == '"' || c == '\\' || c == '\'';
}

// git's own reading of UTF-8 in a commit it writes: it also refuses the non-characters U+xxFFFE,
// U+xxFFFF and U+FDD0 to U+FDEF, which are valid UTF-8 otherwise.
bool gitAcceptsRune(const platform::DecodedRune& d) {
  return d.valid && (d.rune & 0xfffe) != 0xfffe && !(d.rune >= 0xfdd0 && d.rune <= 0xfdef);
}

// git's cleaning of a name or email before it writes it: cut at a NUL, without leading and
// trailing crud, without any <, > or line feed inside.
std::string withoutCrud(std::string_view value) {
  value = value.substr(0, value.find('\0'));
  while (!value.empty() && isCrud(static_cast<unsigned char>(value.front())))
    value.remove_prefix(1);
  while (!value.empty() && isCrud(static_cast<unsigned char>(value.back())))
    value.remove_suffix(1);
  std::string kept;
  kept.reserve(value.size());
  for (const char c : value) {
    if (c != '\n' && c != '<' && c != '>')
      kept += c;
  }
  return kept;
}

bool hasNonCrud(std::string_view value) {
  return std::any_of(value.begin(), value.end(),
                     [](char c) { return !isCrud(static_cast<unsigned char>(c)); });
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

bool IsObjectHash(std::string_view hash) {
  return hash.size() == 40 && std::all_of(hash.begin(), hash.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string StoredIdent(std::string_view value) {
  return detail::RepairUtf8(withoutCrud(value));
}

std::string RefusedName(std::string_view name) {
  name = name.substr(0, name.find('\0'));
  if (name.empty())
    return "empty ident name not allowed";
  if (!hasNonCrud(name))
    return "name consists only of disallowed characters";
  return "";
}

namespace detail {

std::vector<std::string> pinnedArgs(const std::vector<std::string>& args) {
  std::vector<std::string> pinned;
  pinned.reserve(2 * std::size(kPinnedConfig) + args.size());
  for (const std::string_view setting : kPinnedConfig) {
    pinned.emplace_back("-c");
    pinned.emplace_back(setting);
  }
  pinned.insert(pinned.end(), args.begin(), args.end());
  return pinned;
}

std::string RepairUtf8(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      kept += text[i++];
    } else if (const platform::DecodedRune d = platform::DecodeRune(text.substr(i));
               gitAcceptsRune(d)) {
      kept.append(text.substr(i, d.size));
      i += d.size;
    } else {
      platform::AppendUtf8(kept, c);  // the byte as Latin-1
      ++i;
    }
  }
  return kept;
}

Result<std::string> CommitObject(const std::string& tree, const std::vector<std::string>& parents,
                                 const CommitMeta& meta, std::string_view encoding) {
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
  if (!IsObjectHash(tree))
    return Fail(Errorf("not a valid object name %s", tree));
  std::string object = "tree " + tree + "\n";
  for (std::size_t i = 0; i < parents.size(); ++i) {
    if (!IsObjectHash(parents[i]))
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

Result<CommitInfo> parseShowOutput(const std::string& hash, std::string_view output) {
  // Ten lines, then the raw message with all its line feeds.
  std::string_view rest = output;
  std::string_view lines[10];
  for (std::string_view& line : lines) {
    const std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos)
      return Fail(Errorf("show commit %s: unexpected output", hash));
    line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
  }
  CommitInfo info;
  info.Hash = TrimSpace(lines[0]);
  info.AuthorDate = TrimSpace(lines[1]);
  info.CommitterDate = TrimSpace(lines[2]);
  info.AuthorName = lines[3];
  info.AuthorEmail = lines[4];
  info.CommitterName = lines[5];
  info.CommitterEmail = lines[6];
  info.Parents = splitFields(lines[7]);
  info.Tree = TrimSpace(lines[8]);
  info.NoMessage = lines[9] == " ";
  info.Message = rest;
  return info;
}

Result<std::vector<RefInfo>> parseRefs(std::string_view output) {
  std::vector<RefInfo> refs;
  std::string_view rest = output;
  while (!rest.empty()) {
    std::string_view fields[6];
    for (std::string_view& field : fields) {
      const std::size_t nul = rest.find('\0');
      if (nul == std::string_view::npos)
        return Fail(platform::Error("git for-each-ref: unexpected output"));
      field = rest.substr(0, nul);
      rest.remove_prefix(nul + 1);
    }
    if (!rest.starts_with('\n'))
      return Fail(platform::Error("git for-each-ref: unexpected output"));
    rest.remove_prefix(1);
    refs.push_back({std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                    std::string(fields[3]), std::string(fields[4]), !fields[5].empty()});
  }
  return refs;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  text = TrimSpace(text);
  if (text.empty())
    return lines;
  for (;;) {
    const std::size_t lf = text.find('\n');
    lines.emplace_back(text.substr(0, lf));
    if (lf == std::string_view::npos)
      break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace detail
}  // namespace chronoset::gitrepo
