#include "internal/gitrepo/name_index.h"

#include <gtest/gtest.h>

#include <string>

namespace chronoset::gitrepo {
namespace {

std::string nameOf(std::size_t i) {
  std::string name = std::to_string(i);
  return std::string(40 - name.size(), '0') + name;
}

// Names are found at the position they were added at, through every growth of the table; a name
// added again keeps being found at its first position; others are not found.
TEST(NameIndexTest, FindsEveryNameAtItsFirstPosition) {
  NameIndex index(40);
  constexpr std::size_t kCount = 100000;
  for (std::size_t i = 0; i < kCount; ++i)
    EXPECT_EQ(index.Add(nameOf(i)), i);
  EXPECT_EQ(index.Add(nameOf(7)), kCount);  // again: a position of its own
  EXPECT_EQ(index.Size(), kCount + 1);
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(index.Find(nameOf(i)), i) << i;
    ASSERT_EQ(index[i], nameOf(i));
  }
  EXPECT_EQ(index[kCount], nameOf(7));
  EXPECT_EQ(index.Find(nameOf(kCount)), NameIndex::kAbsent);
  EXPECT_EQ(index.Find("short"), NameIndex::kAbsent);
  EXPECT_EQ(NameIndex(40).Find(nameOf(0)), NameIndex::kAbsent);

  NameIndex reserved(40);
  reserved.Reserve(3);
  for (std::size_t i = 0; i < 50; ++i)
    reserved.Add(nameOf(i * 3));
  for (std::size_t i = 0; i < 150; ++i)
    EXPECT_EQ(reserved.Find(nameOf(i)), i % 3 == 0 ? i / 3 : NameIndex::kAbsent) << i;
}

}  // namespace
}  // namespace chronoset::gitrepo
