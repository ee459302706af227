/*
 * Pins how splitLines cuts text: white space around the whole goes first, then each line feed
 * splits, so inner empty lines, inner trailing spaces and a CR survive as data.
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
  EXPECT_THAT(detail::splitLines("\n  x  \n y\n\n"), ElementsAre("x  ", " y"));
}

}  // namespace
}  // namespace chronoset::gitrepo
