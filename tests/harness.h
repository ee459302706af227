// Helpers for the end-to-end tests: temporary directories, real git repositories with pinned
// identities and dates, and runs of the built chronoset binary with the user's own git
// configuration kept out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace chronoset::e2e {

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

struct RunResult {
  int Status = -1;  // exit status, or -1 when the program did not exit normally
  std::string Stdout;
  std::string Stderr;
};

// The environment every child of a test gets: PATH, HOME, TMPDIR, TZ and the git settings that
// keep global and system configuration out, with identities and dates pinned. Entries of extra
// replace or add to it.
std::vector<std::string> TestEnv(const std::string& home,
                                 const std::map<std::string, std::string>& extra = {});

// Runs a program (looked up on the test's PATH) in dir with the environment given.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& dir, const std::vector<std::string>& env);

// Runs the chronoset binary under test.
RunResult Chronoset(const std::vector<std::string>& args, const std::string& dir,
                    const std::vector<std::string>& env);

struct TerminalResult {
  int Status = -1;     // exit status, or -1 when the program did not exit normally
  std::string Output;  // every byte the program wrote to the terminal, in order
};

// Runs a program as an interactive shell would: standard input, output and error are one new
// pseudo-terminal of 80x24 that is the program's controlling terminal, with the program in its
// foreground. The terminal passes output through unchanged ("\n" is not made "\r\n"), so the
// bytes compare exactly. A program still running after timeout is killed and fails the test.
TerminalResult RunInTerminal(const std::string& program, const std::vector<std::string>& args,
                             const std::string& dir, const std::vector<std::string>& env,
                             std::chrono::seconds timeout = std::chrono::seconds(120));

// Runs the chronoset binary under test on a terminal.
TerminalResult ChronosetInTerminal(const std::vector<std::string>& args, const std::string& dir,
                                   const std::vector<std::string>& env);

// Replaces the date and time at the start of every log line with "DATE TIME".
std::string MaskLogTimes(std::string_view text);

// The object format a test repository is made with (git init --object-format).
enum class ObjectFormat { Sha1, Sha256 };

// For a suite that runs in both formats, a fixture with the format as its parameter:
//   INSTANTIATE_TEST_SUITE_P(, Suite, ::testing::ValuesIn(kObjectFormats), ObjectFormatName);
inline constexpr ObjectFormat kObjectFormats[] = {ObjectFormat::Sha1, ObjectFormat::Sha256};
std::string ObjectFormatName(const ::testing::TestParamInfo<ObjectFormat>& info);
void PrintTo(ObjectFormat format, std::ostream* os);

// A git repository in its own temporary directory (the "repo" subdirectory), with a home
// directory beside it.
class GitRepo {
 public:
  explicit GitRepo(ObjectFormat format = ObjectFormat::Sha1);

  const std::string& Dir() const { return dir_; }
  // The length of an object name here: 40 or 64 hexadecimal digits.
  std::size_t HashSize() const { return format_ == ObjectFormat::Sha256 ? 64 : 40; }
  const std::string& Home() const { return tmp_.Path(); }
  std::string Tmp(std::string_view name) const { return tmp_ / name; }
  std::vector<std::string> Env(const std::map<std::string, std::string>& extra = {}) const {
    return TestEnv(tmp_.Path(), extra);
  }

  // Runs git here; a failure fails the current test. Returns the trimmed standard output.
  std::string Git(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& extra = {}) const;
  // Adds a new file to the work tree, stages it and commits with the given author and date
  // (committer date the same unless given).
  std::string Commit(const std::string& message, const std::string& authorName = "Alice",
                     const std::string& authorEmail = "alice@example.com",
                     const std::string& date = "2024-01-02T03:04:05+02:00",
                     const std::string& committerDate = "") const;
  void WriteFile(const std::string& relative, const std::string& content) const;
  std::string ReadFile(const std::string& relative) const;

  RunResult Chronoset(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& extra = {}) const {
    return e2e::Chronoset(args, dir_, Env(extra));
  }
  // The chronoset binary under test with its standard error (and input and output) on a terminal.
  TerminalResult ChronosetInTerminal(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& extra = {}) const {
    return e2e::ChronosetInTerminal(args, dir_, Env(extra));
  }

  // Makes n commits on main of a repository that has none, all in one git fast-import: the empty
  // tree, messages "commit 1" to "commit n", pinned identities and dates a minute apart.
  void AddCommits(int n) const;

 private:
  TempDir tmp_;
  std::string dir_;
  ObjectFormat format_;
};

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& content);

}  // namespace chronoset::e2e

namespace chronoset::e2e {

// One commit of a test history, written byte for byte as a commit object (git hash-object), so
// that a fixture can hold what real histories hold and git's own commands would not write:
// signatures, mergetags, encodings, identities that git would clean up, skewed clocks.
struct RawCommit {
  std::string tree;  // empty: the empty tree
  std::vector<std::string> parents;
  std::string message;  // exactly the message bytes
  std::string authorName = "Alice";
  std::string authorEmail = "alice@example.com";
  std::string authorDate = "2024-01-02T03:04:05+02:00";  // RFC 3339
  std::string committerName = "Carol";
  std::string committerEmail = "carol@example.com";
  std::string committerDate = "2024-01-02T03:04:05+02:00";
  std::string headers;  // further header lines after the committer, each ending in a line feed
};

// Writes the commit and returns its hash; no reference moves.
std::string MakeCommit(const GitRepo& repo, const RawCommit& commit);

// Writes a commit object of exactly these bytes and returns its hash.
std::string WriteCommitObject(const GitRepo& repo, const std::string& object);

// A gpgsig header as a signing git writes it (the signature is not checked by anything here).
std::string SignatureHeader(std::string_view name = "gpgsig");
// The signature header a signing git writes in this repository's object format: gpgsig, or
// gpgsig-sha256 in a SHA-256 repository.
std::string CommitSignatureHeader(const GitRepo& repo);

// One tag object, written byte for byte (git hash-object), signed ones included.
struct RawTag {
  std::string object;
  std::string type = "commit";
  std::string name;
  std::string tagger = "Tagger <tagger@example.com> 1577836800 +0000";
  std::string message;     // exactly the message bytes
  bool signature = false;  // a PGP signature block after the message, as git tag -s writes it
};

// Writes the tag object and returns its hash; no reference moves.
std::string MakeTag(const GitRepo& repo, const RawTag& tag);

// The signature block MakeTag appends.
inline constexpr const char* kTagSignature =
    "-----BEGIN PGP SIGNATURE-----\n\niQEzBAABCAAdFiEEexampleexampleFAmV0ZXN0\n=abcd\n"
    "-----END PGP SIGNATURE-----\n";

inline constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

}  // namespace chronoset::e2e

namespace chronoset::e2e {

// Everything a refused or failed command must leave as it was: where HEAD points, every
// reference, the index entries and the state of the work tree, as one text to compare.
std::string RepoState(const GitRepo& repo);

// The names of the commit message files left in dir.
std::vector<std::string> MessageFiles(const std::string& dir);

// A fake git first on PATH: it logs each subcommand (in the script, $sub: the first argument
// after the pinned -c settings), runs the test's own script, lets the at-th
// run of one subcommand run an action of the test's (fail, move a branch, kill its caller), and
// otherwise hands over to the real git. A script or action that exits ends that run there.
// The git subcommands one walk of the history starts, in their order: the listing, then its four
// readers, whatever the length of the history.
inline const std::string kWalkGit = "rev-list\ncat-file\ncat-file\ncat-file\ncat-file\n";

class FakeGit {
 public:
  // Installs the script as dir/git; with realGit false, nothing falls through to git.
  explicit FakeGit(std::string dir, const std::string& script = "", bool realGit = true);

  // The environment that puts the fake first on PATH, with a fresh log; cmd and at choose the
  // run whose action is executed.
  std::map<std::string, std::string> Env(const std::string& cmd = "", int at = 0,
                                         const std::string& action = "") const;
  // The subcommands run since the last Env, one per line.
  std::string Log() const;

  // An action that fails the run the way git fails.
  static constexpr const char* kFail = "printf '  injected failure\\n\\n' >&2; exit 1";
  // An action for a git log stream (the walk of the history or the commits asked on its input), or
  // for a cat-file of commits without a NUL byte: the real git gives the first n commits, then the
  // action then runs.
  static std::string AfterCommits(int n, const std::string& then);

 private:
  std::string dir_;
};

// Replaces every occurrence of from in text with to and returns how many there were.
std::size_t ReplaceAll(std::string& text, std::string_view from, std::string_view to);

}  // namespace chronoset::e2e
