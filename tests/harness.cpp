/*
 * Backs the end-to-end tests: it builds throwaway git repositories, runs programs in them under a
 * fixed environment and captures what they print. TestEnv makes that environment, RunProgram runs
 * a program with its output captured and RunInTerminal runs one on a pseudo-terminal, both finding
 * it through the PATH they are given. GitRepo drives the real git through RunProgram, while
 * MakeCommit and MakeTag write raw objects that hash-object stores. FakeGit installs a shell
 * script in git's place, steered by the variables its Env returns and leaving a log that Log reads
 * back. Trouble in a helper is mostly recorded as a test failure, after which the helper still
 * returns a result.
 */
#include "tests/harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/gitrepo/object_format.h"
#include "internal/platform/process.h"
#include "internal/platform/sys.h"
#include "internal/platform/timestamp.h"
#include "internal/platform/unicode.h"

namespace chronoset::e2e {

TempDir::TempDir() {
  std::string pattern = "/tmp/chronoset-test-XXXXXX";
  // mkdtemp replaces the X's in the string's own buffer, so pattern holds the real path only after
  // this call.
  if (::mkdtemp(pattern.data()) == nullptr)
    std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  // With the error_code overload a failed removal does not throw, and an exception leaving a
  // destructor would end the whole test process.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TestEnv(const std::string& home,
                                 const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env{
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", home},
      {"TMPDIR", home},
      {"TZ", "UTC"},
      {"LANG", "C.UTF-8"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_AUTHOR_NAME", "Test Author"},
      {"GIT_AUTHOR_EMAIL", "author@example.com"},
      {"GIT_AUTHOR_DATE", "2024-01-01T00:00:00Z"},
      {"GIT_COMMITTER_NAME", "Test Committer"},
      {"GIT_COMMITTER_EMAIL", "committer@example.com"},
      {"GIT_COMMITTER_DATE", "2024-01-01T00:00:00Z"},
  };
  // Names are unique in the map, so a PATH in extra takes the place of the default one instead of
  // giving the child two PATH entries. The entries come out sorted by name.
  for (const auto& [name, value] : extra)
    env[name] = value;
  std::vector<std::string> entries;
  for (const auto& [name, value] : env)
    entries.push_back(name + "=" + value);
  return entries;
}

namespace {

// The program on the test environment's PATH, not the test runner's.
std::string lookPath(const std::string& program, const std::vector<std::string>& env) {
  // A name with a slash is already a path and is not searched for, as in a shell.
  if (program.find('/') != std::string::npos)
    return program;
  for (const std::string& entry : env) {
    if (!entry.starts_with("PATH="))
      continue;
    std::stringstream dirs(entry.substr(5));
    for (std::string d; std::getline(dirs, d, ':');) {
      const std::string candidate = d + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
  }
  return program;
}

// The pointers lead into the caller's strings, which must outlive the result and stay unchanged
// while it is used. The null at the end is how execve finds the end of the list.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& dir, const std::vector<std::string>& env) {
  const std::string path = lookPath(program, env);
  platform::ProcessResult r = platform::RunCommand({path, args, dir, env});
  RunResult result{-1, std::move(r.Stdout), std::move(r.Stderr)};
  // A non-zero exit is a normal result that the caller judges by Status: "exit status 3" loses its
  // 12-character prefix and gives 3. Any other failure leaves Status at -1 and fails the test.
  if (r.Ok()) {
    result.Status = 0;
  } else if (r.Failure.starts_with("exit status ")) {
    result.Status = std::stoi(r.Failure.substr(12));
  } else {
    ADD_FAILURE() << program << ": " << r.Failure << "\n" << result.Stderr;
  }
  return result;
}

RunResult Chronoset(const std::vector<std::string>& args, const std::string& dir,
                    const std::vector<std::string>& env) {
  return RunProgram(CHRONOSET_BIN, args, dir, env);
}

TerminalResult RunInTerminal(const std::string& program, const std::vector<std::string>& args,
                             const std::string& dir, const std::vector<std::string>& env,
                             std::chrono::seconds timeout) {
  TerminalResult result;
  // O_NOCTTY keeps the terminal from becoming the test process's own controlling one, and
  // O_CLOEXEC keeps the master out of the program that the child executes.
  platform::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  char name[128];
  // The terminal side can be opened only after grantpt and unlockpt, so the order of these calls
  // matters.
  if (!master.Valid() || ::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0 ||
      ::ptsname_r(master.Get(), name, sizeof name) != 0) {
    ADD_FAILURE() << "pseudo-terminal: " << std::strerror(errno);
    return result;
  }
  // Held open here until the end, so that reading the master never fails while the child
  // starts or after it exits.
  platform::UniqueFd terminal(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios mode{};
  const winsize size{24, 80, 0, 0};
  if (!terminal.Valid() || ::tcgetattr(terminal.Get(), &mode) != 0) {
    ADD_FAILURE() << "open " << name << ": " << std::strerror(errno);
    return result;
  }
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // Both settings are made before the fork, so the program finds them in place from its first
  // write.
  if (::tcsetattr(terminal.Get(), TCSANOW, &mode) != 0 ||
      ::ioctl(terminal.Get(), TIOCSWINSZ, &size) != 0) {
    ADD_FAILURE() << "set up " << name << ": " << std::strerror(errno);
    return result;
  }

  // Everything that allocates memory is prepared here, because the child may not allocate between
  // fork and execve. The program sees its name as the caller gave it in argv[0], while path is the
  // file that is executed.
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = env;
  const std::vector<char*> argv = cStrings(argStrings);
  const std::vector<char*> envp = cStrings(envStrings);
  const std::string path = lookPath(program, env);

  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return result;
  }
  // A set-up step that fails ends the child with 126 and a failed execve with 127. The parent sees
  // either as an ordinary exit status, so a test that gets one of these may have a program that
  // never started.
  if (pid == 0) {
    // A session of its own makes the terminal the child's controlling one, its group the
    // foreground. Only async-signal-safe calls until exec.
    if (::setsid() < 0 || ::ioctl(terminal.Get(), TIOCSCTTY, 0) != 0)
      ::_exit(126);
    // The copies made by dup2 do not inherit close-on-exec, so they stay open in the program while
    // the original descriptor closes.
    for (int fd = 0; fd <= 2; ++fd) {
      if (::dup2(terminal.Get(), fd) < 0)
        ::_exit(126);
    }
    if (!dir.empty() && ::chdir(dir.c_str()) != 0)
      ::_exit(126);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  bool exited = false;
  char buffer[4096];
  // Each round reads what is there first and asks about the child only when nothing was read. This
  // keeps the child from blocking on a full terminal buffer while the parent waits for it to exit.
  for (;;) {
    // Once the child is gone, whatever it wrote is already waiting: drain it without waiting.
    pollfd ready{master.Get(), POLLIN, 0};
    const int n = ::poll(&ready, 1, exited ? 0 : 20);
    if (n > 0 && (ready.revents & POLLIN) != 0) {
      const ssize_t got = ::read(master.Get(), buffer, sizeof buffer);
      if (got > 0) {
        result.Output.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
    }
    // A signal that interrupts poll says nothing about the output, so the round is simply
    // repeated.
    if (n < 0 && errno == EINTR)
      continue;
    if (exited)
      break;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The loop does not end here: the child may have written between the last poll and its exit,
      // so further rounds read until nothing is left.
      exited = true;
    } else if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The child has been reaped by now, so no zombie remains. Status stays -1, and the output so
      // far goes into the failure message.
      ADD_FAILURE() << program << ": still running after " << timeout.count() << " s, killed\n"
                    << result.Output;
      return result;
    }
  }
  // A program ended by a signal has no exit status, so Status stays -1 and the test fails.
  if (WIFEXITED(status)) {
    result.Status = WEXITSTATUS(status);
  } else {
    ADD_FAILURE() << program << ": did not exit normally (status " << status << ")\n"
                  << result.Output;
  }
  return result;
}

TerminalResult ChronosetInTerminal(const std::vector<std::string>& args, const std::string& dir,
                                   const std::vector<std::string>& env) {
  return RunInTerminal(CHRONOSET_BIN, args, dir, env);
}

std::string MaskLogTimes(std::string_view text) {
  // "YYYY/MM/DD hh:mm:ss " at the start of a line.
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  std::string out;
  std::size_t lineStart = 0;
  // The index runs one past the end so that a last line without a line feed is handled too; only
  // line feeds present in the text are written back. "2024/01/02 03:04:05 done\n" becomes "DATE
  // TIME done\n", and the empty piece after the final line feed adds nothing.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i != text.size() && text[i] != '\n')
      continue;
    std::string_view line = text.substr(lineStart, i - lineStart);
    // Lines shorter than the 20 characters of the shape are ruled out first, which keeps line[k]
    // within bounds.
    bool matches = line.size() >= shape.size();
    for (std::size_t k = 0; matches && k < shape.size(); ++k) {
      const char c = line[k];
      matches = shape[k] == 'd' ? (c >= '0' && c <= '9') : c == shape[k];
    }
    if (matches) {
      out += "DATE TIME ";
      line.remove_prefix(shape.size());
    }
    out += line;
    if (i != text.size())
      out += '\n';
    lineStart = i + 1;
  }
  return out;
}

// GoogleTest puts this into the test's name, where only letters, digits and underscores are
// allowed, so "sha-256" would not do.
std::string ObjectFormatName(const ::testing::TestParamInfo<ObjectFormat>& info) {
  return info.param == ObjectFormat::Sha256 ? "sha256" : "sha1";
}

// GoogleTest finds this overload through the namespace of ObjectFormat, so it must stay in the
// same one; failure messages then show the format's name.
void PrintTo(ObjectFormat format, std::ostream* os) {
  *os << (format == ObjectFormat::Sha256 ? "sha256" : "sha1");
}

// dir_ is computed from tmp_, which works because tmp_ is declared first in the class and so
// constructed first. The directory must exist before git can run in it, and the fixed branch name
// is the one AddCommits writes to.
GitRepo::GitRepo(ObjectFormat format) : dir_(tmp_ / "repo"), format_(format) {
  std::filesystem::create_directory(dir_);
  Git({"init", "-q", "-b", "main",
       format == ObjectFormat::Sha256 ? "--object-format=sha256" : "--object-format=sha1"});
}

std::string GitRepo::Git(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extra) const {
  RunResult r = RunProgram("git", args, dir_, Env(extra));
  // A failure is recorded but does not stop the test, so callers go on with whatever git printed,
  // possibly an empty string. args must begin with the subcommand, which the message reads.
  EXPECT_EQ(r.Status, 0) << "git " << args.front() << ": " << r.Stderr;
  return std::string(platform::TrimSpace(r.Stdout));
}

std::string GitRepo::Commit(const std::string& message, const std::string& authorName,
                            const std::string& authorEmail, const std::string& date,
                            const std::string& committerDate) const {
  // The counter is shared by all repositories in the process and never reset. File names, and with
  // them commit hashes, therefore depend on how many commits were made earlier in the same run.
  static int counter = 0;
  // Each commit adds a file of its own, so that branches never conflict when merged.
  const std::string name = "commit-" + std::to_string(++counter) + ".txt";
  WriteFile(name, message + "\n");
  Git({"add", name});
  Git({"commit", "-q", "--allow-empty-message", "-m", message},
      {{"GIT_AUTHOR_NAME", authorName},
       {"GIT_AUTHOR_EMAIL", authorEmail},
       {"GIT_AUTHOR_DATE", date},
       {"GIT_COMMITTER_DATE", committerDate.empty() ? date : committerDate}});
  return Git({"rev-parse", "HEAD"});
}

void GitRepo::AddCommits(int n) const {
  std::string stream;
  for (int i = 1; i <= n; ++i) {
    const std::string when = std::to_string(1700000000 + 60 * i) + " +0000\n";
    const std::string message = "commit " + std::to_string(i) + "\n";
    // The data line must give the exact byte count of the message: "commit 1\n" makes "data 9". No
    // parent is named, so each commit follows the one before it in the stream and the first is a
    // root; that is why the branch must not have commits yet. The dates start at 1700000060 for i
    // = 1.
    stream += "commit refs/heads/main\nauthor Alice <alice@example.com> " + when +
              "committer Carol <carol@example.com> " + when + "data " +
              std::to_string(message.size()) + "\n" + message + "\n";
  }
  const std::string file = Tmp("fast-import");
  WriteWholeFile(file, stream);
  // The shell is there for the redirection. The first argument after the -c script becomes $0, so
  // the file name needs no quoting of its own within the script.
  const RunResult r =
      RunProgram("sh", {"-c", "git fast-import --quiet < \"$0\"", file}, dir_, Env());
  EXPECT_EQ(r.Status, 0) << "git fast-import: " << r.Stderr;
}

void GitRepo::WriteFile(const std::string& relative, const std::string& content) const {
  const std::filesystem::path path = std::filesystem::path(dir_) / relative;
  // Missing directories on the way to the file are created, so relative may name a path several
  // levels deep.
  std::filesystem::create_directories(path.parent_path());
  WriteWholeFile(path, content);
}

std::string GitRepo::ReadFile(const std::string& relative) const {
  return ReadWholeFile(dir_ + "/" + relative);
}

// A file that cannot be opened gives an empty string and no failure; FakeGit::Log relies on this
// when no git has run.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void WriteWholeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // The explicit flush brings out write errors while they can still be reported, since the
  // stream's destructor would drop them. A file that failed to open is caught here too.
  if (!out.flush())
    ADD_FAILURE() << "cannot write " << path;
}

namespace {

// "<seconds> <+hhmm>" as a commit object holds it.
std::string objectDate(const std::string& rfc3339) {
  const auto t = platform::ParseRFC3339(rfc3339);
  // A date that does not parse fails the test, and the object is still built with a default
  // timestamp.
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return gitrepo::FormatGitDate(t.value_or(platform::Timestamp{}));
}

}  // namespace

std::string MakeCommit(const GitRepo& repo, const RawCommit& c) {
  // Asking git for the empty tree gives its hash in the repository's own object format, whereas
  // kEmptyTree holds only the 40-digit one.
  std::string object = "tree " + (c.tree.empty() ? repo.Git({"mktree"}) : c.tree) + "\n";
  for (const std::string& parent : c.parents)
    object += "parent " + parent + "\n";
  object +=
      "author " + c.authorName + " <" + c.authorEmail + "> " + objectDate(c.authorDate) + "\n";
  object += "committer " + c.committerName + " <" + c.committerEmail + "> " +
            objectDate(c.committerDate) + "\n";
  // The line feed added here makes the blank line that separates headers from message, so headers
  // must be empty or end in a line feed of its own. Otherwise the message would be read as more
  // headers.
  object += c.headers + "\n" + c.message;
  return WriteCommitObject(repo, object);
}

std::string WriteCommitObject(const GitRepo& repo, const std::string& object) {
  // MakeTag uses the same scratch file, and each call overwrites it. It lies beside the work tree,
  // so it does not turn up in git status.
  const std::string path = repo.Tmp("object");
  WriteWholeFile(path, object);
  return repo.Git({"hash-object", "-t", "commit", "-w", path});
}

std::string MakeTag(const GitRepo& repo, const RawTag& tag) {
  const std::string path = repo.Tmp("object");
  // The signature block follows the message directly, so the message of a signed tag must end in a
  // line feed for the block to start on its own line.
  WriteWholeFile(path, "object " + tag.object + "\ntype " + tag.type + "\ntag " + tag.name +
                           "\ntagger " + tag.tagger + "\n\n" + tag.message +
                           (tag.signature ? kTagSignature : ""));
  return repo.Git({"hash-object", "-t", "tag", "-w", path});
}

// Each line after the first begins with a space, which marks it as a continuation of the header;
// the line with only a space stands for an empty line in the signature. The closing line feed lets
// the result go straight into RawCommit::headers.
std::string SignatureHeader(std::string_view name) {
  return std::string(name) +
         " -----BEGIN PGP SIGNATURE-----\n"
         " \n"
         " iQEzBAABCAAdFiEEexampleexampleexampleexampleexampleFAmV0ZXN0\n"
         " =abcd\n"
         " -----END PGP SIGNATURE-----\n";
}

std::string CommitSignatureHeader(const GitRepo& repo) {
  return SignatureHeader(repo.HashSize() == 64 ? "gpgsig-sha256" : "gpgsig");
}

FakeGit::FakeGit(std::string dir, const std::string& script, bool realGit) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  // A run is logged before it is counted, so FAKE_GIT_AT=1 means the first run and 0 matches none.
  // With cat-file and 2, the action runs on the second cat-file. After that comes the test's
  // script, which must end in a line feed if the real git follows. That git is called by its full
  // path, so the fake does not find itself again, and through exec, so its exit status reaches the
  // caller unchanged.
  WriteWholeFile(
      dir_ + "/git",
      "#!/bin/sh\n"
      "# The subcommand: the first argument after the -c settings.\n"
      "sub=; skip=\n"
      "for a in \"$@\"; do\n"
      "  if [ -n \"$skip\" ]; then skip=; continue; fi\n"
      "  if [ \"$a\" = -c ]; then skip=1; continue; fi\n"
      "  sub=$a; break\n"
      "done\n"
      "if [ -n \"$FAKE_GIT_LOG\" ]; then\n"
      "  echo \"$sub\" >> \"$FAKE_GIT_LOG\"\n"
      "  if [ \"$sub\" = \"$FAKE_GIT_CMD\" ] &&\n"
      "     [ \"$(grep -c \"^$sub\\$\" \"$FAKE_GIT_LOG\")\" -eq \"$FAKE_GIT_AT\" ]; then\n"
      "    eval \"$FAKE_GIT_ACTION\"\n"
      "  fi\n"
      "fi\n" +
          script + (realGit ? "exec /usr/bin/git \"$@\"\n" : ""));
  ::chmod((dir_ + "/git").c_str(), 0755);
}

std::string FakeGit::AfterCommits(int n, const std::string& then) {
  // The first head feeds a stream that reads hashes just n of them; the second lets n records
  // through whichever stream it is.
  const std::string count = std::to_string(n);
  // The script runs this through eval, so "$@" is still the argument list git was called with.
  // With n = 2 it begins "head -n 2 | /usr/bin/git". The action in then has to exit, as kFail
  // does, or the script carries on and starts git once more.
  return "head -n " + count + " | /usr/bin/git \"$@\" | head -z -n " + count + "; " + then;
}

std::map<std::string, std::string> FakeGit::Env(const std::string& cmd, int at,
                                                const std::string& action) const {
  // Removing the log also restarts the count behind FAKE_GIT_AT, so every call to Env begins a new
  // sequence of runs. The result is meant as the extra of TestEnv or GitRepo::Env, where its PATH
  // replaces the default.
  std::filesystem::remove(dir_ + "/git.log");
  return {{"PATH", dir_ + ":/usr/bin:/bin"},
          {"FAKE_GIT_LOG", dir_ + "/git.log"},
          {"FAKE_GIT_CMD", cmd},
          {"FAKE_GIT_AT", std::to_string(at)},
          {"FAKE_GIT_ACTION", action}};
}

std::string FakeGit::Log() const {
  return ReadWholeFile(dir_ + "/git.log");
}

std::string RepoState(const GitRepo& repo) {
  // The symbolic name first: a moved HEAD shows even when it points at the same commit.
  std::string state = repo.Git({"rev-parse", "--symbolic-full-name", "HEAD"}) + "\n";
  state += repo.Git({"for-each-ref", "--format=%(refname) %(objectname)"}) + "\n";
  // This lists mode, object hash and stage of the index entries, so a change of staged content
  // shows even where the status letters stay the same.
  state += repo.Git({"ls-files", "--stage"}) + "\n";
  state += repo.Git({"status", "--porcelain=v1", "--ignored", "--untracked-files=all"});
  return state;
}

std::vector<std::string> MessageFiles(const std::string& dir) {
  std::vector<std::string> names;
  // Only dir itself is searched, not its subdirectories, and the order of the names is
  // unspecified. TestEnv points TMPDIR at the home directory, so that is where a child's temporary
  // files are to be expected.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("chronoset-msg-"))
      names.push_back(name);
  }
  return names;
}

std::size_t ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // Built anew rather than replaced in place, which would be quadratic on large texts.
  std::string out;
  std::size_t count = 0;
  std::size_t done = 0;
  // The search runs over the original text, so replacements are never searched again and matches
  // do not overlap: "aa" to "b" in "aaa" gives "ba" and a count of 1. from must not be empty,
  // because an empty match would leave done where it is and the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, done)) {
    out.append(text, done, at - done);
    out += to;
    done = at + from.size();
    ++count;
  }
  // Without a match text is left untouched.
  if (count != 0) {
    out.append(text, done);
    text = std::move(out);
  }
  return count;
}

}  // namespace chronoset::e2e
