// The repository handle and everything that runs git: one git process per query, run in the
// handle's directory, waited for, its output parsed. Nothing about the repository is cached
// between commands; only where the git program is, found once when the handle is opened.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace chronoset::gitrepo {

// One commit as git reports it; the dates are still text.
struct CommitInfo {
  std::string Hash;
  std::string AuthorDate;
  std::string CommitterDate;
  std::string Message;  // raw, with git's closing line feed
  std::string AuthorName;
  std::string AuthorEmail;
  std::string CommitterName;
  std::string CommitterEmail;
  std::vector<std::string> Parents;  // first parent first; empty for a root commit
  std::string Tree;
};

// What a new commit carries besides tree and parents; handed to git unchanged.
struct CommitMeta {
  std::string Message;
  std::string AuthorName;
  std::string AuthorEmail;
  std::string AuthorDate;
  std::string CommitterName;
  std::string CommitterEmail;
  std::string CommitterDate;
};

// One reference as for-each-ref lists it.
struct RefInfo {
  std::string Name;        // the full name: refs/tags/v1.0
  std::string Type;        // the type of the object it names: commit, tag, ...
  std::string Object;      // the object it names
  std::string TargetType;  // for a tag object, the type of the object the tag names; else empty
  std::string Target;      // for a tag object, the object the tag names
  bool Symbolic = false;   // a symbolic ref such as refs/remotes/origin/HEAD
};

// One reference move of a transaction: Name from Old to New.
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

  // Hashes of every commit reachable from HEAD, oldest first.
  platform::Result<std::vector<std::string>> RevListReverse(std::stop_token stop) const;
  platform::Result<CommitInfo> ShowCommit(std::stop_token stop, const std::string& hash) const;
  // The checked-out branch's name without "refs/heads/"; an error when HEAD is detached.
  platform::Result<std::string> CurrentBranch(std::stop_token stop) const;
  // Tracked paths with unstaged changes, then those with staged ones, each once.
  platform::Result<std::vector<std::string>> DirtyPaths(std::stop_token stop) const;
  platform::Result<std::string> HeadHash(std::stop_token stop) const;
  // The parents the commit object itself names, read raw with cat-file. In a shallow clone
  // `git show` lists none for the oldest commits although their objects name some.
  platform::Result<std::vector<std::string>> ObjectParents(std::stop_token stop,
                                                           const std::string& hash) const;
  // Writes one commit object and returns its hash; no reference moves.
  platform::Result<std::string> CommitTree(std::stop_token stop, const std::string& tree,
                                           const std::vector<std::string>& parents,
                                           const CommitMeta& meta) const;

  // Every reference under the given prefixes (refs/tags, ...), in git's order, from one
  // for-each-ref.
  platform::Result<std::vector<RefInfo>> ListRefs(std::stop_token stop,
                                                  const std::vector<std::string>& prefixes) const;
  // The object each named object finally stands for, tags followed to the end, from one
  // rev-parse.
  platform::Result<std::vector<std::string>> Peel(std::stop_token stop,
                                                  const std::vector<std::string>& names) const;
  // A tag object's raw bytes.
  platform::Result<std::string> CatTag(std::stop_token stop, const std::string& hash) const;
  // Writes a tag object of exactly these bytes, after git's checks of its form (mktag), and
  // returns its hash; no reference moves.
  platform::Result<std::string> MakeTag(std::stop_token stop, const std::string& object) const;
  // Moves every reference in one transaction: all of them, or none when any is no longer at its
  // Old value. The reason goes into each reflog.
  platform::Status UpdateRefs(std::stop_token stop, const std::string& reason,
                              const std::vector<RefUpdate>& updates) const;

  // Runs one git command here with the program's environment (PWD set to Dir) and returns its
  // standard output untouched. args[0] is the subcommand, which names the command in errors.
  platform::Result<std::string> run(std::stop_token stop,
                                    const std::vector<std::string>& args) const;

 private:
  explicit Repo(std::string dir) : Dir(std::move(dir)) {}
  friend platform::Result<Repo> Open(std::string_view path);

  // The git to start: the file found on PATH at Open while PATH is still what it was then;
  // empty otherwise, and the runner searches the PATH of the moment.
  const std::string& gitPath() const;
  // run, with input as the command's standard input.
  platform::Result<std::string> runWithInput(std::stop_token stop,
                                             const std::vector<std::string>& args,
                                             std::string_view input) const;

  std::string git_;          // git as found at Open; empty when it was not found
  std::string gitSearched_;  // the PATH it was found on
};

// A message as git prints it, without its trailing line feeds.
std::string NormalizeCommitMessage(std::string_view message);

// What git writes into a commit for a name or email handed to commit-tree: the value cut at a
// NUL, without leading and trailing "crud" (bytes up to space and . , : ; < > " \ '), without
// any <, > or line feed inside, and with each byte of invalid UTF-8 taken as Latin-1. git refuses
// a name for which this is empty.
std::string StoredIdent(std::string_view value);

namespace detail {
// The format of ShowCommit's `git show -s`: nine lines of fields, then the raw message.
inline constexpr std::string_view kShowFormat =
    "--format=%H%n%aI%n%cI%n%an%n%ae%n%cn%n%ce%n%P%n%T%n%B";
// The output's lines after trimming white space around the whole text; none for blank output.
std::vector<std::string> splitLines(std::string_view text);
// The format of ListRefs' for-each-ref: six fields, each ended by a NUL.
inline constexpr std::string_view kRefFormat =
    "--format=%(refname)%00%(objecttype)%00%(objectname)%00%(*objecttype)%00%(*objectname)%00"
    "%(symref)%00";
platform::Result<std::vector<RefInfo>> parseRefs(std::string_view output);
// ShowCommit's reading of git's output for hash: nine lines of fields, then the raw message.
platform::Result<CommitInfo> parseShowOutput(const std::string& hash, std::string_view output);
}  // namespace detail

}  // namespace chronoset::gitrepo
