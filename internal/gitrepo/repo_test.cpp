/*
 * Checks two text helpers against exact results: one cuts a text into lines, the other strips line
 * feeds from the end of a commit message.
 */
#include "internal/gitrepo/repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace chronoset::gitrepo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(GitrepoSplitLines, TrimsTheWholeTextButNotThePieces) {
  EXPECT_THAT(detail::splitLines("  \n"), IsEmpty());
  EXPECT_THAT(detail::splitLines(""), IsEmpty());
  EXPECT_THAT(detail::splitLines("a\n\nb\n"), ElementsAre("a", "", "b"));
  EXPECT_THAT(detail::splitLines("a\r\nb"), ElementsAre("a\r", "b"));
  // The outer white space goes before the cut: the text first becomes "x  \n y", which then splits
  // into "x  " and " y", so the spaces around the inner line feed survive.
  EXPECT_THAT(detail::splitLines("\n  x  \n y\n\n"), ElementsAre("x  ", " y"));
}

TEST(GitrepoNormalizeCommitMessage, DropsOnlyTrailingLineFeeds) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"subject\n\nbody\n\n", "subject\n\nbody"},
      {"line with spaces  \n", "line with spaces  "},
      {"crlf\r\nlast\r\n", "crlf\r\nlast\r"},
      {"\n\n\n", ""},
      {"", ""},
      {"\n\nstarts blank\n", "\n\nstarts blank"},
      {"tab\t\n\n", "tab\t"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NormalizeCommitMessage(c.in), c.out);
}

}  // namespace
}  // namespace chronoset::gitrepo
