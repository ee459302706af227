// The floor of export and apply: exactly the git processes each command starts, with the same
// arguments, environment and working directory, one after another through the same runner, their
// output drained and dropped. Whatever chronoset takes beyond this program's time is its own work.
//
//   floor export REPO         the queries of `chronoset export -repo REPO`
//   floor apply REPO EDITS    the queries and writes of `chronoset apply -repo REPO -file ...`
//
// REPO must be absolute. EDITS holds, per listed commit and oldest first, four NUL-terminated
// fields: author name, author email, and the author and committer dates as apply hands them to
// git ("@<seconds> <+hhmm>"). bench/edit_csv.py writes it from the same edited CSV that apply
// reads, so both sides create the same commits.
#include <stdlib.h>
#include <unistd.h>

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
using chronoset::platform::ProcessResult;
using chronoset::platform::RunCommand;
using chronoset::platform::TrimSpace;

[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "floor: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

std::string git(const std::string& dir, std::vector<std::string> args,
                std::optional<std::vector<std::string>> env = std::nullopt) {
  ProcessResult result = RunCommand({"git", std::move(args), dir, std::move(env)});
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
  if (edits.size() < hashes.size() * 4)
    die("the edits file has fewer rows than the repository has commits");
  for (const std::string& hash : hashes)
    show(dir, hash);

  const std::string oldTip(TrimSpace(git(dir, {"rev-parse", "HEAD"})));
  const char* tmp = ::getenv("TMPDIR");
  const std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/floor-msg-XXXXXX";
  std::unordered_map<std::string, std::string> rewritten;
  rewritten.reserve(hashes.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    auto info = parseShowOutput(hashes[i], show(dir, hashes[i]));
    if (!info)
      die("unexpected show output");
    std::vector<std::string> args{"commit-tree", info->Tree};
    for (const std::string& parent : info->Parents) {
      args.push_back("-p");
      args.push_back(rewritten.at(parent));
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
    const std::string_view* row = &edits[i * 4];
    env.push_back("GIT_AUTHOR_NAME=" + std::string(row[0]));
    env.push_back("GIT_AUTHOR_EMAIL=" + std::string(row[1]));
    env.push_back("GIT_AUTHOR_DATE=" + std::string(row[2]));
    env.push_back("GIT_COMMITTER_NAME=" + info->CommitterName);
    env.push_back("GIT_COMMITTER_EMAIL=" + info->CommitterEmail);
    env.push_back("GIT_COMMITTER_DATE=" + std::string(row[3]));
    std::string created(TrimSpace(git(dir, std::move(args), std::move(env))));
    ::unlink(path.c_str());
    rewritten.emplace(hashes[i], std::move(created));
  }
  git(dir, {"update-ref", ref, rewritten.at(oldTip), oldTip});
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
