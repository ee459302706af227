/*
 * Pins down two helpers of the apply command without needing a repository: turning a timestamp
 * into git's date text, and checking the rows of the file against the listed hashes. The expected
 * error texts are compared in full, so rewording a message breaks these tests.
 */
#include "internal/apply/apply.h"

#include <gtest/gtest.h>

namespace chronoset::apply {
namespace {

platform::Timestamp parse(const char* text) {
  return platform::ParseRFC3339(text).value();
}

// The fraction is dropped, not rounded: 23:59:59.999999999 on the last day of 1969 stays at second
// -1 and does not become 0. An offset of -00:00 comes out as +0000.
TEST(ApplyFormatGitDate, SecondsAndTheValuesOwnOffset) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-03-05T14:30:00+05:30", "1709629200 +0530"},
      {"2023-11-30T23:15:00-03:30", "1701398700 -0330"},
      {"1969-12-31T23:59:59Z", "-1 +0000"},
      {"1969-12-31T23:59:59.999999999Z", "-1 +0000"},
      {"1970-01-01T00:00:00.5-00:00", "0 +0000"},
      {"1970-01-01T01:00:00+01:00", "0 +0100"},
      {"2024-01-01T00:00:00-23:59", "1704153540 -2359"},
      {"0001-01-01T00:00:00Z", "-62135596800 +0000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatGitDate(parse(c.in)), c.out) << c.in;
}

// The offset is -7559 seconds, and the sign must not push the minutes on to 06.
TEST(ApplyFormatGitDate, DropsSecondsOfTheOffset) {
  EXPECT_EQ(FormatGitDate({100, 0, -(2 * 3600 + 5 * 60 + 59)}), "100 -0205");
}

TEST(ApplyValidateRecords, SameCountAndSameHashAtEveryPosition) {
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  auto rows = [](std::vector<std::string> hashes) {
    std::vector<csvio::Record> records;
    for (std::string& h : hashes) {
      csvio::Record record;
      record.Hash = std::move(h);
      records.push_back(std::move(record));
    }
    return records;
  };
  EXPECT_TRUE(ValidateRecords(rows({a, b}), {a, b}).has_value());
  EXPECT_EQ(ValidateRecords(rows({a}), {a, b}).error().Message(),
            "commit count mismatch: CSV has 1, repository has 2");
  EXPECT_EQ(ValidateRecords(rows({a, b, c}), {a, b}).error().Message(),
            "commit count mismatch: CSV has 3, repository has 2");
  EXPECT_EQ(ValidateRecords(rows({b, a}), {a, b}).error().Message(),
            "line 2: hash mismatch: expected " + a + ", got " + b);
  EXPECT_EQ(ValidateRecords(rows({a, c}), {a, b}).error().Message(),
            "line 3: hash mismatch: expected " + b + ", got " + c);
}

}  // namespace
}  // namespace chronoset::apply
