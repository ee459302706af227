#include "internal/platform/sys.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "internal/platform/format.h"

namespace chronoset::platform {

std::string ErrnoText(int err) {
  char buffer[256];
  // The GNU strerror_r: returns either buffer or a static text, never fails.
  std::string text = strerror_r(err, buffer, sizeof buffer);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(Sprintf("%s %s: %s", op, path, ErrnoText(err)));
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
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> ReadSome(int fd, char* buffer, std::size_t size, std::string_view name) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno != EINTR)
      return Fail(PathError("read", name, errno));
  }
}

}  // namespace chronoset::platform
