/*
 * Tests the word scan, the encoding check and the rewriting of names. The last test goes through
 * Add, Sort, Of and ReplaceNames in the order a caller needs. Its hashes are a distinct
 * seven-digit head and one repeated digit, which makes prefixes of a chosen length easy to write.
 */
#include "internal/apply/message_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace chronoset::apply {
namespace {

std::vector<std::string> wordsOf(std::string_view message, std::size_t hashSize) {
  std::vector<std::string> words;
  for (const MessageName& name : FindNames(message, hashSize))
    words.emplace_back(message.substr(name.At, name.Size));
  return words;
}

TEST(MessageNames, FindsLowerCaseHexWordsOfNameLength) {
  const std::string h40(40, 'a');
  const std::string h64(64, 'b');
  // The literal with non-ASCII bytes is split because a hexadecimal escape would take in the
  // letters abc after it. The one with zero bytes passes its length, 10, as the string would
  // otherwise end at the first of them.
  const struct {
    std::string message;
    std::size_t hashSize;
    std::vector<std::string> names;
  } cases[] = {
      {"abc1234", 40, {"abc1234"}},
      {"abc123", 40, {}},  // six digits
      {"This reverts commit " + h40 + ".", 40, {h40}},
      {h40 + "a", 40, {}},  // 41 digits
      {h64, 40, {}},
      {h64, 64, {h64}},
      {h64 + "0", 64, {}},
      {"Fixes: 1234567 (subject, 2024-01-01)", 40, {"1234567"}},
      {"abc1234..def5678^ (abc1234)", 40, {"abc1234", "def5678", "abc1234"}},
      {"v2.0-5-gabc1234 abc1234_x x_abc1234 abc1234z", 40, {}},  // not words of their own
      {"ABC1234 Abc1234 abc1234", 40, {"abc1234"}},              // upper case is no name
      {"\xc3\xa9"
       "abc1234\xc3\xa9",
       40,
       {"abc1234"}},  // non-ASCII bytes end words
      {std::string("a\0abc1234\0", 10), 40, {"abc1234"}},
      {"", 40, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wordsOf(c.message, c.hashSize), c.names) << c.message;
}

TEST(MessageNames, EncodingsWhoseDigitsAreAscii) {
  for (const char* readable : {"", "UTF-8", "ISO-8859-1", "windows-1252", "Shift_JIS"})
    EXPECT_TRUE(NamesReadableIn(readable)) << readable;
  for (const char* other : {"UTF-16", "utf-16le", "UTF16BE", "UTF-32", "UCS-2", "UTF-7", "IBM037"})
    EXPECT_FALSE(NamesReadableIn(other)) << other;
}

TEST(MessageNames, ReplacesNamesAtLeastAsLongAsTheShortestFound) {
  gitrepo::NameIndex listed(40);
  const std::string a = "abcdef0" + std::string(33, '1');
  const std::string b = "1234567" + std::string(33, '2');
  // Positions follow the order of adding: a is 0 and b is 1, as the entries and the callback below
  // use them.
  listed.Add(a);
  listed.Add(b);
  const std::string newA = "0123456" + std::string(33, '9');
  const std::string newB = "fedcba9" + std::string(33, '8');
  MessageNames names;
  names.Add(5, 1, 9);
  names.Add(5, 0, 40);
  names.Add(5, 0, 7);  // merged with the one before: the shortest counts
  names.Sort();
  ASSERT_EQ(names.Of(5).size(), 2u);
  EXPECT_TRUE(names.Of(4).empty());
  EXPECT_EQ(names.Commits(), 1u);

  // Entry 0 accepts seven digits or more and entry 1 nine or more. So the full hash, abcdef0,
  // abcdef01 and 123456722 are replaced, which makes four; 12345672 and 1234567 are too short for
  // b, and abcdef9 starts neither hash.
  std::string message = "Revert " + a + "\n\nabcdef0, abcdef01 and 12345672 but not 123456722, " +
                        "abcdef9 or 1234567.\n";
  const std::size_t replaced = ReplaceNames(message, 40, names.Of(5), listed, [&](std::uint32_t p) {
    return std::string_view(p == 0 ? newA : newB);
  });
  EXPECT_EQ(replaced, 4u);
  EXPECT_EQ(message, "Revert " + newA + "\n\n0123456, 01234569 and 12345672 but not fedcba988, " +
                         "abcdef9 or 1234567.\n");
}

}  // namespace
}  // namespace chronoset::apply
