/*
 * Wraps POSIX descriptor and file calls so that failures come back as Status or Result values with
 * text like "open PATH: permission denied". PendingFile collects output under a temporary name and
 * puts it in place only on Commit; destroyed before that, it removes the temporary file. UniqueFd
 * closes the descriptor it owns, and the read and write helpers retry calls interrupted by a
 * signal.
 */
#include "internal/platform/sys.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/platform/format.h"

namespace chronoset::platform {

std::string ErrnoText(int err) {
  char buffer[256];
  // The GNU strerror_r: returns either buffer or a static text, never fails.
  std::string text = strerror_r(err, buffer, sizeof buffer);
  // Lowers the first letter so the text reads on after a prefix: "No such file" becomes "no such
  // file".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(Sprintf("%s %s: %s", op, path, ErrnoText(err)));
}

Result<PendingFile> PendingFile::Create(const std::string& path) {
  struct stat st {};
  // An existing target that isn't a regular file, such as /dev/null, is written directly, since a
  // rename would replace it with a plain file. Equal path and pending name mark this case, and
  // Commit and the destructor then skip rename and unlink.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd.Valid())
      return Fail(PathError("open", path, errno));
    return PendingFile(path, path, std::move(fd));
  }
  // A name no other writer picks: the process's and a counter's.
  static int counter = 0;
  for (;;) {
    // Beside the target, so the rename stays within one directory: "out" in process 42 first tries
    // "out.42-1.tmp". O_EXCL refuses a leftover file of that name and the loop takes the next
    // number.
    std::string pending =
        Sprintf("%s.%d-%d.tmp", path, static_cast<long long>(::getpid()), ++counter);
    UniqueFd fd(::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.Valid())
      return PendingFile(path, std::move(pending), std::move(fd));
    if (errno != EEXIST)
      return Fail(PathError("open", path, errno));
  }
}

// exchange leaves the source's name empty for certain, so its destructor doesn't delete the file
// that now belongs here.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)),
      pending_(std::exchange(other.pending_, std::string())),
      fd_(std::move(other.fd_)) {}

PendingFile::~PendingFile() {
  fd_.Reset();
  if (!pending_.empty() && pending_ != path_)
    (void)::unlink(pending_.c_str());
}

Status PendingFile::Commit() {
  // Closed before the rename, so an error reported by close leaves the old target untouched.
  // pending_ is cleared only after success; until then the destructor still removes the temporary
  // file.
  TRY(fd_.Close(pending_));
  if (pending_ != path_ && ::rename(pending_.c_str(), path_.c_str()) != 0)
    return Fail(PathError("rename", path_, errno));
  pending_.clear();
  return {};
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other)
    Reset(other.Release());
  return *this;
}

void UniqueFd::Reset(int fd) {
  // Linux releases the descriptor even when close fails, so a retry could close someone else's.
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::Close(std::string_view path) {
  // Ownership is given up first, so the destructor won't close the same number again, even after
  // an error.
  const int fd = Release();
  if (fd < 0)
    return Fail(PathError("close", path, EBADF));
  // EINTR still means closed on Linux; the data was already handed to the kernel.
  if (::close(fd) != 0 && errno != EINTR)
    return Fail(PathError("close", path, errno));
  return {};
}

Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Fail(PathError("write", name, errno));
    }
    // A zero-byte write of a non-empty buffer would loop forever.
    if (n == 0)
      return Fail(Error(Sprintf("write %s: short write", name)));
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A result of 0 means end of file, provided size isn't 0; fewer bytes than asked for is normal.
Result<std::size_t> ReadSome(int fd, char* buffer, std::size_t size, std::string_view name) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno != EINTR)
      return Fail(PathError("read", name, errno));
  }
}

Result<std::string> ReadSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Fail(PathError("open", path, errno));
  // Takes ownership so that the early return in TRY_ASSIGN closes the file too.
  const UniqueFd file(fd);
  std::string text;
  char buffer[65536];
  for (;;) {
    TRY_ASSIGN(const std::size_t n, ReadSome(file.Get(), buffer, sizeof buffer, path));
    if (n == 0)
      return text;
    text.append(buffer, n);
  }
}

}  // namespace chronoset::platform
