/*
 * Compares Clean with a table of inputs, then runs Abs and Getwd in real directories. PathCwdTest
 * makes a fresh temporary directory for each test, and ScopedCwd enters a directory and goes back
 * when destroyed. The working directory belongs to the whole process, so nothing running alongside
 * may depend on it.
 */
#include "internal/platform/path.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace chronoset::platform {
namespace {

TEST(PathCleanTest, Table) {
  // In "a/b/../../.." two ".." segments empty the output and the third is kept, as nothing is left
  // to remove; under a root, as in "/a/b/../../../c", it is dropped.
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {"a//b/./c/", "a/b/c"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"a/b/../..", "."},
      {"a/b/../../..", ".."},
      {"../../a", "../../a"},
      {"../a/../../b", "../../b"},
      {"./../a", "../a"},
      {"/../x", "/x"},
      {"/..", "/"},
      {"/a/b/../../../c", "/c"},
      {"/abc/def/../ghi", "/abc/ghi"},
      {"/a/./b/.//c/", "/a/b/c"},
      {"..a/.b/...", "..a/.b/..."},
      {"a/b/.../..", "a/b"},
      {"a/.", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << "Clean(\"" << c.in << "\")";
    // Cleaning is idempotent.
    EXPECT_EQ(Clean(c.want), c.want);
  }
}

class ScopedCwd {
 public:
  // The old directory is read in the initializer, before chdir changes it.
  explicit ScopedCwd(const std::string& dir) : old_(Getwd().value()) {
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  // A copy would change the directory back a second time.
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  ~ScopedCwd() { EXPECT_EQ(::chdir(old_.c_str()), 0) << old_; }

 private:
  std::string old_;
};

class PathCwdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "chronoset-path-XXXXXX");
    // mkdtemp replaces the X characters in place, so it needs writable text, and pattern then
    // holds the real name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // getcwd reports the directory with symbolic links resolved.
    dir_ = std::filesystem::canonical(pattern).string();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
};

TEST_F(PathCwdTest, AbsJoinsRelativePathsToWorkingDirectory) {
  // Being local to the test body, this leaves dir_ before TearDown removes it.
  const ScopedCwd cwd(dir_);
  const struct {
    std::string_view in;
    std::string want;
  } cases[] = {
      {"", dir_},
      {".", dir_},
      {"a/../b", dir_ + "/b"},
      {"sub/dir/", dir_ + "/sub/dir"},
      {"..", std::filesystem::path(dir_).parent_path().string()},
      {"/x/./y/../z/", "/x/z"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    const Result<std::string> abs = Abs(c.in);
    ASSERT_TRUE(abs.has_value()) << abs.error().Message();
    EXPECT_EQ(*abs, c.want);
  }
}

TEST_F(PathCwdTest, GetwdOfLongPath) {
  // Longer than any first guess at the buffer size.
  std::string want = dir_;
  const std::string segment(60, 'd');
  const ScopedCwd cwd(dir_);
  // Adds 40 * 61 = 2440 bytes to the path, so the 256-byte buffer in Getwd must double at least
  // four times.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(::mkdir(segment.c_str(), 0755), 0);
    ASSERT_EQ(::chdir(segment.c_str()), 0);
    want += "/" + segment;
  }
  const Result<std::string> wd = Getwd();
  ASSERT_TRUE(wd.has_value()) << wd.error().Message();
  EXPECT_EQ(*wd, want);
}

TEST_F(PathCwdTest, RemovedWorkingDirectory) {
  const std::string gone = dir_ + "/gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
  // The directory must be entered before it is removed; after that getcwd has no path to report
  // and fails with ENOENT.
  const ScopedCwd cwd(gone);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);

  const Result<std::string> wd = Getwd();
  ASSERT_FALSE(wd.has_value());
  EXPECT_EQ(wd.error().Message(), "getwd: no such file or directory");

  // Abs hands on the error from Getwd unchanged, with no prefix of its own.
  const Result<std::string> rel = Abs("x");
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error().Message(), "getwd: no such file or directory");
  // An absolute path needs no working directory.
  EXPECT_EQ(Abs("/a/../b").value_or("failed"), "/b");
}

}  // namespace
}  // namespace chronoset::platform
