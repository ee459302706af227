// Thin, checked wrappers over the system calls the packages use, with error texts in the
// program's lower-case wording ("open /x: no such file or directory").
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/error.h"

namespace chronoset::platform {

// strerror(err) with its first letter in lower case: "no such file or directory".
std::string ErrnoText(int err);

// "op path: reason", the form every failed file operation reports.
Error PathError(std::string_view op, std::string_view path, int err);

// An owned file descriptor, closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);
  // Closes now and reports the close's error ("close path: reason").
  Status Close(std::string_view path);

 private:
  int fd_ = -1;
};

// A file written beside its destination under a name of its own and put in its place by Commit,
// so that a write that fails, or is never finished, leaves whatever stood at the destination as
// it was: dropped uncommitted, the file is removed. A destination that is not a regular file (a
// terminal, a pipe, /dev/null) is written directly, as there is nothing to put in its place.
class PendingFile {
 public:
  // Makes the file; an error reads as making path itself would ("open path: reason").
  static Result<PendingFile> Create(const std::string& path);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  ~PendingFile();

  int Fd() const { return fd_.Get(); }
  // The name the file has until Commit: the destination itself where it is written directly.
  const std::string& Path() const { return pending_; }
  // Closes the file and renames it over the destination ("rename path: reason").
  Status Commit();

 private:
  PendingFile(std::string path, std::string pending, UniqueFd fd)
      : path_(std::move(path)), pending_(std::move(pending)), fd_(std::move(fd)) {}

  std::string path_;
  std::string pending_;  // empty once committed or moved from
  UniqueFd fd_;
};

// Writes all of data, looping over partial writes and EINTR. name appears in the error:
// "write name: reason".
Status WriteAll(int fd, std::string_view data, std::string_view name);

// Reads up to size bytes, retrying on EINTR; 0 at the end of the input.
Result<std::size_t> ReadSome(int fd, char* buffer, std::size_t size, std::string_view name);

// The whole of a small file (a mailmap): "open path: reason" or "read path: reason".
Result<std::string> ReadSmallFile(const std::string& path);

}  // namespace chronoset::platform
