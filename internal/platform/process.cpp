#include "internal/platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/platform/format.h"
#include "internal/platform/path.h"
#include "internal/platform/sys.h"

extern char** environ;

namespace chronoset::platform {
namespace {

bool containsNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Turns the error number of a call that reports it (posix_spawn and friends) into a failure.
Status check(std::string_view what, int err) {
  if (err == 0)
    return {};
  return Fail(Error(Sprintf("%s: %s", what, ErrnoText(err))));
}

Error callFailed(std::string_view what) {
  return Error(Sprintf("%s: %s", what, ErrnoText(errno)));
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The child's descriptors 0, 1 and 2 are set up by dup2 actions; a descriptor of ours that
// happened to get one of those numbers (our own standard streams closed) would be clobbered.
Result<UniqueFd> aboveStdio(UniqueFd fd) {
  if (fd.Get() > 2)
    return fd;
  const int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0)
    return Fail(callFailed("fcntl"));
  return UniqueFd(moved);
}

// The child's standard input, opened once for the process's life instead of once per child;
// close-on-exec, so that only the dup2 action hands it on. -1 when it could not be opened: each
// child then opens /dev/null itself, and a failure there is reported as a failed start.
int nullDevice() {
  static const int fd = [] {
    UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null.Valid())
      return -1;
    Result<UniqueFd> above = aboveStdio(std::move(null));
    return above ? above->Release() : -1;
  }();
  return fd;
}

// Why a child cannot enter dir, asked only once a start has failed: the error of opening it,
// or spawnErr when it opens but may not be searched; 0 when the directory is not at fault.
int dirFailure(const std::string& dir, int spawnErr) {
  const UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid())
    return errno;
  if (::faccessat(fd.Get(), ".", X_OK, AT_EACCESS) != 0)
    return spawnErr;
  return 0;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close on exec; the child gets the write end only through its dup2 action.
Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return Fail(callFailed("pipe2"));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  TRY_ASSIGN(p.read, aboveStdio(std::move(p.read)));
  TRY_ASSIGN(p.write, aboveStdio(std::move(p.write)));
  return p;
}

// The child's environment. A later entry for a name replaces an earlier one, in the earlier one's
// place: posix_spawn would pass both, and the child's getenv would find the first.
Result<std::vector<std::string>> childEnv(const Command& command) {
  std::vector<std::string> entries;
  if (command.Env) {
    entries = *command.Env;
  } else {
    for (char** e = environ; *e != nullptr; ++e)
      entries.emplace_back(*e);
    if (!command.Dir.empty()) {
      // PWD must name the child's working directory as an absolute path.
      const Result<std::string> abs = Abs(command.Dir);
      entries.push_back("PWD=" + (abs ? *abs : command.Dir));
    }
  }
  std::erase_if(entries, [&](const std::string& entry) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    return std::find(command.Unset.begin(), command.Unset.end(), name) != command.Unset.end();
  });
  entries.insert(entries.end(), command.ExtraEnv.begin(), command.ExtraEnv.end());
  std::vector<std::string> env;
  env.reserve(entries.size());
  std::unordered_map<std::string_view, std::size_t> place;
  for (const std::string& entry : entries) {
    if (containsNul(entry))
      return Fail(Error("exec: environment variable contains NUL"));
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    const auto [it, inserted] = place.try_emplace(name, env.size());
    if (inserted) {
      env.push_back(entry);
    } else {
      env[it->second] = entry;
    }
  }
  return env;
}

// NULL-terminated pointer array over strings that outlive it.
std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings)
    out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

class FileActions {
 public:
  FileActions() = default;
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (live_)
      posix_spawn_file_actions_destroy(&actions_);
  }

  Status Init() {
    TRY(check("posix_spawn_file_actions_init", posix_spawn_file_actions_init(&actions_)));
    live_ = true;
    return {};
  }
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool live_ = false;
};

// The kernel takes at most 32 pages for one argument or environment string, NUL included; names
// the first string over that, so that "argument list too long" says which value is at fault.
std::optional<Error> tooLong(const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  const std::size_t limit = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) * 32;
  for (const std::string& entry : env) {
    if (entry.size() + 1 > limit) {
      return Error(Sprintf("exec: environment variable %s is %d bytes, over the limit of %d",
                           entry.substr(0, entry.find('=')), entry.size() + 1, limit));
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].size() + 1 > limit) {
      return Error(Sprintf("exec: argument %d is %d bytes, over the limit of %d", i,
                           args[i].size() + 1, limit));
    }
  }
  return std::nullopt;
}

// Starts the program; on failure nothing was started. The child enters the working directory
// itself (no descriptor of it is opened here per start); when the start fails, the directory is
// looked at to tell whether it was the cause.
// inFd < 0 gives the child the null device as its standard input.
Result<pid_t> spawn(const std::string& path, const Command& command,
                    const std::vector<std::string>& envStrings, int inFd, int outFd, int errFd) {
  std::vector<std::string> argStrings;
  argStrings.reserve(command.Args.size() + 1);
  argStrings.push_back(command.Program);
  argStrings.insert(argStrings.end(), command.Args.begin(), command.Args.end());

  FileActions actions;
  TRY(actions.Init());
  if (!command.Dir.empty()) {
    TRY(check("posix_spawn_file_actions_addchdir_np",
              posix_spawn_file_actions_addchdir_np(actions.Get(), command.Dir.c_str())));
  }
  if (inFd >= 0) {
    TRY(check("posix_spawn_file_actions_adddup2",
              posix_spawn_file_actions_adddup2(actions.Get(), inFd, 0)));
  } else if (const int null = nullDevice(); null >= 0) {
    TRY(check("posix_spawn_file_actions_adddup2",
              posix_spawn_file_actions_adddup2(actions.Get(), null, 0)));
  } else {
    TRY(check("posix_spawn_file_actions_addopen",
              posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0)));
  }
  TRY(check("posix_spawn_file_actions_adddup2",
            posix_spawn_file_actions_adddup2(actions.Get(), outFd, 1)));
  TRY(check("posix_spawn_file_actions_adddup2",
            posix_spawn_file_actions_adddup2(actions.Get(), errFd, 2)));

  const std::vector<char*> argv = cStrings(argStrings);
  const std::vector<char*> envp = cStrings(envStrings);
  pid_t pid = -1;
  const int err =
      ::posix_spawn(&pid, path.c_str(), actions.Get(), nullptr, argv.data(), envp.data());
  if (err == 0)
    return pid;
  if (!command.Dir.empty()) {
    if (const int dirErr = dirFailure(command.Dir, err); dirErr != 0)
      return Fail(PathError("chdir", command.Dir, dirErr));
  }
  if (err == E2BIG) {
    if (std::optional<Error> named = tooLong(argStrings, envStrings))
      return Fail(*named);
  }
  return Fail(Error(Sprintf("fork/exec %s: %s", path, ErrnoText(err))));
}

// Owns a started child: every way out that has not reaped it kills and reaps it.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGKILL);
    [[maybe_unused]] const Result<int> ignored = Reap();
  }

  // Waits until the child has ended but leaves it unreaped, so that its pid cannot be handed to
  // another process while a stop callback may still signal it.
  Status AwaitExit() {
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) {
        pid_ = -1;  // not ours to wait for any more
        return Fail(callFailed("waitid"));
      }
    }
    return {};
  }

  Result<int> Reap() {
    const pid_t pid = std::exchange(pid_, -1);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR)
        return Fail(callFailed("waitpid"));
    }
    return status;
  }

 private:
  pid_t pid_;
};

// Runs on the thread that requests the stop (or inline when the stop came first); only
// async-signal-safe calls. The write wakes the drain loop, which may be waiting on pipes that a
// grandchild still holds open.
struct KillOnStop {
  pid_t pid;
  int wakeFd;
  void operator()() const noexcept {
    ::kill(pid, SIGKILL);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd, &one, sizeof one);
  }
};

// Reads both pipes side by side until each is at end of file, so that neither can fill up and
// stall the child; returns early once woken by a stop.
Status drain(int outFd, int errFd, int wakeFd, std::string& out, std::string& err) {
  pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  std::string* const sinks[2] = {&out, &err};
  const std::string_view names[2] = {"stdout pipe", "stderr pipe"};
  char buffer[64 * 1024];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR)
        continue;
      return Fail(callFailed("poll"));
    }
    if (fds[2].revents != 0)
      return {};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      TRY_ASSIGN(const std::size_t n, ReadSome(fds[i].fd, buffer, sizeof buffer, names[i]));
      if (n == 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
      } else {
        sinks[i]->append(buffer, n);
      }
    }
  }
  return {};
}

Status exitFailure(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0)
      return {};
    return Fail(Error(Sprintf("exit status %d", WEXITSTATUS(status))));
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // sigdescr_np is strsignal's thread-safe form: "Killed", "Segmentation fault".
    const char* text = ::sigdescr_np(sig);
    if (text == nullptr)
      return Fail(Error(Sprintf("signal: signal %d", sig)));
    std::string description = text;
    if (!description.empty() && description[0] >= 'A' && description[0] <= 'Z') {
      description[0] = static_cast<char>(description[0] - 'A' + 'a');
    }
    return Fail(Error("signal: " + description));
  }
  return Fail(Error(Sprintf("unexpected wait status %d", status)));
}

// What a start needs beyond the command: the file to run and the child's environment, checked.
struct Prepared {
  std::string path;
  std::vector<std::string> env;
};

Result<Prepared> prepare(const Command& command) {
  if (containsNul(command.Program) || containsNul(command.Path)) {
    return Fail(Error(Sprintf("exec: %q: program name contains NUL", command.Program)));
  }
  for (const std::string& arg : command.Args) {
    if (containsNul(arg)) {
      return Fail(Error(Sprintf("exec: %q: argument contains NUL", command.Program)));
    }
  }
  LookPathResult found =
      command.Path.empty() ? LookPath(command.Program) : LookPathResult{command.Path, ""};
  if (!found.Failure.empty())
    return Fail(Error(found.Failure));
  TRY_ASSIGN(std::vector<std::string> env, childEnv(command));
  if (containsNul(command.Dir))
    return Fail(PathError("chdir", command.Dir, EINVAL));
  return Prepared{std::move(found.Path), std::move(env)};
}

Result<UniqueFd> wakeFdFor(const std::stop_token& stop) {
  if (!stop.stop_possible())
    return UniqueFd();
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid())
    return Fail(callFailed("eventfd"));
  return wake;
}

Status run(const Command& command, std::stop_token stop, ProcessResult& result) {
  TRY_ASSIGN(const Prepared prepared, prepare(command));
  TRY_ASSIGN(Pipe out, makePipe());
  TRY_ASSIGN(Pipe err, makePipe());
  TRY_ASSIGN(const UniqueFd wake, wakeFdFor(stop));

  TRY_ASSIGN(const pid_t pid, spawn(prepared.path, command, prepared.env, command.Stdin,
                                    out.write.Get(), err.write.Get()));
  Child child(pid);
  // Only the child may hold the write ends, or the pipes never reach end of file.
  out.write.Reset();
  err.write.Reset();

  // Declared after child: destroyed first, so no callback can signal a reaped pid.
  std::optional<std::stop_callback<KillOnStop>> onStop;
  if (wake.Valid())
    onStop.emplace(stop, KillOnStop{pid, wake.Get()});

  TRY(drain(out.read.Get(), err.read.Get(), wake.Get(), result.Stdout, result.Stderr));
  TRY(child.AwaitExit());
  onStop.reset();  // waits for a callback running on another thread
  TRY_ASSIGN(const int status, child.Reap());
  return exitFailure(status);
}

}  // namespace

LookPathResult LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos)
    return {program, ""};
  const char* pathEnv = ::getenv("PATH");
  std::string_view list = pathEnv != nullptr ? pathEnv : "";
  if (!list.empty() && !containsNul(program)) {
    for (;;) {
      const std::size_t colon = list.find(':');
      std::string_view dir = list.substr(0, colon);
      if (dir.empty())
        dir = ".";
      std::string candidate = Clean(std::string(dir) + "/" + program);
      if (isExecutableFile(candidate)) {
        if (candidate[0] != '/') {
          return {"", Sprintf("exec: %q: cannot run executable found relative to current directory",
                              program)};
        }
        return {std::move(candidate), ""};
      }
      if (colon == std::string_view::npos)
        break;
      list.remove_prefix(colon + 1);
    }
  }
  return {"", Sprintf("exec: %q: executable file not found in $PATH", program)};
}

ProcessResult RunCommand(const Command& command, std::stop_token stop) {
  ProcessResult result;
  const Status status = run(command, std::move(stop), result);
  if (!status)
    result.Failure = status.error().Message();
  return result;
}

// The child, our ends of its three streams, and what has been read from them but not yet taken.
// Members are destroyed in reverse order: the stop callback goes before the child is reaped.
struct CoProcess::State {
  explicit State(pid_t pid) : child(pid) {}

  Child child;
  UniqueFd in;  // one end of a socket pair: a send to a child that has gone fails, never signals
  UniqueFd out;
  UniqueFd err;
  UniqueFd wake;
  std::optional<std::stop_callback<KillOnStop>> onStop;
  std::string pending;  // standard output read ahead of the caller
  std::size_t taken = 0;
  std::string stderrText;
  bool stopped = false;

  // Waits until the input can take bytes (when wantInput) or either output has some, and reads
  // what arrived. Returns whether the input is writable.
  Result<bool> pump(bool wantInput) {
    pollfd fds[4] = {{out.Get(), POLLIN, 0},
                     {err.Get(), POLLIN, 0},
                     {wantInput ? in.Get() : -1, POLLOUT, 0},
                     {wake.Get(), POLLIN, 0}};
    while (::poll(fds, 4, -1) < 0) {
      if (errno != EINTR)
        return Fail(callFailed("poll"));
    }
    if (fds[3].revents != 0) {
      stopped = true;
      return Fail(Error("stopped"));
    }
    char buffer[64 * 1024];
    if (fds[0].revents != 0) {
      TRY_ASSIGN(const std::size_t n, ReadSome(out.Get(), buffer, sizeof buffer, "stdout pipe"));
      if (n == 0) {
        out.Reset();
      } else {
        if (taken == pending.size()) {
          pending.clear();
          taken = 0;
        }
        pending.append(buffer, n);
      }
    }
    if (fds[1].revents != 0) {
      TRY_ASSIGN(const std::size_t n, ReadSome(err.Get(), buffer, sizeof buffer, "stderr pipe"));
      if (n == 0) {
        err.Reset();
      } else {
        stderrText.append(buffer, n);
      }
    }
    return fds[2].revents != 0;
  }
};

CoProcess::CoProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
CoProcess::CoProcess(CoProcess&&) noexcept = default;
CoProcess& CoProcess::operator=(CoProcess&&) noexcept = default;
CoProcess::~CoProcess() = default;

Result<CoProcess> CoProcess::Start(const Command& command, std::stop_token stop) {
  TRY_ASSIGN(const Prepared prepared, prepare(command));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return Fail(callFailed("socketpair"));
  Pipe in{UniqueFd(pair[1]), UniqueFd(pair[0])};  // read: ours to write, write: the child's
  TRY_ASSIGN(in.read, aboveStdio(std::move(in.read)));
  TRY_ASSIGN(in.write, aboveStdio(std::move(in.write)));
  TRY_ASSIGN(Pipe out, makePipe());
  TRY_ASSIGN(Pipe err, makePipe());
  TRY_ASSIGN(UniqueFd wake, wakeFdFor(stop));

  TRY_ASSIGN(const pid_t pid, spawn(prepared.path, command, prepared.env, in.write.Get(),
                                    out.write.Get(), err.write.Get()));
  auto state = std::make_unique<State>(pid);
  state->in = std::move(in.read);
  state->out = std::move(out.read);
  state->err = std::move(err.read);
  state->wake = std::move(wake);
  if (state->wake.Valid())
    state->onStop.emplace(stop, KillOnStop{pid, state->wake.Get()});
  return CoProcess(std::move(state));
}

Status CoProcess::Write(std::string_view data) {
  State& s = *state_;
  if (!s.in.Valid())
    return Fail(Error("write to child: input closed"));
  while (!data.empty()) {
    TRY_ASSIGN(const bool writable, s.pump(true));
    if (!writable)
      continue;
    const ssize_t n = ::send(s.in.Get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(Error(Sprintf("write to child: %s", ErrnoText(errno))));
    }
  }
  return {};
}

void CoProcess::CloseInput() {
  state_->in.Reset();
}

Result<bool> CoProcess::ReadUntil(char delim, std::string& out) {
  State& s = *state_;
  for (;;) {
    const char* begin = s.pending.data() + s.taken;
    const std::size_t available = s.pending.size() - s.taken;
    if (const void* found = std::memchr(begin, delim, available); found != nullptr) {
      const std::size_t n = static_cast<std::size_t>(static_cast<const char*>(found) - begin) + 1;
      out.append(begin, n);
      s.taken += n;
      return true;
    }
    out.append(begin, available);
    s.taken = s.pending.size();
    if (!s.out.Valid())
      return false;
    TRY(s.pump(false));
  }
}

Result<bool> CoProcess::ReadExactly(std::size_t n, std::string& out) {
  State& s = *state_;
  for (;;) {
    const std::size_t available = std::min(n, s.pending.size() - s.taken);
    out.append(s.pending, s.taken, available);
    s.taken += available;
    n -= available;
    if (n == 0)
      return true;
    if (!s.out.Valid())
      return false;
    TRY(s.pump(false));
  }
}

Status CoProcess::ReadRest(std::string& out) {
  State& s = *state_;
  for (;;) {
    out.append(s.pending, s.taken);
    s.taken = s.pending.size();
    if (!s.out.Valid())
      return {};
    TRY(s.pump(false));
  }
}

ProcessResult CoProcess::Finish() {
  State& s = *state_;
  ProcessResult result;
  const Status status = [&]() -> Status {
    s.in.Reset();
    while (s.out.Valid() || s.err.Valid()) {
      TRY(s.pump(false));
      s.pending.clear();
      s.taken = 0;
    }
    TRY(s.child.AwaitExit());
    s.onStop.reset();
    TRY_ASSIGN(const int code, s.child.Reap());
    return exitFailure(code);
  }();
  result.Stderr = std::move(s.stderrText);
  if (!status)
    result.Failure = s.stopped ? "signal: killed" : status.error().Message();
  return result;
}

}  // namespace chronoset::platform
