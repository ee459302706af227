// The floor of export and apply: exactly the git processes each command starts, with the same
// arguments, settings, environment and working directory, output drained and dropped or read
// only as far as the next git command needs it. Whatever chronoset takes beyond this program's
// time is its own work.
//
//   floor export REPO         the git commands of `chronoset export -repo REPO`
//   floor apply REPO EDITS    the git commands of `chronoset apply -repo REPO -file ...`
//
// REPO must be absolute. EDITS holds, per listed commit and oldest first, five NUL-terminated
// fields: author name, author email, the author and committer dates as a commit object holds
// them ("<seconds> <+hhmm>"), and "1" when the row was edited ("0" when not). bench/edit_csv.py
// writes it from the same edited CSV that apply reads, so both sides create the same commits.
//
// Export: rev-parse, rev-list, and one `git log --stdin` fed every listed hash. Apply: the same
// queries with the branch and the dirty paths first; then, when a row was edited, the commits to
// recreate (edited ones and their descendants, each after its parents) through a second
// `git log --stdin` and one `git hash-object --stdin-paths` handed one reused file per commit
// object, a `cat-file --batch` only when a commit to recreate is listed without parents (a
// shallow clone's edge), and one update-ref.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/gitrepo/repo.h"
#include "internal/platform/process.h"
#include "internal/platform/unicode.h"

namespace {

using chronoset::gitrepo::NormalizeCommitMessage;
using chronoset::gitrepo::detail::kLogFormat;
using chronoset::gitrepo::detail::pinnedArgs;
using chronoset::gitrepo::detail::splitLines;
using chronoset::platform::CoProcess;
using chronoset::platform::LookPath;
using chronoset::platform::LookPathResult;
using chronoset::platform::ProcessResult;
using chronoset::platform::RunCommand;
using chronoset::platform::TrimSpace;

[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "floor: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

// git is looked up on PATH once, as chronoset does when it opens the repository.
const std::string& gitPath() {
  static const std::string path = [] {
    LookPathResult found = LookPath("git");
    if (!found.Failure.empty())
      die(found.Failure);
    return std::move(found.Path);
  }();
  return path;
}

std::string git(const std::string& dir, std::vector<std::string> args) {
  ProcessResult result = RunCommand({"git", pinnedArgs(args), dir, std::nullopt, gitPath()});
  if (!result.Ok())
    die("git: " + result.Failure + ": " + result.Stderr);
  return std::move(result.Stdout);
}

// One git command to talk to while it runs, started as git() starts one.
CoProcess start(const std::string& dir, const std::vector<std::string>& args) {
  auto started = CoProcess::Start({"git", pinnedArgs(args), dir, std::nullopt, gitPath()});
  if (!started)
    die("git " + args.front() + ": " + started.error().Message());
  return std::move(*started);
}

void check(const chronoset::platform::Status& status) {
  if (!status)
    die(status.error().Message());
}

// Waits for git, which must have succeeded.
void finish(CoProcess& git) {
  ProcessResult result = git.Finish();
  if (!result.Ok())
    die("git: " + result.Failure + ": " + result.Stderr);
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const std::size_t end = text.find(sep);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

std::vector<std::string> listHashes(const std::string& dir) {
  return splitLines(git(dir, {"rev-list", "--reverse", "HEAD"}));
}

// Starts the one `git log --stdin` that prints the commits named, in that order, each record
// ended by a NUL, and hands it every name.
CoProcess startLog(const std::string& dir, const std::vector<std::string_view>& hashes) {
  CoProcess log =
      start(dir, {"log", "--no-walk=unsorted", "--stdin", "-z", std::string(kLogFormat)});
  std::string chunk;
  for (const std::string_view hash : hashes) {
    chunk.append(hash).push_back('\n');
    if (chunk.size() >= 64 * 1024) {
      check(log.Write(chunk));
      chunk.clear();
    }
  }
  check(log.Write(chunk));
  log.CloseInput();
  return log;
}

// The next record of the log, without its NUL.
std::string_view nextRecord(CoProcess& log, std::string& record) {
  record.clear();
  auto complete = log.ReadUntil('\0', record);
  if (!complete || !*complete)
    die("git log ended early");
  record.pop_back();
  return record;
}

// One record's lines: the nine fields (hash, dates, author, committer, parents, tree), then the
// raw message.
struct Record {
  std::string_view field[9];
  std::string_view message;
};

Record parseRecord(std::string_view text) {
  Record record;
  for (std::string_view& line : record.field) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos)
      die("unexpected log output");
    line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
  }
  record.message = text;
  return record;
}

void runExport(const std::string& dir) {
  git(dir, {"rev-parse", "--git-dir"});
  const std::vector<std::string> hashes = listHashes(dir);
  CoProcess log = startLog(dir, {hashes.begin(), hashes.end()});
  finish(log);
}

// Every listed commit's parents as positions in the list, from the first pass of `git log`;
// kNotListed for a parent the list does not hold.
constexpr std::uint32_t kNotListed = UINT32_MAX;
struct Parents {
  std::vector<std::uint32_t> start;  // the parents of i are at[start[i]] up to at[start[i + 1]]
  std::vector<std::uint32_t> at;
};

// Positions in an order that puts every parent before its children: the list's own order when it
// already does so. Depth first, without recursion: a long line of commits would overflow the stack.
std::vector<std::uint32_t> parentsFirst(const Parents& parents) {
  const std::size_t n = parents.start.size() - 1;
  std::vector<std::uint32_t> order;
  order.reserve(n);
  std::vector<bool> seen(n);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;  // position, next parent to visit
  for (std::uint32_t i = 0; i < n; ++i) {
    if (seen[i])
      continue;
    seen[i] = true;
    stack.emplace_back(i, parents.start[i]);
    while (!stack.empty()) {
      const auto [at, next] = stack.back();
      if (next == parents.start[at + 1]) {
        order.push_back(at);
        stack.pop_back();
        continue;
      }
      ++stack.back().second;
      const std::uint32_t parent = parents.at[next];
      if (parent != kNotListed && !seen[parent]) {
        seen[parent] = true;
        stack.emplace_back(parent, parents.start[parent]);
      }
    }
  }
  return order;
}

// The one file every new commit object is written to before hash-object reads it.
class ObjectFile {
 public:
  ObjectFile() {
    const char* tmp = ::getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/floor-object-XXXXXX";
    fd_ = ::mkstemp(path_.data());
    if (fd_ < 0)
      die("cannot create the object file");
  }
  ~ObjectFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  ObjectFile(const ObjectFile&) = delete;
  ObjectFile& operator=(const ObjectFile&) = delete;

  const std::string& Write(std::string_view object) {
    if (::ftruncate(fd_, 0) != 0 ||
        ::pwrite(fd_, object.data(), object.size(), 0) != static_cast<ssize_t>(object.size()))
      die("cannot write the object file");
    return path_;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

void runApply(const std::string& dir, const std::string& editsPath) {
  git(dir, {"rev-parse", "--git-dir"});
  const std::string ref(TrimSpace(git(dir, {"rev-parse", "--symbolic-full-name", "HEAD"})));
  git(dir, {"diff", "--name-only"});
  git(dir, {"diff", "--cached", "--name-only"});

  std::ifstream in(editsPath, std::ios::binary);
  const std::string editsText{std::istreambuf_iterator<char>(in), {}};
  if (!in)
    die("cannot read " + editsPath);
  const std::vector<std::string_view> edits = split(editsText, '\0');

  const std::vector<std::string> hashes = listHashes(dir);
  const std::size_t n = hashes.size();
  if (edits.size() < n * 5)
    die("the edits file has fewer rows than the repository has commits");
  std::unordered_map<std::string_view, std::uint32_t> position;
  position.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i)
    position.emplace(hashes[i], i);

  Parents parents;
  parents.start.reserve(n + 1);
  parents.start.push_back(0);
  std::vector<bool> edited(n);
  bool anyEdited = false;
  {
    CoProcess log = startLog(dir, {hashes.begin(), hashes.end()});
    std::string text;
    for (std::uint32_t i = 0; i < n; ++i) {
      const Record record = parseRecord(nextRecord(log, text));
      if (record.field[0] != hashes[i])
        die("git log listed another commit");
      for (const std::string_view parent : split(record.field[7], ' ')) {
        const auto found = position.find(parent);
        parents.at.push_back(found == position.end() ? kNotListed : found->second);
      }
      parents.start.push_back(static_cast<std::uint32_t>(parents.at.size()));
      edited[i] = edits[i * 5 + 4] == "1";
      anyEdited = anyEdited || edited[i];
    }
    finish(log);
  }
  if (!anyEdited)
    return;
  // A commit is recreated when its row was edited or any parent is recreated.
  std::vector<std::uint32_t> order;
  std::vector<std::string_view> wanted;
  std::vector<bool> recreate(n);
  std::vector<std::string_view> parentless;  // recreated commits listed without parents
  for (const std::uint32_t i : parentsFirst(parents)) {
    recreate[i] = edited[i];
    for (std::uint32_t k = parents.start[i]; k < parents.start[i + 1] && !recreate[i]; ++k)
      recreate[i] = parents.at[k] != kNotListed && recreate[parents.at[k]];
    if (!recreate[i])
      continue;
    order.push_back(i);
    wanted.push_back(hashes[i]);
    if (parents.start[i] == parents.start[i + 1])
      parentless.push_back(hashes[i]);
  }
  // apply asks the objects themselves for the parents of such commits (a shallow clone's edge).
  if (!parentless.empty()) {
    CoProcess catFile = start(dir, {"cat-file", "--batch"});
    std::string names;
    for (const std::string_view hash : parentless)
      names.append(hash).push_back('\n');
    check(catFile.Write(names));
    finish(catFile);
  }
  const std::string oldTip(TrimSpace(git(dir, {"rev-parse", "HEAD"})));

  // Each commit to recreate is written as its record arrives from the second log.
  CoProcess hashObject =
      start(dir, {"hash-object", "-t", "commit", "-w", "--stdin-paths", "--no-filters"});
  ObjectFile file;
  CoProcess log = startLog(dir, wanted);
  std::vector<std::string> created(n);
  std::string text;
  std::string object;
  for (const std::uint32_t i : order) {
    const Record record = parseRecord(nextRecord(log, text));
    if (record.field[0] != hashes[i])
      die("git log listed another commit");
    object.assign("tree ").append(record.field[8]).push_back('\n');
    for (std::uint32_t k = parents.start[i]; k < parents.start[i + 1]; ++k) {
      const std::uint32_t p = parents.at[k];
      if (p == kNotListed)
        die("commit " + hashes[i] + ": a parent is not listed");
      object.append("parent ").append(recreate[p] ? created[p] : hashes[p]).push_back('\n');
    }
    const std::string_view* row = &edits[i * 5];
    object.append("author ").append(row[0]).append(" <").append(row[1]).append("> ");
    object.append(row[2]).push_back('\n');
    object.append("committer ").append(record.field[5]).append(" <").append(record.field[6]);
    object.append("> ").append(row[3]).append("\n\n");
    object.append(NormalizeCommitMessage(record.message)).push_back('\n');
    check(hashObject.Write(file.Write(object) + "\n"));
    std::string& hash = created[i];
    auto answered = hashObject.ReadUntil('\n', hash);
    if (!answered || !*answered || hash.size() != hashes[i].size() + 1)
      die("hash-object answered \"" + hash + "\"");
    hash.pop_back();
  }
  finish(log);
  finish(hashObject);

  const auto tip = position.find(oldTip);
  if (tip == position.end())
    die("HEAD " + oldTip + " is not listed");
  const std::string reason = "chronoset apply: recreated " + std::to_string(order.size()) + " of " +
                             std::to_string(n) + " commits";
  git(dir, {"update-ref", "-m", reason, ref, recreate[tip->second] ? created[tip->second] : oldTip,
            oldTip});
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "export" && args[1].starts_with('/')) {
    runExport(args[1]);
  } else if (args.size() == 3 && args[0] == "apply" && args[1].starts_with('/')) {
    runApply(args[1], args[2]);
  } else {
    die("usage: floor export /abs/repo | floor apply /abs/repo EDITS");
  }
  return 0;
}
