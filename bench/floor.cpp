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
// Export: rev-parse and the walk: one `git rev-list --parents HEAD`, every commit it lists read
// through one `git cat-file --batch-command --buffer` (chronoset reads them through several side
// by side, a batch of 512 each: the git work is the same). Apply: rev-parse, the branch, the
// dirty paths and the same walk; then, when a row was edited, a `cat-file --batch` only when a commit to
// recreate is listed without parents (a shallow clone's edge), the old tip, the commits to
// recreate (edited ones and their descendants, each after its parents) through a second
// `git log --no-walk=unsorted --stdin`, written through the program's own commit writer (one
// index-pack), then the ref lookup and one update-ref.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/gitrepo/commit_writer.h"
#include "internal/gitrepo/log.h"
#include "internal/gitrepo/repo.h"
#include "internal/platform/process.h"
#include "internal/platform/unicode.h"

namespace {

using chronoset::gitrepo::NormalizeCommitMessage;
using chronoset::gitrepo::detail::pinnedArgs;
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

// The one walk of the history that export and apply's first pass read: rev-list's listing,
// "<commit> <parent>..." a line, each commit then read through one cat-file, a window of
// questions at a time, its answers drained.
std::string walk(const std::string& dir) {
  CoProcess revList = start(dir, {"rev-list", "--parents", "HEAD"});
  revList.CloseInput();
  std::string listing;
  check(revList.ReadRest(listing));
  finish(revList);
  CoProcess catFile = start(dir, {"cat-file", "--batch-command", "--buffer"});
  const std::vector<std::string_view> lines = split(listing, '\n');
  constexpr std::size_t kWindow = 512;
  std::string questions;
  std::string answer;
  for (std::size_t from = 0; from < lines.size(); from += kWindow) {
    const std::size_t end = std::min(lines.size(), from + kWindow);
    questions.clear();
    std::size_t asked = 0;
    for (std::size_t i = from; i < end; ++i) {
      if (lines[i].empty())
        continue;
      questions.append("contents ").append(lines[i].substr(0, lines[i].find(' '))).append("\n");
      ++asked;
    }
    check(catFile.Write(questions + "flush\n"));
    for (; asked > 0; --asked) {
      answer.clear();
      auto header = catFile.ReadUntil('\n', answer);
      if (!header || !*header)
        die("cat-file: unexpected end of output");
      const std::size_t size = std::stoul(answer.substr(answer.rfind(' ') + 1));
      answer.clear();
      auto body = catFile.ReadExactly(size + 1, answer);
      if (!body || !*body)
        die("cat-file: unexpected end of output");
    }
  }
  finish(catFile);
  return listing;
}

void runExport(const std::string& dir) {
  git(dir, {"rev-parse", "--git-dir"});
  walk(dir);
}

// Every listed commit's parents as positions in the list, from the walk's listing;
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
  auto opened = chronoset::gitrepo::Open(dir);  // rev-parse --git-dir, as apply's own
  if (!opened)
    die(opened.error().Message());
  const chronoset::gitrepo::Repo& repo = *opened;
  const std::string ref(TrimSpace(git(dir, {"rev-parse", "--symbolic-full-name", "HEAD"})));
  git(dir, {"diff", "--name-only"});
  git(dir, {"diff", "--cached", "--name-only"});

  std::ifstream in(editsPath, std::ios::binary);
  const std::string editsText{std::istreambuf_iterator<char>(in), {}};
  if (!in)
    die("cannot read " + editsPath);
  const std::vector<std::string_view> edits = split(editsText, '\0');

  // The first pass: the listed hashes and every commit's parents, newest first, resolved to
  // positions oldest first once the whole list is known.
  std::vector<std::string> hashes;
  std::vector<std::string> parentHashes;
  std::vector<std::uint32_t> parentCount;
  const std::string listing = walk(dir);
  for (const std::string_view line : split(listing, '\n')) {
    if (line.empty())
      continue;
    const std::vector<std::string_view> fields = split(line, ' ');
    hashes.emplace_back(fields.front());
    for (std::size_t p = 1; p < fields.size(); ++p)
      parentHashes.emplace_back(fields[p]);
    parentCount.push_back(static_cast<std::uint32_t>(fields.size() - 1));
  }
  const std::size_t n = hashes.size();
  std::reverse(hashes.begin(), hashes.end());
  std::vector<std::uint32_t> walkStart(n + 1);  // where the walk's i-th commit's parents start
  for (std::size_t w = 0; w < n; ++w)
    walkStart[w + 1] = walkStart[w] + parentCount[w];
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
    const std::size_t w = n - 1 - i;
    for (std::uint32_t at = walkStart[w]; at < walkStart[w + 1]; ++at) {
      const auto found = position.find(parentHashes[at]);
      parents.at.push_back(found == position.end() ? kNotListed : found->second);
    }
    parents.start.push_back(static_cast<std::uint32_t>(parents.at.size()));
    edited[i] = edits[i * 5 + 4] == "1";
    anyEdited = anyEdited || edited[i];
  }
  if (!anyEdited)
    return;
  // A commit is recreated when its row was edited or any parent is recreated.
  std::vector<std::uint32_t> order;
  std::vector<std::string> wanted;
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
  auto writer = chronoset::gitrepo::CommitWriter::Start(
      {}, repo, [&](std::size_t k) { return std::to_string(k); });
  if (!writer)
    die(writer.error().Message());
  std::vector<std::string> created(n);
  std::vector<std::string> parentList;
  const auto write = [&](std::size_t k, chronoset::gitrepo::CommitInfo& info) {
    const std::uint32_t i = order[k];
    parentList.clear();
    for (std::uint32_t p = parents.start[i]; p < parents.start[i + 1]; ++p) {
      const std::uint32_t parent = parents.at[p];
      if (parent == kNotListed)
        die("commit " + hashes[i] + ": a parent is not listed");
      parentList.push_back(recreate[parent] ? created[parent] : hashes[parent]);
    }
    const std::string_view* row = &edits[i * 5];
    const chronoset::gitrepo::CommitMeta meta{NormalizeCommitMessage(info.Message) + "\n",
                                              std::string(row[0]),
                                              std::string(row[1]),
                                              std::string(row[2]),
                                              info.CommitterName,
                                              info.CommitterEmail,
                                              std::string(row[3])};
    auto hash = writer->Write(info.Tree, parentList, meta);
    if (!hash)
      die(hash.error().Message());
    created[i] = std::move(*hash);
    return chronoset::platform::Status();
  };
  check(chronoset::gitrepo::ReadCommits(repo, {}, wanted, write));
  check(writer->Close());

  git(dir, {"for-each-ref", std::string(chronoset::gitrepo::detail::kRefFormat), "refs/heads",
            "refs/tags", "refs/remotes"});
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
