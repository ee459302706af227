/*
 * Rewrites path text segment by segment and makes relative paths absolute. Abs asks Getwd for a
 * directory only when the path has no leading slash, so a Getwd failure cannot affect an absolute
 * path.
 */
#include "internal/platform/path.h"

#include <errno.h>
#include <unistd.h>

#include "internal/platform/sys.h"

namespace chronoset::platform {

std::string Clean(std::string_view path) {
  if (path.empty())
    return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  // out[0, dotdot) is the part that ".." may not remove: the root, or leading ".." segments.
  std::size_t dotdot = 0;
  std::size_t r = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    // The "." test must come before the ".." test: it takes a dot that ends the path, so path[r +
    // 1] stays in range.
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/')
          --w;
        // The slash goes with the segment: "/abc/def" is cut to "/abc", and "/abc" to "/", where w
        // stops at dotdot.
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty())
          out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if (out.size() > (rooted ? 1u : 0u))
        out += '/';
      while (r < n && path[r] != '/')
        out += path[r++];
    }
  }
  if (out.empty())
    return ".";
  return out;
}

Result<std::string> Getwd() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(buffer.find('\0'));
      return buffer;
    }
    // ERANGE means the buffer was too small, so it doubles: 256, 512, 1024.
    if (errno != ERANGE)
      return Fail(Error("getwd: " + ErrnoText(errno)));
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::string> Abs(std::string_view path) {
  if (!path.empty() && path[0] == '/')
    return Clean(path);
  TRY_ASSIGN(std::string wd, Getwd());
  wd += '/';
  wd += path;
  return Clean(wd);
}

}  // namespace chronoset::platform
