// Hostile CSV files applied to a small repository: each is refused with its own message before
// anything is written, or, where nothing in it is wrong for the program, handled as the program
// handles any edit. The small files are in tests/hostile; the large ones are made here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "tests/harness.h"

namespace chronoset::e2e {
namespace {

using ::testing::HasSubstr;

const std::string kCorpus = std::string(CHRONOSET_SOURCE_DIR) + "/tests/hostile/";
const std::string kHeader =
    "\"hash\",\"author_name\",\"author_email\",\"author_date\",\"committer_date\",\"message\"\n";
const std::string kBadHeader =
    "invalid CSV header: expected [hash author_name author_email author_date committer_date "
    "message], got ";
const std::string kSaveAsUtf8 =
    "save it as UTF-8 (LibreOffice: Save As, \"Edit filter settings\", character set \"Unicode "
    "(UTF-8)\"; Excel: \"CSV UTF-8 (Comma delimited)\")";
constexpr std::size_t kBig = 50u << 20;

// The two commits the corpus files describe, with @ROOT@ and @TIP@ in place of their hashes.
class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = repo_.Commit("root", "Alice", "alice@example.com", "2024-01-01T10:00:00+02:00");
    tip_ = repo_.Commit("second", "Bob", "bob@example.com", "2024-01-02T10:00:00-03:30");
  }

  std::string withHashes(std::string text) const {
    ReplaceAll(text, "@ROOT@", root_);
    ReplaceAll(text, "@TIP@", tip_);
    return text;
  }

  std::string rows() const {
    return withHashes(
        "\"@ROOT@\",\"Alice\",\"alice@example.com\",\"2024-01-01T10:00:00+02:00\","
        "\"2024-01-01T10:00:00+02:00\",\"root\"\n");
  }

  // The second row up to the opening quote of its message.
  std::string opened() const {
    return withHashes(
        "\"@TIP@\",\"Bob\",\"bob@example.com\",\"2024-01-02T10:00:00-03:30\","
        "\"2024-01-02T10:00:00-03:30\",\"");
  }

  // The header, the first row, and the second row with a message of count copies of line and
  // no closing quote.
  void writeUnterminated(const std::string& path, const std::string& line,
                         std::size_t count) const {
    std::ofstream out(path, std::ios::binary);
    out << kHeader << rows() << opened();
    for (std::size_t i = 0; i < count; ++i)
      out << line;
    ASSERT_TRUE(out.flush());
  }

  GitRepo repo_;
  std::string root_, tip_;
};

TEST_F(HostileTest, EachFileGetsItsMessageAndLeavesTheRepositoryAlone) {
  // The rows the files do not spoil are the ones export writes for this repository.
  ASSERT_EQ(repo_.Chronoset({"export", "-o", repo_.Tmp("export.csv")}).Status, 0);
  ASSERT_EQ(ReadWholeFile(repo_.Tmp("export.csv")),
            withHashes(ReadWholeFile(kCorpus + "bom_quoted_header.csv").substr(3)));

  // Generated: 10,000 columns in a row, and 50 MB files whose last message is never closed, as
  // 100-byte lines and as one line.
  const std::string columns = repo_.Tmp("columns.csv");
  std::string wide = kHeader + "\"\"";
  for (int i = 1; i < 10000; ++i)
    wide += ",\"\"";
  WriteWholeFile(columns, wide + "\n");
  const std::string manyLines = repo_.Tmp("unterminated-lines.csv");
  writeUnterminated(manyLines, std::string(99, 'x') + "\n", kBig / 100);
  const std::string oneLine = repo_.Tmp("unterminated-line.csv");
  writeUnterminated(oneLine, std::string(1 << 20, 'y'), kBig >> 20);

  const struct {
    std::string file;  // in the corpus, or a path made above
    int status;
    std::string message;  // the one log line, after its time
  } cases[] = {
      // A UTF-8 byte-order mark, as Excel's "CSV UTF-8" writes it, is no fault.
      {"bom_quoted_header.csv", 0, "INFO nothing to do"},
      {"bom_unquoted_header.csv", 0, "INFO nothing to do"},
      {"nul_in_header.csv", 1,
       "ERROR " + kBadHeader +
           "\"\\\"hash\\\",\\\"author\\x00name\\\",\\\"author_email\\\",\\\"author_date\\\","
           "\\\"committer_date\\\",\\\"message\\\"\" (column 2 is \"author\\x00name\", not "
           "\"author_name\")"},
      {"nul_in_hash.csv", 1, "ERROR line 2: invalid hash \"" + root_ + "\\x00\""},
      // An edited cell that git would store otherwise is refused before anything is written.
      {"nul_in_author_name.csv", 1,
       "ERROR line 2: invalid author_name \"Al\\x00ice\": git would store it as \"Al\""},
      {"nul_in_author_email.csv", 1,
       "ERROR line 2: invalid author_email \"alice\\x00@example.com\": git would store it as "
       "\"alice\""},
      {"nul_in_author_date.csv", 1,
       "ERROR line 2: invalid author_date: parsing time \"2024-01-01T10:00:00+02:00\\x00\": "
       "extra text"},
      {"nul_in_committer_date.csv", 1,
       "ERROR line 2: invalid committer_date: parsing time \"2024-01-01T10:00:00\\x00+02:00\": "
       "expected \"Z\" or an offset"},
      // The message column is never used.
      {"nul_in_message.csv", 0, "INFO nothing to do"},
      // A cell that is not UTF-8 comes from a file saved in another character set.
      {"invalid_utf8_author_name.csv", 1,
       "ERROR line 2: author_name \"Ren\\xe9\" is not UTF-8: the file was saved in another "
       "character set; " +
           std::string(kSaveAsUtf8)},
      {"invalid_utf8_author_email.csv", 1,
       "ERROR line 2: author_email \"al\\xe2\\x82ice@example.com\" is not UTF-8: the file was "
       "saved in another character set; " +
           std::string(kSaveAsUtf8)},
      {"cr_only.csv", 1,
       "ERROR invalid CSV header: the lines end with a carriage return alone; save the file with "
       "LF or CR LF line ends"},
      {"header_only.csv", 1, "ERROR commit count mismatch: CSV has 0, repository has 2"},
      {"empty_lines.csv", 1, "ERROR read CSV header: EOF"},
      {columns, 1, "ERROR line 2: expected 6 columns, got 10000"},
      {manyLines, 1,
       "ERROR read CSV line 3: record on line 3; parse error on line " +
           std::to_string(2 + kBig / 100) +
           ", column 101: extraneous or missing \" in quoted-field"},
      {oneLine, 1,
       "ERROR read CSV line 3: parse error on line 3, column " +
           std::to_string(opened().size() + kBig + 1) +
           ": extraneous or missing \" in quoted-field"},
  };

  const std::string before = RepoState(repo_);
  for (const auto& c : cases) {
    std::string path = c.file;
    if (!path.starts_with("/")) {
      path = repo_.Tmp(c.file);
      WriteWholeFile(path, withHashes(ReadWholeFile(kCorpus + c.file)));
    }
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = repo_.Chronoset({"apply", "-file", path});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // A reader that went back over what it had read would take minutes on 50 MB.
    EXPECT_LT(took.count(), 20.0) << c.file;
    EXPECT_EQ(r.Status, c.status) << c.file;
    EXPECT_EQ(r.Stdout, "") << c.file;
    EXPECT_TRUE(MessageFiles(repo_.Home()).empty()) << c.file;
    EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME " + c.message + "\n") << c.file;
    EXPECT_EQ(RepoState(repo_), before) << c.file;
  }
}

}  // namespace
}  // namespace chronoset::e2e
