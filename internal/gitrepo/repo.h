// The repository handle and everything that runs git, in the handle's directory: one process per
// query, except the commits themselves, which are read through one `git log` per pass and
// written through one `git fast-import`, each streamed (objects.h has the raw object streams). Every git command runs with the settings
// of kPinnedConfig, so the user's configuration cannot change what is read or written. Nothing
// about the repository is cached between commands; only where the git program is, found once
// when the handle is opened.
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

// One commit as git reports it; the dates are still text.
struct CommitInfo {
  std::string Hash;
  std::string AuthorDate;
  std::string CommitterDate;
  std::string Message;  // raw, as git prints it
  std::string AuthorName;
  std::string AuthorEmail;
  std::string CommitterName;
  std::string CommitterEmail;
  std::vector<std::string> Parents;  // first parent first; empty for a root commit
  std::string Tree;
  // The object ends after its headers: no blank line, no message, not even an empty one.
  bool NoMessage = false;
  std::string Encoding;  // the encoding header's value; empty without one
};

// What a new commit carries besides tree and parents. The dates are in git's internal form,
// "<seconds> <+|-><hhmm>"; names, emails and message are stored as git commit-tree stores them.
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

  // Both readings hand each commit to visit with its index as it arrives, through one `git log`;
  // nothing is held beyond the commit being visited. An error of visit stops the reading and is
  // returned unchanged.
  using CommitVisitor = std::function<platform::Status(std::size_t, CommitInfo&)>;
  // Every commit reachable from HEAD (with branches, from any local branch), newest first, in the
  // order of `git rev-list HEAD` (or `--branches`), the exact reverse of the file's order: one
  // walk, which lists a parent before its child where clocks disagree. The index counts from the
  // newest.
  platform::Status ReadHistory(std::stop_token stop, const CommitVisitor& visit,
                               bool branches = false) const;
  // The commits named, in that order.
  platform::Status ReadCommits(std::stop_token stop, const std::vector<std::string>& hashes,
                               const CommitVisitor& visit) const;
  // The checked-out branch's name without "refs/heads/"; an error when HEAD is detached.
  platform::Result<std::string> CurrentBranch(std::stop_token stop) const;
  // Tracked paths with unstaged changes, then those with staged ones, each once; none in a bare
  // repository, where git would refuse to compare.
  platform::Result<std::vector<std::string>> DirtyPaths(std::stop_token stop) const;
  platform::Result<std::string> HeadHash(std::stop_token stop) const;
  // The parents each commit object itself names, read raw through one `git cat-file --batch`. In
  // a shallow clone `git log` lists none for the oldest commits although their objects name some.
  platform::Result<std::vector<std::vector<std::string>>> ObjectParents(
      std::stop_token stop, const std::vector<std::string>& hashes) const;
  // Whether each commit object carries a signature (a gpgsig header), read as ObjectParents reads.
  platform::Result<std::vector<bool>> SignedCommits(std::stop_token stop,
                                                    const std::vector<std::string>& hashes) const;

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

 private:
  explicit Repo(std::string dir) : Dir(std::move(dir)) {}
  friend platform::Result<Repo> Open(std::string_view path);
  friend class CommitWriter;

  // The git to start: the file found on PATH at Open while PATH is still what it was then;
  // empty otherwise, and the runner searches the PATH of the moment.
  const std::string& gitPath() const;
  // Each commit's header (up to its blank line) through one `git cat-file --batch`.
  platform::Status readCommitHeaders(std::stop_token stop, const std::vector<std::string>& hashes,
                                     const std::function<void(std::string_view header)>& visit) const;
  // run, with input as the command's standard input.
  platform::Result<std::string> runWithInput(std::stop_token stop,
                                             const std::vector<std::string>& args,
                                             std::string_view input) const;

  std::string git_;          // git as found at Open; empty when it was not found
  std::string gitSearched_;  // the PATH it was found on
};

class Signer;

// Writes commit objects through one long-lived `git fast-import`: each object is built here
// exactly as `git commit-tree --no-gpg-sign` would build it from the same inputs, named here as
// git names it, and handed over as fast-import's commands for it, which write those bytes. No
// answer is awaited per commit: once per run, at Close, the names fast-import gave are checked
// against those made here. No reference moves.
class CommitWriter {
 public:
  // With write false the objects are only named, in this process: nothing reaches the
  // repository. With a signer, each object is signed as `git commit-tree -S` signs it and written
  // by `git hash-object` (fast-import cannot write a signature).
  static platform::Result<CommitWriter> Start(std::stop_token stop, const Repo& repo,
                                              bool write = true, const Signer* signer = nullptr);
  CommitWriter(CommitWriter&&) noexcept;
  ~CommitWriter();

  // Room for the names of that many commits, kept until Close, made at once: grown one commit at
  // a time, a history's worth of them would take up to twice their size.
  void Reserve(std::size_t commits);

  // Returns the new commit's name. Errors read "git fast-import: ..." (or hash-object) or name
  // what git would refuse, or are the signer's own (then SignFailed is true). A failure of git may
  // show at a later Write or at Close: FailedCommit tells which commit it belongs to.
  platform::Result<std::string> Write(const std::string& tree,
                                      const std::vector<std::string>& parents,
                                      const CommitMeta& meta);
  bool SignFailed() const;
  // The commit that the last failure of Write or Close belongs to, counted from 0 over the
  // commits that Write returned a name for; the one a failing Write was given is the next.
  std::size_t FailedCommit() const;
  // Checks the names, ends git's input and waits for it.
  platform::Status Close();

 private:
  struct State;
  explicit CommitWriter(std::unique_ptr<State> state);
  platform::Status handOver();
  platform::Error gitFailed(const platform::Error& err);
  platform::Status end(bool verify);
  std::unique_ptr<State> state_;
};

// A message as git prints it, without its trailing line feeds.
std::string NormalizeCommitMessage(std::string_view message);

// What git writes into a commit for a name or email handed to commit-tree: the value cut at a
// NUL, without leading and trailing "crud" (bytes up to space and . , : ; < > " \ '), without
// any <, > or line feed inside, and with each byte of invalid UTF-8 taken as Latin-1. git refuses
// a name for which this is empty.
std::string StoredIdent(std::string_view value);

// A full object name as git prints it: size lower-case hexadecimal digits (a Repo's HashSize).
bool IsObjectHash(std::string_view hash, std::size_t size);

// Why git would refuse to write a commit with this author or committer name (git's own words),
// or empty text when it would not.
std::string RefusedName(std::string_view name);

namespace detail {
// Settings that would change what the commands here print, pinned before every subcommand:
// signatures shown in logs, re-encoded output, mailmap, colour, quoted or relative paths.
inline constexpr std::string_view kPinnedConfig[] = {
    "log.showSignature=false", "i18n.logOutputEncoding=UTF-8",
    "log.mailmap=false",       "color.ui=never",
    "color.diff=never",        "core.quotePath=true",
    "diff.relative=false",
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
// The format of the `git log` streams: eleven lines of fields, then the raw message. The tenth
// is the encoding header's value, the eleventh the subject cut to one column, a single space only
// when the subject is empty: the one case in which the commit may have no message part, for which
// %B prints bytes from outside the object.
inline constexpr std::string_view kLogFormat =
    "--format=%H%n%aI%n%cI%n%an%n%ae%n%cn%n%ce%n%P%n%T%n%e%n%<(1,trunc)%s%n%B";
// The output's lines after trimming white space around the whole text; none for blank output.
std::vector<std::string> splitLines(std::string_view text);
// The format of ListRefs' for-each-ref: six fields, each ended by a NUL.
inline constexpr std::string_view kRefFormat =
    "--format=%(refname)%00%(objecttype)%00%(objectname)%00%(*objecttype)%00%(*objectname)%00"
    "%(symref)%00";
platform::Result<std::vector<RefInfo>> parseRefs(std::string_view output);
// The reading of one commit's record of the log for hash: eleven lines of fields, then the raw
// message. NoMessage is set where the subject is empty, for the caller to settle from the object.
platform::Result<CommitInfo> parseShowOutput(const std::string& hash, std::string_view output);
// Whether a commit with this encoding header (empty: none) is in UTF-8, which git then prints as
// it is stored.
bool namesUtf8(std::string_view encoding);
// A commit object's header: its lines up to the blank one, each with its line feed.
std::string_view commitHeader(std::string_view object);
// Whether a commit's header holds a signature (gpgsig, or gpgsig-sha256 in SHA-256).
bool isSigned(std::string_view header);
// What `git log` prints of a commit object, read from the object itself: the tree, the parents,
// the author's and committer's names and emails, the message and NoMessage (the dates stay
// empty). Nothing where git would print something else: a message it re-encodes (an encoding
// header other than UTF-8), a NUL byte, an identity line it cannot split.
std::optional<CommitInfo> commitFromObject(const std::string& hash, std::string_view object);
// The object `git commit-tree --no-gpg-sign` writes for these inputs when i18n.commitEncoding is
// encoding (empty: UTF-8), in a repository whose object names have hashSize digits, or git's
// reason for refusing it.
platform::Result<std::string> CommitObject(const std::string& tree,
                                           const std::vector<std::string>& parents,
                                           const CommitMeta& meta, std::string_view encoding,
                                           std::size_t hashSize);
// git's cleaning of a name or email before it writes it: cut at a NUL, without leading and
// trailing crud, without any <, > or line feed inside.
std::string withoutCrud(std::string_view value);
// Each byte that does not begin a sequence git takes as UTF-8 becomes the character of that byte
// in Latin-1, as git does to every commit it writes in UTF-8.
std::string RepairUtf8(std::string_view text);
}  // namespace detail

}  // namespace chronoset::gitrepo
