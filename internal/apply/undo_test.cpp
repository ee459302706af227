/*
 * Compares the text that recordTag builds byte for byte, then checks that parseRecordTag turns it
 * back into the same moves in the same order. Both work on strings alone, so no repository is
 * needed. The same round trip covers created and deleted refs and 64-digit hashes, beside texts
 * the parser has to refuse.
 */
#include "internal/apply/undo.h"

#include <gtest/gtest.h>

namespace chronoset::apply {
namespace {

TEST(ApplyUndoRecord, ReadsBackWhatItWrote) {
  const std::string a(40, '1'), b(40, '2'), c(40, '3'), d(40, '4');
  // The values stand as name, new, old, while a line of the record puts the old value first: this
  // move goes from a to b, and its line reads a, b, name.
  const std::vector<gitrepo::RefUpdate> moves{{"refs/heads/feature/x", b, a},
                                              {"refs/tags/v1", d, c}};
  const std::string tag = detail::recordTag(moves, "commit", 42);
  EXPECT_EQ(tag, "object " + a + "\ntype commit\ntag undo\ntagger chronoset <> 42 +0000\n\n" + a +
                     " " + b + " refs/heads/feature/x\n" + c + " " + d + " refs/tags/v1\n");
  const std::vector<gitrepo::RefUpdate> read = detail::parseRecordTag(tag, 40).value();
  // A wrong count ends the test here, since the indexing below would run past the end.
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].Name, "refs/tags/v1");
  EXPECT_EQ(read[1].Old, c);
  EXPECT_EQ(read[1].New, d);
  EXPECT_EQ(read[0].Name, "refs/heads/feature/x");
  const std::string head = "object " + a + "\ntype commit\ntag undo\n\n";
  // In turn: another tag name, no moves at all, a last line without its line feed, a move without
  // a name, and a new value that is not hexadecimal.
  for (const std::string& other :
       {"object " + a + "\ntype commit\ntag v1\n\n" + a + " " + b + " refs/tags/v1\n", head,
        head + a + " " + b + " refs/tags/v1", head + a + " " + b + "\n",
        head + a + " " + std::string(40, 'x') + " refs/tags/v1\n"}) {
    EXPECT_EQ(detail::parseRecordTag(other, 40).error().Message(), "not an undo record") << other;
  }
  // A ref renamed is one deleted and one created: git's null name stands for the missing value,
  // and the record names the first old value there is.
  const std::string null(40, '0');
  const std::vector<gitrepo::RefUpdate> renamed{{"refs/replace/" + c, "", a},
                                                {"refs/replace/" + d, b, ""}};
  const std::string pair = detail::recordTag(renamed, "commit", 7);
  EXPECT_EQ(pair, "object " + a + "\ntype commit\ntag undo\ntagger chronoset <> 7 +0000\n\n" + a +
                      " " + null + " refs/replace/" + c + "\n" + null + " " + b + " refs/replace/" +
                      d + "\n");
  const std::vector<gitrepo::RefUpdate> back = detail::parseRecordTag(pair, 40).value();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].Old, a);
  EXPECT_EQ(back[0].New, "");
  EXPECT_EQ(back[1].Old, "");
  EXPECT_EQ(back[1].New, b);
  // One null name marks a ref created or deleted; two on a line describe no move.
  EXPECT_FALSE(detail::parseRecordTag(head + null + " " + null + " refs/tags/v1\n", 40));
  // A record written in a SHA-256 repository is read at that length only.
  const std::string e(64, '5'), f(64, '6');
  const std::string wide = detail::recordTag({{"refs/heads/main", f, e}}, "commit", 1);
  EXPECT_EQ(detail::parseRecordTag(wide, 64).value().at(0).Old, e);
  EXPECT_FALSE(detail::parseRecordTag(wide, 40).has_value());
}

}  // namespace
}  // namespace chronoset::apply
