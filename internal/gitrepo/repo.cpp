// The repository handle: where git is, how one git command runs here, and the queries and ref
// updates that take one process each.
#include "internal/gitrepo/repo.h"

#include <span>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <unordered_set>

#include "internal/gitrepo/stream.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/unicode.h"

namespace chronoset::gitrepo {

using detail::failureText;
using detail::finish;
using detail::streamFailure;
using platform::Errorf;
using platform::Fail;
using platform::Result;
using platform::TrimSpace;

namespace {

constexpr std::string_view kBranchPrefix = "refs/heads/";

// Every git child is started from this: the pinned settings before its arguments, and an
// environment that cannot point it at another repository than the one found from dir. Replace
// refs are off: a graft or a replacement would show another history than the one stored, and
// the rewrite would bake it in.
platform::Command gitCommand(const std::string& git, const std::string& dir,
                             const std::vector<std::string>& args,
                             std::vector<std::string> env = {}) {
  platform::Command command{"git", detail::pinnedArgs(args), dir, std::nullopt, git};
  command.ExtraEnv = std::move(env);
  command.ExtraEnv.emplace_back("GIT_NO_REPLACE_OBJECTS=1");
  command.Unset.assign(std::begin(detail::kRepoLocationEnv), std::end(detail::kRepoLocationEnv));
  return command;
}

Result<std::string> runGit(std::stop_token stop, const std::string& git, const std::string& dir,
                           const std::vector<std::string>& args, int input = -1) {
  platform::Command command = gitCommand(git, dir, args);
  command.Stdin = input;
  platform::ProcessResult result = platform::RunCommand(command, std::move(stop));
  if (!result.Ok())
    return Fail(Errorf("git %s: %s", args.front(), failureText(result)));
  return std::move(result.Stdout);
}

}  // namespace

Result<Repo> Open(std::string_view path) {
  auto dir = platform::Abs(path);
  if (!dir)
    return Fail(Errorf("resolve repo path: %w", dir.error()));
  // A hook's GIT_DIR, or one left set in a shell, would otherwise take git elsewhere without a
  // word: say which were set, since none reaches git.
  std::string ignored;
  for (const std::string_view name : detail::kRepoLocationEnv) {
    if (std::getenv(std::string(name).c_str()) != nullptr)
      ignored += (ignored.empty() ? "" : ",") + std::string(name);
  }
  if (!ignored.empty()) {
    platform::log::Warn(
        "ignored git environment variables; chronoset works on the repository that -repo names",
        {{"vars", ignored}});
  }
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
  auto checked = repo.run(
      {}, {"rev-parse", "--is-bare-repository", "--git-path", "objects", "--show-object-format"});
  if (!checked)
    return Fail(Errorf("not a git repository: %w", checked.error()));
  // Whether it is bare on the first line, the object directory, then the object format on the
  // last line: the directory's name may hold line feeds.
  const std::string_view out = *checked;
  const std::size_t first = out.find('\n');
  const std::size_t last = out.rfind('\n', out.size() - 2);
  if (first == std::string_view::npos || last == std::string_view::npos || last <= first ||
      !out.ends_with('\n')) {
    return Fail(Errorf("git rev-parse: unexpected output %q", out));
  }
  repo.Bare = out.substr(0, first) == "true";
  repo.ObjectsDir = out.substr(first + 1, last - first - 1);
  if (!repo.ObjectsDir.starts_with('/'))
    repo.ObjectsDir = repo.Dir + "/" + repo.ObjectsDir;
  const std::string_view format = out.substr(last + 1, out.size() - last - 2);
  if (format == "sha1") {
    repo.HashSize = 40;
  } else if (format == "sha256") {
    repo.HashSize = 64;
  } else {
    return Fail(Errorf("git rev-parse: unsupported object format %q", format));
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
  // Both arms are const std::string lvalues, so the result refers to the member or to the static
  // and never to a temporary. The comparison is of the PATH's text, not of pointers.
  return searched != nullptr && gitSearched_ == searched ? git_ : none;
}

Result<std::string> Repo::run(std::stop_token stop, const std::vector<std::string>& args) const {
  return runGit(std::move(stop), gitPath(), Dir, args);
}

Result<std::string> Repo::runReading(std::stop_token stop, const std::vector<std::string>& args,
                                     int fd) const {
  return runGit(std::move(stop), gitPath(), Dir, args, fd);
}

Result<platform::CoProcess> Repo::start(std::stop_token stop, const std::vector<std::string>& args,
                                        std::vector<std::string> env) const {
  auto git =
      platform::CoProcess::Start(gitCommand(gitPath(), Dir, args, std::move(env)), std::move(stop));
  if (!git)
    return Fail(Errorf("git %s: %s", args.front(), git.error().Message()));
  return git;
}

Result<std::string> Repo::CurrentBranch(std::stop_token stop) const {
  // The full name, not the abbreviated one: "--abbrev-ref" prints "heads/main" when a tag is
  // also called "main", which would name another branch.
  TRY_ASSIGN(const std::string out,
             run(std::move(stop), {"rev-parse", "--symbolic-full-name", "HEAD"}));
  const std::string_view name = TrimSpace(out);
  // A detached HEAD prints plain "HEAD", which lacks the prefix. Only the prefix is cut, so
  // "refs/heads/feature/x" gives "feature/x" with its slash.
  if (!name.starts_with(kBranchPrefix) || name.size() == kBranchPrefix.size()) {
    return Fail(platform::Error("detached HEAD: cannot determine current branch"));
  }
  return std::string(name.substr(kBranchPrefix.size()));
}

Result<std::vector<std::string>> Repo::DirtyPaths(std::stop_token stop) const {
  if (Bare)
    return std::vector<std::string>{};  // no working tree, no index to differ from it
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

// On a branch without commits rev-parse fails, so the caller gets an error rather than an empty
// hash.
Result<std::string> Repo::HeadHash(std::stop_token stop) const {
  TRY_ASSIGN(const std::string out, run(std::move(stop), {"rev-parse", "HEAD"}));
  return std::string(TrimSpace(out));
}

Result<std::string> Repo::runWithInput(std::stop_token stop, const std::vector<std::string>& args,
                                       std::string_view input) const {
  TRY_ASSIGN(platform::CoProcess git, start(std::move(stop), args));
  if (platform::Status fed = git.Write(input); !fed)
    return Fail(streamFailure(git, args.front(), fed.error().Message()));
  // The input has to be closed before the output is read to its end: a command that reads until
  // end of input would otherwise keep waiting while ReadRest waits for it.
  git.CloseInput();
  std::string out;
  TRY(git.ReadRest(out));
  TRY(finish(git, args.front()));
  return out;
}

Result<std::vector<RefInfo>> Repo::ListRefs(std::stop_token stop,
                                            const std::vector<std::string>& prefixes) const {
  std::vector<std::string> args{"for-each-ref", std::string(detail::kRefFormat)};
  // The prefixes follow the format as patterns. With none given, for-each-ref lists all
  // references.
  args.insert(args.end(), prefixes.begin(), prefixes.end());
  TRY_ASSIGN(const std::string out, run(std::move(stop), args));
  return detail::parseRefs(out);
}

Result<std::vector<std::string>> Repo::Peel(std::stop_token stop,
                                            const std::vector<std::string>& names) const {
  std::vector<std::string> args{"rev-parse"};
  // The suffix "^{}" makes git follow tags until something else is reached; a name that is no tag
  // yields its own object.
  for (const std::string& name : names)
    args.push_back(name + "^{}");
  TRY_ASSIGN(const std::string out, run(std::move(stop), args));
  std::vector<std::string> objects = detail::splitLines(out);
  // Callers match objects to names by position, so a differing count is an error rather than a
  // shifted list.
  if (objects.size() != names.size())
    return Fail(Errorf("git rev-parse: %d objects for %d names", objects.size(), names.size()));
  return objects;
}

platform::Status Repo::UpdateRefs(std::stop_token stop, const std::string& reason,
                                  const std::vector<RefUpdate>& updates) const {
  // prepare locks every ref and checks its old value before commit moves any.
  std::string input = "start\n";
  for (const RefUpdate& update : updates) {
    // The line formats differ: create takes the new value, delete the old one, and update the new
    // one before the old. Giving the old value is what lets git refuse a reference that has moved
    // meanwhile.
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

namespace detail {

std::vector<std::string> pinnedArgs(const std::vector<std::string>& args) {
  std::vector<std::string> pinned;
  // Each setting takes two arguments, "-c" and its value: nine settings make 18, and the
  // subcommand follows at index 18. git reads "-c" as configuration only before the subcommand.
  pinned.reserve(2 * (std::size(kPinnedConfig) + std::size(kMemoryConfig)) + args.size());
  using Settings = std::span<const std::string_view>;
  // The spans give the two arrays, which differ in length and so in type, one type to loop over.
  for (const Settings settings : {Settings(kPinnedConfig), Settings(kMemoryConfig)}) {
    for (const std::string_view setting : settings) {
      pinned.emplace_back("-c");
      pinned.emplace_back(setting);
    }
  }
  pinned.insert(pinned.end(), args.begin(), args.end());
  return pinned;
}

Result<std::vector<RefInfo>> parseRefs(std::string_view output) {
  std::vector<RefInfo> refs;
  std::string_view rest = output;
  while (!rest.empty()) {
    // The fields are views into output, cut at NULs and copied into strings when the record is
    // complete. One malformed record fails the whole call, so no partial list is returned.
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
    // The order is that of kRefFormat and of RefInfo's members, and all three must change
    // together. The sixth field is the target of a symbolic ref, kept only as whether there is
    // one.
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
    // For the last line lf is npos and substr takes all that remains. Blank lines inside the text
    // stay as empty entries: "a\n\nb\n" gives "a", "" and "b", which is why DirtyPaths skips empty
    // ones.
    lines.emplace_back(text.substr(0, lf));
    if (lf == std::string_view::npos)
      break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace detail
}  // namespace chronoset::gitrepo
