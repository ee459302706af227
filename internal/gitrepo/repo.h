// The repository handle: how one git command runs in the handle's directory, and the queries and
// ref updates that take one process each. The streams that read and write many objects through
// one process build on it: log.h (commits read), commit_writer.h (commits written), objects.h
// (raw objects read and written). Every git command runs with the settings of kPinnedConfig, so
// the user's configuration cannot change what is read or written. Nothing about the repository
// is cached between commands; only where the git program is, found once when the handle is
// opened.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/process.h"

namespace chronoset::gitrepo {

// One reference as for-each-ref lists it.
struct RefInfo {
  std::string Name;        // the full name: refs/tags/v1.0
  std::string Type;        // the type of the object it names: commit, tag, ...
  std::string Object;      // the object it names
  std::string TargetType;  // for a tag object, the type of the object the tag names; else empty
  std::string Target;      // for a tag object, the object the tag names
  bool Symbolic = false;   // a symbolic ref such as refs/remotes/origin/HEAD
};

// One reference move of a transaction: Name from Old to New. An empty Old creates the reference
// (it must not exist yet); an empty New deletes it.
struct RefUpdate {
  std::string Name;
  std::string New;
  std::string Old;
};

class Repo;
platform::Result<Repo> Open(std::string_view path);

class Repo {
 public:
  // The directory the user named, absolute and lexically cleaned. git finds the repository
  // itself by searching upwards from here.
  std::string Dir;
  // The length of an object name in the repository's object format: 40 hexadecimal digits for
  // SHA-1, 64 for SHA-256. Everything that checks or builds an object name goes by it.
  std::size_t HashSize = 40;
  // A bare repository (a mirror clone, a server's): no working tree and no index.
  bool Bare = false;
  // The object directory git stores packs under (objects/pack/), absolute; for a linked work
  // tree, the main repository's.
  std::string ObjectsDir;

  // The checked-out branch's name without "refs/heads/"; an error when HEAD is detached.
  platform::Result<std::string> CurrentBranch(std::stop_token stop) const;
  // Tracked paths with unstaged changes, then those with staged ones, each once; none in a bare
  // repository, where git would refuse to compare.
  platform::Result<std::vector<std::string>> DirtyPaths(std::stop_token stop) const;
  platform::Result<std::string> HeadHash(std::stop_token stop) const;
  // Every reference under the given prefixes (refs/tags, ...), in git's order, from one
  // for-each-ref.
  platform::Result<std::vector<RefInfo>> ListRefs(std::stop_token stop,
                                                  const std::vector<std::string>& prefixes) const;
  // The object each named object finally stands for, tags followed to the end, from one
  // rev-parse.
  platform::Result<std::vector<std::string>> Peel(std::stop_token stop,
                                                  const std::vector<std::string>& names) const;
  // Moves every reference in one transaction: all of them, or none when any is no longer at its
  // Old value. The reason goes into each reflog.
  platform::Status UpdateRefs(std::stop_token stop, const std::string& reason,
                              const std::vector<RefUpdate>& updates) const;

  // Runs one git command here with the program's environment (PWD set to Dir, none of
  // detail::kRepoLocationEnv, replace refs off) and returns its standard output untouched.
  // args[0] is the subcommand, which names the command in errors.
  platform::Result<std::string> run(std::stop_token stop,
                                    const std::vector<std::string>& args) const;
  // Starts one git command here as run does, to talk to while it runs; env holds NAME=value
  // entries added to its environment.
  platform::Result<platform::CoProcess> start(std::stop_token stop,
                                              const std::vector<std::string>& args,
                                              std::vector<std::string> env = {}) const;
  // run, with input as the command's standard input.
  platform::Result<std::string> runWithInput(std::stop_token stop,
                                             const std::vector<std::string>& args,
                                             std::string_view input) const;
  // run, with the file open at fd (read from its offset) as the command's standard input.
  platform::Result<std::string> runReading(std::stop_token stop,
                                           const std::vector<std::string>& args, int fd) const;

 private:
  explicit Repo(std::string dir) : Dir(std::move(dir)) {}
  friend platform::Result<Repo> Open(std::string_view path);

  // The git to start: the file found on PATH at Open while PATH is still what it was then;
  // empty otherwise, and the runner searches the PATH of the moment.
  const std::string& gitPath() const;
  std::string git_;          // git as found at Open; empty when it was not found
  std::string gitSearched_;  // the PATH it was found on
};

namespace detail {
// Settings that would change what the commands here print, pinned before every subcommand:
// signatures shown in logs, re-encoded output, mailmap, colour, quoted or relative paths.
inline constexpr std::string_view kPinnedConfig[] = {
    "log.showSignature=false",
    "i18n.logOutputEncoding=UTF-8",
    "log.mailmap=false",
    "color.ui=never",
    "color.diff=never",
    "core.quotePath=true",
    "diff.relative=false",
    // The commit writer reads back the index git makes of the pack it hands over.
    "pack.indexVersion=2",
};
// Settings that bound the memory a long walk holds: git maps pack files in windows of at most
// 8 MiB and keeps at most 32 MiB of them mapped. By default it maps a whole pack of up to 1 GiB
// at once, and a walk of a million commits touches nearly all of a 500 MB pack: that many
// megabytes counted as its own, where with these each git process holds some 470 fewer (the
// pack's index, 140 MB there, is still mapped whole) and takes no longer.
inline constexpr std::string_view kMemoryConfig[] = {
    "core.packedGitWindowSize=8m",
    "core.packedGitLimit=32m",
};
// Variables that point git at another repository, work tree, index or object store than the one
// it finds from the directory it runs in; none of them reaches a git command.
inline constexpr std::string_view kRepoLocationEnv[] = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",
    "GIT_NAMESPACE",
};
// The argument list that runs args with every setting of kPinnedConfig and kMemoryConfig.
std::vector<std::string> pinnedArgs(const std::vector<std::string>& args);
// The output's lines after trimming white space around the whole text; none for blank output.
std::vector<std::string> splitLines(std::string_view text);
// The format of ListRefs' for-each-ref: six fields, each ended by a NUL.
inline constexpr std::string_view kRefFormat =
    "--format=%(refname)%00%(objecttype)%00%(objectname)%00%(*objecttype)%00%(*objectname)%00"
    "%(symref)%00";
platform::Result<std::vector<RefInfo>> parseRefs(std::string_view output);
}  // namespace detail

}  // namespace chronoset::gitrepo
