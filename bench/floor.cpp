// The floor of export and apply: exactly the git processes each command starts, with the same
// arguments, environment and working directory, one after another through the same runner, their
// output drained and dropped. Whatever chronoset takes beyond this program's time is its own work.
//
//   floor export REPO         the queries of `chronoset export -repo REPO`
//   floor apply REPO EDITS    the queries and writes of `chronoset apply -repo REPO -file ...`
//
// REPO must be absolute. EDITS holds, per listed commit and oldest first, five NUL-terminated
// fields: author name, author email, the author and committer dates as apply hands them to git
// ("@<seconds> <+hhmm>"), and "1" when the row was edited ("0" when not). bench/edit_csv.py
// writes it from the same edited CSV that apply reads, so both sides create the same commits.
//
// Like apply, the floor keeps a commit whose row is unedited and whose parents are all kept: only
// edited commits and their descendants get a second `show` and a `commit-tree`, each after its
// parents whatever the list order, and a recreated commit that `show` lists without parents
// gets the `cat-file` with which apply looks for a shallow clone's missing parents.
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

extern char** environ;

namespace {

using chronoset::gitrepo::NormalizeCommitMessage;
using chronoset::gitrepo::detail::kShowFormat;
using chronoset::gitrepo::detail::parseShowOutput;
using chronoset::gitrepo::detail::splitLines;
using chronoset::platform::Command;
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

std::string git(const std::string& dir, std::vector<std::string> args,
                std::optional<std::vector<std::string>> env = std::nullopt) {
  ProcessResult result = RunCommand({"git", std::move(args), dir, std::move(env), gitPath()});
  if (!result.Ok())
    die("git: " + result.Failure + ": " + result.Stderr);
  return std::move(result.Stdout);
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

std::string show(const std::string& dir, const std::string& hash) {
  return git(dir, {"show", "-s", std::string(kShowFormat), hash});
}

void runExport(const std::string& dir) {
  git(dir, {"rev-parse", "--git-dir"});
  for (const std::string& hash : listHashes(dir))
    show(dir, hash);
}

// Every listed commit's parents as positions in the list, from the first pass of `show`;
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
  for (std::uint32_t i = 0; i < n; ++i) {
    auto info = parseShowOutput(hashes[i], show(dir, hashes[i]));
    if (!info)
      die("unexpected show output");
    for (const std::string& parent : info->Parents) {
      const auto found = position.find(parent);
      parents.at.push_back(found == position.end() ? kNotListed : found->second);
    }
    parents.start.push_back(static_cast<std::uint32_t>(parents.at.size()));
    edited[i] = edits[i * 5 + 4] == "1";
    anyEdited = anyEdited || edited[i];
  }
  if (!anyEdited)
    return;

  const std::vector<std::uint32_t> order = parentsFirst(parents);
  // A commit is recreated when its row was edited or any parent is recreated.
  std::vector<bool> recreate(n);
  std::size_t recreated = 0;
  for (const std::uint32_t i : order) {
    recreate[i] = edited[i];
    for (std::uint32_t k = parents.start[i]; k < parents.start[i + 1] && !recreate[i]; ++k)
      recreate[i] = parents.at[k] != kNotListed && recreate[parents.at[k]];
    recreated += recreate[i] ? 1 : 0;
  }
  // apply asks the object itself for the parents of a commit to recreate that `show` lists
  // without any (a shallow clone's edge).
  for (std::uint32_t i = 0; i < n; ++i) {
    if (recreate[i] && parents.start[i] == parents.start[i + 1])
      git(dir, {"cat-file", "commit", hashes[i]});
  }
  const std::string oldTip(TrimSpace(git(dir, {"rev-parse", "HEAD"})));

  const char* tmp = ::getenv("TMPDIR");
  const std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/floor-msg-XXXXXX";
  std::vector<std::string> created(n);
  const auto newHash = [&](std::uint32_t i) -> const std::string& {
    return recreate[i] ? created[i] : hashes[i];
  };
  for (const std::uint32_t i : order) {
    if (!recreate[i])
      continue;
    auto info = parseShowOutput(hashes[i], show(dir, hashes[i]));
    if (!info)
      die("unexpected show output");
    std::vector<std::string> args{"commit-tree", info->Tree};
    for (std::uint32_t k = parents.start[i]; k < parents.start[i + 1]; ++k) {
      if (parents.at[k] == kNotListed)
        die("commit " + hashes[i] + ": a parent is not listed");
      args.push_back("-p");
      args.push_back(newHash(parents.at[k]));
    }

    const std::string message = NormalizeCommitMessage(info->Message) + "\n";
    std::string path = pattern;
    const int fd = ::mkstemp(path.data());
    if (fd < 0 ||
        ::write(fd, message.data(), message.size()) != static_cast<ssize_t>(message.size()) ||
        ::close(fd) != 0) {
      die("cannot write the message file");
    }
    args.push_back("-F");
    args.push_back(path);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      env.emplace_back(*e);
    const std::string_view* row = &edits[i * 5];
    env.push_back("GIT_AUTHOR_NAME=" + std::string(row[0]));
    env.push_back("GIT_AUTHOR_EMAIL=" + std::string(row[1]));
    env.push_back("GIT_AUTHOR_DATE=" + std::string(row[2]));
    env.push_back("GIT_COMMITTER_NAME=" + info->CommitterName);
    env.push_back("GIT_COMMITTER_EMAIL=" + info->CommitterEmail);
    env.push_back("GIT_COMMITTER_DATE=" + std::string(row[3]));
    created[i] = TrimSpace(git(dir, std::move(args), std::move(env)));
    ::unlink(path.c_str());
  }
  const auto tip = position.find(oldTip);
  if (tip == position.end())
    die("HEAD " + oldTip + " is not listed");
  const std::string reason = "chronoset apply: recreated " + std::to_string(recreated) + " of " +
                             std::to_string(n) + " commits";
  git(dir, {"update-ref", "-m", reason, ref, newHash(tip->second), oldTip});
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
