// Loaded into every process of a measured run (LD_PRELOAD=libpeak.so, PEAK_LOG=file): as each
// process exits, it appends one line to the file: its peak resident memory in KiB, a tab, and its
// program and first two arguments. GNU time reports only the largest process of a tree; this tells them
// apart. A process killed by a signal writes nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <algorithm>

namespace {

// The whole of a small /proc file, NUL-terminated; empty on failure.
std::size_t readProc(const char* path, char* buffer, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  std::size_t used = 0;
  for (ssize_t n; used + 1 < size && (n = ::read(fd, buffer + used, size - 1 - used)) > 0;)
    used += static_cast<std::size_t>(n);
  ::close(fd);
  buffer[used] = '\0';
  return used;
}

__attribute__((destructor)) void reportPeak() {
  const char* log = std::getenv("PEAK_LOG");
  if (log == nullptr || *log == '\0')
    return;
  char status[8192];
  readProc("/proc/self/status", status, sizeof status);
  const char* hwm = std::strstr(status, "VmHWM:");
  const long kib = hwm == nullptr ? -1 : std::strtol(hwm + 6, nullptr, 10);
  // At exit, how much of what is resident is the process's own, and how much mapped files.
  const char* anon = std::strstr(status, "RssAnon:");
  const char* file = std::strstr(status, "RssFile:");
  char cmdline[4096];
  const std::size_t size = readProc("/proc/self/cmdline", cmdline, sizeof cmdline);
  // The arguments are NUL-separated: the program and the two after it, git's -c settings skipped
  // so that its subcommand shows.
  std::string_view args(cmdline, size);
  std::string line = std::to_string(kib) + "\t";
  // Processor time so far, user and system, in seconds: /proc/self/stat's 14th and 15th fields,
  // counted after the command name in parentheses, which may hold spaces.
  char stat[4096];
  readProc("/proc/self/stat", stat, sizeof stat);
  if (const char* rest = std::strrchr(stat, ')'); rest != nullptr) {
    long ticks[2] = {0, 0};
    int field = 2;
    for (const char* p = rest + 1; *p != '\0' && field < 15; ++p) {
      if (*p == ' ' && ++field >= 14)
        ticks[field - 14] = std::strtol(p + 1, nullptr, 10);
    }
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    char times[64];
    std::snprintf(times, sizeof times, "cpu %.2f+%.2f\t", static_cast<double>(ticks[0]) / hz,
                  static_cast<double>(ticks[1]) / hz);
    line += times;
  }
  if (anon != nullptr && file != nullptr) {
    line += "anon " + std::to_string(std::strtol(anon + 8, nullptr, 10)) + " file " +
            std::to_string(std::strtol(file + 8, nullptr, 10)) + "\t";
  }
  for (int shown = 0; shown < 3 && !args.empty();) {
    const std::size_t end = std::min(args.find('\0'), args.size());
    const std::string_view arg = args.substr(0, end);
    args.remove_prefix(std::min(end + 1, args.size()));
    if (arg == "-c") {
      args.remove_prefix(std::min(args.find('\0') + 1, args.size()));
      continue;
    }
    line.append(shown++ > 0 ? " " : "").append(arg);
  }
  line += '\n';
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  (void)!::write(fd, line.data(), line.size());  // one write: lines of processes never mix
  ::close(fd);
}

}  // namespace
