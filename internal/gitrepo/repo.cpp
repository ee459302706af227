#include "internal/gitrepo/repo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <unordered_set>

#include "internal/platform/format.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/sys.h"
#include "internal/platform/unicode.h"

extern char** environ;

namespace chronoset::gitrepo {

using platform::Errorf;
using platform::Fail;
using platform::Result;
using platform::TrimSpace;

namespace {

constexpr std::string_view kBranchPrefix = "refs/heads/";

// git's trimmed standard error, or the runner's own description when git said nothing.
std::string failureText(const platform::ProcessResult& result) {
  const std::string_view err = TrimSpace(result.Stderr);
  return err.empty() ? result.Failure : std::string(err);
}

Result<std::string> runGit(std::stop_token stop, const std::string& git, const std::string& dir,
                           const std::vector<std::string>& args,
                           std::optional<std::vector<std::string>> env,
                           std::string stdinPath = {}) {
  platform::ProcessResult result = platform::RunCommand(
      {"git", args, dir, std::move(env), git, std::move(stdinPath)}, std::move(stop));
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

// The directory for the message file, made absolute: git runs elsewhere and must find it.
Result<std::string> tempDir() {
  const char* env = std::getenv("TMPDIR");
  return platform::Abs(env != nullptr && *env != '\0' ? env : "/tmp");
}

// The message file of one commit: created exclusively, owner-only, removed when dropped.
class MessageFile {
 public:
  static Result<MessageFile> Create() {
    TRY_ASSIGN(const std::string dir, tempDir());
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 10000; ++attempt) {
      std::string path = dir + "/chronoset-msg-" + std::to_string(random());
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0)
        return MessageFile(std::move(path), fd);
      if (errno != EEXIST)
        return Fail(platform::PathError("open", path, errno));
    }
    return Fail(platform::PathError("createtemp", dir + "/chronoset-msg-*", EEXIST));
  }

  MessageFile(MessageFile&& other) noexcept
      : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
  MessageFile& operator=(MessageFile&&) = delete;
  ~MessageFile() {
    fd_.Reset();
    if (!path_.empty())
      ::unlink(path_.c_str());
  }

  const std::string& Path() const { return path_; }
  platform::UniqueFd& Fd() { return fd_; }

 private:
  MessageFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  platform::UniqueFd fd_;
};

// A message file holding text, closed and ready for git to read.
Result<MessageFile> writeMessageFile(std::string_view text) {
  auto file = MessageFile::Create();
  if (!file)
    return Fail(Errorf("create message temp file: %w", file.error()));
  if (auto written = platform::WriteAll(file->Fd().Get(), text, file->Path()); !written) {
    return Fail(Errorf("write message temp file: %w", written.error()));
  }
  if (auto closed = file->Fd().Close(file->Path()); !closed) {
    return Fail(Errorf("close message temp file: %w", closed.error()));
  }
  return file;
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
  return runGit(std::move(stop), gitPath(), Dir, args, std::nullopt);
}

Result<std::vector<std::string>> Repo::RevListReverse(std::stop_token stop) const {
  TRY_ASSIGN(const std::string out, run(std::move(stop), {"rev-list", "--reverse", "HEAD"}));
  return detail::splitLines(out);
}

Result<CommitInfo> Repo::ShowCommit(std::stop_token stop, const std::string& hash) const {
  auto out = run(std::move(stop), {"show", "-s", std::string(detail::kShowFormat), hash});
  if (!out)
    return Fail(Errorf("show commit %s: %w", hash, out.error()));
  return detail::parseShowOutput(hash, *out);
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

Result<std::vector<std::string>> Repo::ObjectParents(std::stop_token stop,
                                                     const std::string& hash) const {
  TRY_ASSIGN(const std::string out, run(std::move(stop), {"cat-file", "commit", hash}));
  // The header ends at the first empty line; parents are its "parent <hash>" lines.
  std::vector<std::string> parents;
  std::string_view rest = out;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    if (line.empty())
      break;
    if (line.starts_with("parent "))
      parents.emplace_back(line.substr(7));
    if (lf == std::string_view::npos)
      break;
    rest.remove_prefix(lf + 1);
  }
  return parents;
}

Result<std::string> Repo::CommitTree(std::stop_token stop, const std::string& tree,
                                     const std::vector<std::string>& parents,
                                     const CommitMeta& meta) const {
  std::vector<std::string> args{"commit-tree", tree};
  for (const std::string& parent : parents) {
    args.push_back("-p");
    args.push_back(parent);
  }

  TRY_ASSIGN(const MessageFile file, writeMessageFile(meta.Message));
  args.push_back("-F");
  args.push_back(file.Path());

  // The inherited environment, PWD included, then the identities and dates; the runner keeps
  // the last of repeated names, so these replace any the caller had set.
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry)
    env.emplace_back(*entry);
  env.push_back("GIT_AUTHOR_NAME=" + meta.AuthorName);
  env.push_back("GIT_AUTHOR_EMAIL=" + meta.AuthorEmail);
  env.push_back("GIT_AUTHOR_DATE=" + meta.AuthorDate);
  env.push_back("GIT_COMMITTER_NAME=" + meta.CommitterName);
  env.push_back("GIT_COMMITTER_EMAIL=" + meta.CommitterEmail);
  env.push_back("GIT_COMMITTER_DATE=" + meta.CommitterDate);

  TRY_ASSIGN(const std::string out, runGit(std::move(stop), gitPath(), Dir, args, std::move(env)));
  return std::string(TrimSpace(out));
}

Result<std::string> Repo::runWithInput(std::stop_token stop, const std::vector<std::string>& args,
                                       std::string_view input) const {
  TRY_ASSIGN(const MessageFile file, writeMessageFile(input));
  return runGit(std::move(stop), gitPath(), Dir, args, std::nullopt, file.Path());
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

Result<std::string> Repo::CatTag(std::stop_token stop, const std::string& hash) const {
  return run(std::move(stop), {"cat-file", "tag", hash});
}

Result<std::string> Repo::MakeTag(std::stop_token stop, const std::string& object) const {
  // Not --strict: the bytes are an existing tag's, and git's strict checks refuse forms that
  // older gits wrote, such as a tag without a tagger line.
  TRY_ASSIGN(const std::string out,
             runWithInput(std::move(stop), {"mktag", "--no-strict"}, object));
  return std::string(TrimSpace(out));
}

platform::Status Repo::UpdateRefs(std::stop_token stop, const std::string& reason,
                                  const std::vector<RefUpdate>& updates) const {
  // prepare locks every ref and checks its old value before commit moves any.
  std::string input = "start\n";
  for (const RefUpdate& update : updates)
    input += "update " + update.Name + " " + update.New + " " + update.Old + "\n";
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

// git's own reading of UTF-8 in a commit it writes: it also refuses the non-characters U+FFFE,
// U+FFFF and U+FDD0 to U+FDEF, which are valid UTF-8 otherwise.
bool gitAcceptsRune(const platform::DecodedRune& d) {
  return d.valid && (d.rune & 0x1ffffe) != 0xfffe && !(d.rune >= 0xfdd0 && d.rune <= 0xfdef);
}

}  // namespace

std::string StoredIdent(std::string_view value) {
  value = value.substr(0, value.find('\0'));
  while (!value.empty() && isCrud(static_cast<unsigned char>(value.front())))
    value.remove_prefix(1);
  while (!value.empty() && isCrud(static_cast<unsigned char>(value.back())))
    value.remove_suffix(1);
  std::string kept;
  kept.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == '\n' || c == '<' || c == '>') {
      ++i;
    } else if (c < 0x80) {
      kept += value[i++];
    } else if (const platform::DecodedRune d = platform::DecodeRune(value.substr(i));
               gitAcceptsRune(d)) {
      kept.append(value.substr(i, d.size));
      i += d.size;
    } else {
      platform::AppendUtf8(kept, c);  // the byte as Latin-1
      ++i;
    }
  }
  return kept;
}

namespace detail {

Result<CommitInfo> parseShowOutput(const std::string& hash, std::string_view output) {
  // Nine lines, then the raw message with all its line feeds.
  std::string_view rest = output;
  std::string_view lines[9];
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
