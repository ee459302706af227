// Notes follow their commits. The notes tree is changed as git's notes code changes it: the same
// changes made here and by git notes itself give the same tree, whatever fan-out the tree had.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "internal/gitrepo/notes_tree.h"
#include "internal/gitrepo/object_format.h"
#include "internal/gitrepo/objects.h"
#include "internal/gitrepo/repo.h"
#include "tests/harness.h"

namespace chronoset::e2e {
namespace {

using ::testing::HasSubstr;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// Where a note of object sits in a tree of this layout.
enum class Layout { Flat, TwoDigits, FourDigits, Mixed };
std::string pathOf(Layout layout, const std::string& object, std::size_t i) {
  switch (layout) {
    case Layout::Flat:
      return object;
    case Layout::TwoDigits:
      return object.substr(0, 2) + "/" + object.substr(2);
    case Layout::FourDigits:
      return object.substr(0, 2) + "/" + object.substr(2, 2) + "/" + object.substr(4);
    case Layout::Mixed:
      return i % 3 == 0   ? object
             : i % 3 == 1 ? pathOf(Layout::TwoDigits, object, i)
                          : pathOf(Layout::FourDigits, object, i);
  }
  return object;
}

// A notes commit on ref, written by fast-import: a note "note of <object>" for each object at
// the layout's path, and the other files given.
void writeNotes(const GitRepo& repo, const std::string& ref, const std::vector<std::string>& noted,
                Layout layout, const std::vector<std::string>& others = {}) {
  std::string stream =
      "commit " + ref + "\ncommitter Nora <nora@example.com> 1700000000 +0100\ndata 6\nnotes\n";
  const auto file = [&](const std::string& path, const std::string& content) {
    stream += "M 100644 inline " + path + "\ndata " + std::to_string(content.size()) + "\n" +
              content + "\n";
  };
  for (std::size_t i = 0; i < noted.size(); ++i)
    file(pathOf(layout, noted[i], i), "note of " + noted[i] + "\n");
  for (const std::string& path : others)
    file(path, "not a note\n");
  const std::string input = repo.Tmp("notes-import");
  WriteWholeFile(input, stream + "\n");
  const RunResult r =
      RunProgram("sh", {"-c", "git fast-import --quiet < \"$0\"", input}, repo.Dir(), repo.Env());
  ASSERT_EQ(r.Status, 0) << r.Stderr;
}

class NotesTreeTest : public ::testing::TestWithParam<ObjectFormat> {
 protected:
  void SetUp() override {
    repo_.AddCommits(1200);
    commits_ = lines(repo_.Git({"rev-list", "main"}));
  }

  // The tree git notes makes of the tree at ref when each first object's note is copied to the
  // second (one git notes copy --stdin), then taken off the first (one git notes remove --stdin);
  // an empty second only removes.
  std::string byGit(const std::string& ref,
                    const std::vector<std::pair<std::string, std::string>>& moves) const {
    std::string pairs, olds;
    for (const auto& [from, to] : moves) {
      if (!to.empty())
        pairs += from + " " + to + "\n";
      olds += from + "\n";
    }
    WriteWholeFile(repo_.Tmp("pairs"), pairs);
    WriteWholeFile(repo_.Tmp("olds"), olds);
    repo_.Git({"update-ref", "refs/notes/by-git", ref});
    for (const char* step : {"git notes --ref=by-git copy --stdin < \"$0\"",
                             "git notes --ref=by-git remove --stdin < \"$1\""}) {
      const RunResult r = RunProgram("sh", {"-c", step, repo_.Tmp("pairs"), repo_.Tmp("olds")},
                                     repo_.Dir(), repo_.Env());
      EXPECT_EQ(r.Status, 0) << step << r.Stderr;
    }
    return repo_.Git({"rev-parse", "refs/notes/by-git^{tree}"});
  }

  // The same two steps here, each a NotesTree loaded and written as git notes loads and writes
  // its tree (copy looks up both objects' notes first, as git's does).
  std::string byNotesTree(const std::string& ref,
                          const std::vector<std::pair<std::string, std::string>>& moves) const {
    const gitrepo::Repo repo = gitrepo::Open(repo_.Dir()).value();
    gitrepo::ObjectReader reader(repo);
    gitrepo::ObjectWriter writer = gitrepo::ObjectWriter::Start({}, repo, "tree").value();
    const auto source =
        [&](const std::string& tree) -> platform::Result<std::vector<gitrepo::TreeEntry>> {
      TRY_ASSIGN(const gitrepo::RawObject object, reader.Read(tree));
      return gitrepo::ParseTree(object.Bytes, repo.HashSize);
    };
    const auto store = [&](std::string_view tree) { return writer.Write(tree); };
    std::string tree = repo_.Git({"rev-parse", ref + "^{tree}"});
    for (const bool copy : {true, false}) {
      gitrepo::NotesTree notes = gitrepo::NotesTree::Load(tree, repo.HashSize, source).value();
      for (const auto& [from, to] : moves) {
        if (copy && to.empty()) {
          continue;
        } else if (copy) {
          const std::optional<std::string> blob = notes.Find(from).value();
          EXPECT_FALSE(notes.Find(to).value().has_value());
          EXPECT_TRUE(notes.Add(to, blob.value()));
        } else {
          EXPECT_TRUE(notes.Remove(from).value().has_value());
        }
      }
      auto written = notes.Write(store);
      EXPECT_TRUE(written) << written.error().Message();
      tree = *written;
    }
    EXPECT_TRUE(writer.Close());
    return tree;
  }

  GitRepo repo_{GetParam()};
  std::vector<std::string> commits_;  // newest first
};

// Trees of every layout and of sizes either side of git's first and second fan-out, some notes
// moved to commits that had none: the tree here is git's tree, byte for byte.
TEST_P(NotesTreeTest, MovedNotesGiveTheTreeGitNotesGives) {
  const struct {
    Layout layout;
    std::size_t notes;
    std::size_t moved;
    std::vector<std::string> others;
  } cases[] = {
      {Layout::Flat, 12, 5, {}},
      {Layout::Flat, 300, 40, {}},     // git spreads a tree this full over directories
      {Layout::TwoDigits, 10, 4, {}},  // and gathers one this empty into one
      {Layout::TwoDigits, 700, 80, {"README", "ab/x"}},
      {Layout::FourDigits, 300, 30, {}},
      {Layout::Mixed, 600, 100, {"README"}},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.layout) << " " << c.notes);
    const std::string ref = "refs/notes/case" + std::to_string(++k);
    std::vector<std::string> noted(commits_.begin(), commits_.begin() + c.notes);
    writeNotes(repo_, ref, noted, c.layout, c.others);
    std::vector<std::pair<std::string, std::string>> moves;
    for (std::size_t i = 0; i < c.moved; ++i)
      moves.emplace_back(noted[i * (c.notes / c.moved)], commits_[c.notes + i]);
    EXPECT_EQ(byNotesTree(ref, moves), byGit(ref, moves));
  }
}

// Every first digit begins two notes, so that git spreads them over directories; those of one
// digit share a directory. Removing one of them leaves that digit a single note, and git gathers
// the whole tree back into one: each emptied level gives way up to the top.
TEST_P(NotesTreeTest, ARemovalThatLeavesADigitOneNoteGathersTheTree) {
  std::vector<std::string> noted;
  for (const char digit : std::string("0123456789abcdef")) {
    std::vector<std::string> of;
    for (const std::string& commit : commits_) {
      if (commit[0] == digit)
        of.push_back(commit);
    }
    if (digit == 'a') {
      std::sort(of.begin(), of.end());
      const auto pair = std::adjacent_find(of.begin(), of.end(), [](const auto& x, const auto& y) {
        return x.compare(0, 2, y, 0, 2) == 0;
      });
      ASSERT_NE(pair, of.end());
      of = {*pair, *(pair + 1)};
    }
    ASSERT_GE(of.size(), 2u);
    noted.insert(noted.end(), of.begin(), of.begin() + 2);
  }
  writeNotes(repo_, "refs/notes/gather", noted, Layout::TwoDigits);
  const std::vector<std::pair<std::string, std::string>> moves = {{noted[20], ""}};
  const std::string tree = byNotesTree("refs/notes/gather", moves);
  EXPECT_EQ(tree, byGit("refs/notes/gather", moves));
  EXPECT_EQ(lines(repo_.Git({"ls-tree", "--name-only", tree})).size(), 31u);
}

INSTANTIATE_TEST_SUITE_P(, NotesTreeTest, ::testing::ValuesIn(kObjectFormats), ObjectFormatName);

}  // namespace
}  // namespace chronoset::e2e
