#include "internal/gitrepo/notes_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/gitrepo/objects.h"

namespace chronoset::gitrepo {
namespace {

using ::testing::ElementsAre;

// Trees held here by name, as git would name them; every directory a NotesTree reads is noted.
class Trees {
 public:
  std::string Put(const std::vector<TreeEntry>& entries) {
    const std::string bytes = TreeObject(entries);
    std::string name = namer_.Name("tree", bytes).value();
    trees_[name] = ParseTree(bytes, 40).value();
    return name;
  }
  NotesTree::TreeSource Source() {
    return [this](const std::string& tree) -> platform::Result<std::vector<TreeEntry>> {
      read.push_back(tree);
      return trees_.at(tree);
    };
  }
  std::function<platform::Result<std::string>(std::string_view)> Store() {
    return [this](std::string_view tree) -> platform::Result<std::string> {
      return Put(ParseTree(tree, 40).value());
    };
  }
  const std::vector<TreeEntry>& At(const std::string& tree) const { return trees_.at(tree); }

  std::vector<std::string> read;

 private:
  ObjectNamer namer_{40};
  std::map<std::string, std::vector<TreeEntry>> trees_;
};

std::string object(char first, char second, char rest) {
  return std::string(1, first) + second + std::string(38, rest);
}
const std::string kBlob(40, 'b');

// A tree spread over directories of two digits, one per first digit: a note moved from one
// directory to another reads and writes those two alone, and the others stay as they were, by
// name; the entry that is no note stays too.
TEST(GitrepoNotesTree, OnlyTheDirectoriesAChangeReachesAreReadAndWrittenAnew) {
  Trees trees;
  std::vector<TreeEntry> top{{"100644", "README", kBlob}};
  for (const char digit : std::string("0123456789abcdef")) {
    const std::string a = object(digit, '0', '1'), b = object(digit, '1', '2');
    top.push_back({"40000", std::string(1, digit) + "0",
                   trees.Put({{"100644", a.substr(2), kBlob}, {"100644", "extra", kBlob}})});
    top.push_back(
        {"40000", std::string(1, digit) + "1", trees.Put({{"100644", b.substr(2), kBlob}})});
  }
  const std::string root = trees.Put(top);
  NotesTree notes = NotesTree::Load(root, 40, trees.Source()).value();
  EXPECT_EQ(notes.Remove(object('3', '0', '1')).value(), kBlob);
  EXPECT_FALSE(notes.Remove(object('3', '0', '1')).value());  // no more
  ASSERT_TRUE(notes.Add(object('5', '1', '7'), "c" + kBlob.substr(1)));
  EXPECT_EQ(notes.Add(object('5', '1', '7'), kBlob).error().Message(),
            object('5', '1', '7') + " has a note already");
  const std::string written = notes.Write(trees.Store()).value();
  EXPECT_EQ(trees.read.size(), 3u);  // the top, 30 and 51

  std::map<std::string, std::string> was, now;
  for (const TreeEntry& entry : top)
    was[entry.Name] = entry.Object;
  for (const TreeEntry& entry : trees.At(written))
    now[entry.Name] = entry.Object;
  for (const auto& [name, tree] : was) {
    if (name != "30" && name != "51") {
      EXPECT_EQ(now[name], tree) << name;
    }
  }
  // 30 keeps the entry that is no note; 51 holds both notes.
  EXPECT_THAT(trees.At(now["30"]), ElementsAre(TreeEntry{"100644", "extra", kBlob}));
  EXPECT_THAT(trees.At(now["51"]),
              ElementsAre(TreeEntry{"100644", std::string(38, '2'), kBlob},
                          TreeEntry{"100644", std::string(38, '7'), "c" + kBlob.substr(1)}));
}

// A few notes lie in the top tree, whatever layout they came in; a note written in capitals is
// read as git reads it and written in small letters; a tree naming one object twice is refused.
TEST(GitrepoNotesTree, AFewNotesLieInTheTopTree) {
  Trees trees;
  const std::string a = object('a', 'b', 'c'), d = object('d', 'e', 'f');
  const std::string root =
      trees.Put({{"40000", "ab", trees.Put({{"100644", a.substr(2), kBlob}})},
                 {"100755", "DEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", kBlob}});
  NotesTree notes = NotesTree::Load(root, 40, trees.Source()).value();
  EXPECT_EQ(notes.Find(d).value(), kBlob);
  const std::string written = notes.Write(trees.Store()).value();
  EXPECT_THAT(trees.At(written),
              ElementsAre(TreeEntry{"100644", a, kBlob}, TreeEntry{"100644", d, kBlob}));
  EXPECT_THAT(ListNotes(root, 40,
                        [&](const std::vector<std::string>& names)
                            -> platform::Result<std::vector<std::vector<TreeEntry>>> {
                          std::vector<std::vector<TreeEntry>> out;
                          for (const std::string& name : names)
                            out.push_back(trees.At(name));
                          return out;
                        })
                  .value(),
              ::testing::SizeIs(2));

  const std::string twice = trees.Put({{"40000", "ab", trees.Put({{"100644", a.substr(2), kBlob}})},
                                       {"100644", a, "c" + kBlob.substr(1)}});
  EXPECT_EQ(NotesTree::Load(twice, 40, trees.Source()).error().Message(), "two notes of " + a);
}

}  // namespace
}  // namespace chronoset::gitrepo
