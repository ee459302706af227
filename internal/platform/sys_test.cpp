#include "internal/platform/sys.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace chronoset::platform {
namespace {

TEST(SysErrorTextTest, LowerCaseFirstLetterOnly) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(ENOTDIR), "not a directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  EXPECT_EQ(PathError("open", "/x y", ENOENT).Message(), "open /x y: no such file or directory");
}

TEST(SysUniqueFdTest, OwnsAndClosesDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int readEnd = fds[0];
  UniqueFd w(fds[1]);
  {
    UniqueFd r(readEnd);
    UniqueFd moved(std::move(r));
    EXPECT_FALSE(r.Valid());
    EXPECT_EQ(moved.Get(), readEnd);
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.Get(), readEnd);
    // F_GETFD fails on a closed descriptor, so this shows that neither move closed it.
    EXPECT_NE(::fcntl(readEnd, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(readEnd, F_GETFD), -1) << "destructor did not close";

  EXPECT_TRUE(w.Close("pipe").has_value());
  EXPECT_FALSE(w.Valid());
  // The first Close left -1 behind, so this one reports EBADF without a system call and cannot
  // close a reused number.
  const Status again = w.Close("pipe");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "close pipe: bad file descriptor");
}

TEST(SysReadWriteTest, WholeDataThroughPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  // Far more than a pipe holds, so the writer must wait for the reader over many writes.
  std::string data(3 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide a 4096-byte page, so a lost or
  // swapped page changes the result.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7 % 251);

  std::jthread writer([&] {
    EXPECT_TRUE(WriteAll(w.Get(), data, "pipe").has_value());
    // The reader sees the end of input only when the write end is closed; without this its loop
    // would block forever.
    w.Reset();
  });
  std::string got;
  char buffer[10000];
  for (;;) {
    const Result<std::size_t> n = ReadSome(r.Get(), buffer, sizeof buffer, "pipe");
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    if (*n == 0)
      break;
    got.append(buffer, *n);
  }
  writer.join();
  EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
}

TEST(SysReadWriteTest, Errors) {
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.Valid());
  const Status written = WriteAll(full.Get(), "x", "/dev/full");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Message(), "write /dev/full: no space left on device");

  // Opening a directory for reading succeeds; it is the read that fails, with EISDIR.
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.Valid());
  char buffer[16];
  const Result<std::size_t> read = ReadSome(dir.Get(), buffer, sizeof buffer, "root");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "read root: is a directory");
}

std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t entries(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir))
    ++n;
  return n;
}

// What stood at the destination stays until Commit, and stays for good when the file is dropped.
TEST(SysPendingFileTest, ReplacesTheDestinationOnlyOnCommit) {
  char pattern[] = "/tmp/pending-test-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  const std::string path = dir + "/out";
  std::ofstream(path) << "old";
  {
    auto file = PendingFile::Create(path);
    ASSERT_TRUE(file) << file.error().Message();
    ASSERT_TRUE(WriteAll(file->Fd(), "dropped", file->Path()));
    EXPECT_EQ(contents(path), "old");
  }
  EXPECT_EQ(contents(path), "old");
  EXPECT_EQ(entries(dir), 1u);
  {
    auto file = PendingFile::Create(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(WriteAll(file->Fd(), "new", file->Path()));
    ASSERT_TRUE(file->Commit());
  }
  EXPECT_EQ(contents(path), "new");
  EXPECT_EQ(entries(dir), 1u);
  EXPECT_EQ(PendingFile::Create(dir + "/missing/out").error().Message(),
            "open " + dir + "/missing/out: no such file or directory");
  // A device is written as it is: nothing could stand in for it.
  auto null = PendingFile::Create("/dev/null");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->Path(), "/dev/null");
  EXPECT_TRUE(null->Commit());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace chronoset::platform
