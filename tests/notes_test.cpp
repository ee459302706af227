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

// A notes commit on ref by Nora, written by fast-import: a note "note of <object>" for each object
// at the layout's path, and the other files given.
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

// A history of n commits on main (oldest first in commits), all authored by Alice, and its file.
struct Noted {
  Noted(ObjectFormat format, int n) : repo(format) {
    repo.AddCommits(n);
    commits = lines(repo.Git({"rev-list", "--reverse", "main"}));
    csv = repo.Tmp("commits.csv");
    EXPECT_EQ(repo.Chronoset({"export", "-o", csv}).Status, 0);
  }

  // The author of the row of commit at is Alicia instead: it and every later commit recreated.
  void edit(std::size_t at) const {
    std::string text = ReadWholeFile(csv);
    const std::size_t name = text.find("\"Alice\"", text.find(commits[at]));
    ASSERT_NE(name, std::string::npos);
    text.replace(name, 7, "\"Alicia\"");
    WriteWholeFile(csv, text);
  }

  std::string show(const std::string& ref, const std::string& commit) const {
    const RunResult r =
        RunProgram("git", {"notes", "--ref=" + ref, "show", commit}, repo.Dir(), repo.Env());
    return r.Status == 0 ? r.Stdout : "(none)";
  }

  GitRepo repo;
  std::vector<std::string> commits;
  std::string csv;
};

class NotesFollowTest : public ::testing::TestWithParam<ObjectFormat> {};

// Notes on edited, recreated and kept commits in two notes refs: each note of a replaced commit is
// its replacement's after the apply, the others stay where they were; the dry run counts them,
// and undo puts both notes refs back, after gc too.
TEST_P(NotesFollowTest, NotesOfReplacedCommitsFollowThemAndUndoPutsThemBack) {
  const Noted h(GetParam(), 12);
  const std::map<std::string, std::string> alice = {{"GIT_AUTHOR_NAME", "Alice"},
                                                    {"GIT_AUTHOR_EMAIL", "alice@example.com"},
                                                    {"GIT_COMMITTER_NAME", "Alice"},
                                                    {"GIT_COMMITTER_EMAIL", "alice@example.com"}};
  for (const std::size_t i : {2, 8, 10})
    h.repo.Git({"notes", "add", "-m", "note " + std::to_string(i), h.commits[i]}, alice);
  h.repo.Git({"notes", "append", "-m", "a second paragraph", h.commits[8]}, alice);
  writeNotes(h.repo, "refs/notes/review", {h.commits[5], h.commits[8], h.commits[11]},
             Layout::TwoDigits);
  h.edit(8);
  const struct {
    std::string ref;
    std::size_t commit;
  } noted[] = {{"commits", 2}, {"commits", 8}, {"commits", 10},
               {"review", 5},  {"review", 8},  {"review", 11}};
  std::vector<std::string> before;
  for (const auto& n : noted)
    before.push_back(h.show(n.ref, h.commits[n.commit]));
  const std::string refs = h.repo.Git({"for-each-ref"});
  const std::string notesCommit = h.repo.Git({"rev-parse", "refs/notes/commits"});

  const RunResult dry =
      h.repo.Chronoset({"apply", "-all", "-committer", "-dry-run", "-file", h.csv});
  ASSERT_EQ(dry.Status, 0) << dry.Stderr;
  EXPECT_THAT(dry.Stderr, HasSubstr(" recreated=4 commit_signatures_dropped=0 branches=1 tags=0 "
                                    "notes=4\n"));
  EXPECT_EQ(h.repo.Git({"for-each-ref"}), refs);

  const RunResult r = h.repo.Chronoset({"apply", "-all", "-committer", "-file", h.csv});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr(" signatures_dropped=0 notes=4 repo="));
  EXPECT_THAT(r.Stderr, HasSubstr("INFO chronoset undo puts the moved refs back refs=3\n"));
  const std::vector<std::string> now = lines(h.repo.Git({"rev-list", "--reverse", "main"}));
  for (std::size_t k = 0; k < std::size(noted); ++k) {
    const std::size_t i = noted[k].commit;
    SCOPED_TRACE(noted[k].ref + " " + std::to_string(i));
    EXPECT_EQ(h.show(noted[k].ref, now[i]), before[k]);
    EXPECT_EQ(now[i] == h.commits[i], i < 8);
    if (i >= 8) {
      EXPECT_EQ(h.show(noted[k].ref, h.commits[i]), "(none)");
    }
  }
  // One commit more on each notes ref, by the identity that replaces its author and committer
  // where the file replaces one, in the offset of its last date.
  EXPECT_EQ(
      h.repo.Git({"log", "-1", "--format=%P%n%an <%ae>%n%cn <%ce>%n%B", "refs/notes/commits"}),
      notesCommit +
          "\nAlicia <alice@example.com>\nAlicia <alice@example.com>\nNotes moved to recreated "
          "commits by 'chronoset apply'");
  EXPECT_EQ(
      h.repo.Git({"log", "-1", "--format=%an %cn %cd", "--date=format:%z", "refs/notes/review"}),
      "Nora Nora +0100");
  const RunResult fsck = RunProgram("git", {"fsck", "--strict"}, h.repo.Dir(), h.repo.Env());
  EXPECT_EQ(fsck.Status, 0) << fsck.Stdout << fsck.Stderr;

  const RunResult gc = RunProgram("git", {"gc", "--prune=now", "-q"}, h.repo.Dir(), h.repo.Env());
  EXPECT_EQ(gc.Status, 0) << gc.Stderr;
  const RunResult undo = h.repo.Chronoset({"undo"});
  ASSERT_EQ(undo.Status, 0) << undo.Stderr;
  EXPECT_EQ(h.repo.Git({"for-each-ref"}), refs);
  for (std::size_t k = 0; k < std::size(noted); ++k)
    EXPECT_EQ(h.show(noted[k].ref, h.commits[noted[k].commit]), before[k]);
}

// A transaction that fails names the notes refs that were to move with the branch, and nothing
// moves.
TEST_P(NotesFollowTest, AFailedTransactionNamesTheNotesRefs) {
  const Noted h(GetParam(), 4);
  h.repo.Git({"notes", "add", "-m", "a note", h.commits[3]});
  h.repo.Git({"notes", "--ref=review", "add", "-m", "another", h.commits[3]});
  h.edit(2);
  const std::string refs = h.repo.Git({"for-each-ref"});
  const FakeGit git(h.repo.Tmp("bin"));
  const RunResult r =
      h.repo.Chronoset({"apply", "-file", h.csv}, git.Env("update-ref", 1, FakeGit::kFail));
  EXPECT_EQ(r.Status, 1);
  EXPECT_THAT(MaskLogTimes(r.Stderr),
              HasSubstr("DATE TIME ERROR update ref refs/heads/main and 2 notes refs: git "
                        "update-ref: injected failure; no ref was moved\n"));
  EXPECT_EQ(h.repo.Git({"for-each-ref"}), refs);
}

// Two notes refs of n commits: every commit noted in refs/notes/commits, every third in
// refs/notes/review; the middle commit edited. An apply starts the same git processes at 12
// commits as at 400, and each notes tree is the one git notes makes of the same moves (copied,
// then removed), though at 400 git spreads the notes over directories.
std::string applyWithNotes(ObjectFormat format, int n) {
  const Noted h(format, n);
  std::vector<std::string> review;
  for (std::size_t i = 0; i < h.commits.size(); i += 3)
    review.push_back(h.commits[i]);
  writeNotes(h.repo, "refs/notes/commits", h.commits, Layout::Flat);
  writeNotes(h.repo, "refs/notes/review", review, Layout::TwoDigits);
  const std::string oldCommits = h.repo.Git({"rev-parse", "refs/notes/commits"});
  const std::string oldReview = h.repo.Git({"rev-parse", "refs/notes/review"});
  const std::size_t edited = h.commits.size() / 2;
  h.edit(edited);

  const FakeGit git(h.repo.Tmp("bin"));
  const std::string map = h.repo.Tmp("map");
  const RunResult r =
      h.repo.Chronoset({"apply", "-all", "-committer", "-map", map, "-file", h.csv}, git.Env());
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  const std::size_t moved = (h.commits.size() - edited) + (review.size() - (edited + 2) / 3);
  EXPECT_THAT(r.Stderr, HasSubstr(" notes=" + std::to_string(moved) + " repo="));
  // Sorted: the writers start while the reader does.
  std::vector<std::string> started = lines(git.Log());
  std::sort(started.begin(), started.end());
  std::string log;
  for (const std::string& line : started)
    log += line + "\n";

  // 400 notes spread over directories of two digits, 12 lie in the top tree.
  EXPECT_EQ(h.repo.Git({"ls-tree", "refs/notes/commits"}).find(" blob ") == std::string::npos,
            n == 400);
  // git notes' own moves, from the map without its header and the kept commits.
  std::string pairs;
  const std::vector<std::string> rows = lines(ReadWholeFile(map));
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].substr(0, h.repo.HashSize()) != rows[i].substr(h.repo.HashSize() + 1))
      pairs += rows[i] + "\n";
  }
  WriteWholeFile(map, pairs);
  for (const auto& [ref, old] : {std::pair{"commits", oldCommits}, {"review", oldReview}}) {
    h.repo.Git({"update-ref", "refs/notes/by-git", old});
    const RunResult byGit = RunProgram(
        "sh",
        {"-c",
         "git notes --ref=by-git copy --stdin < \"$0\" && cut -d' ' -f1 \"$0\" | git notes "
         "--ref=by-git remove --ignore-missing --stdin",
         map},
        h.repo.Dir(), h.repo.Env());
    EXPECT_EQ(byGit.Status, 0) << byGit.Stderr;
    EXPECT_EQ(h.repo.Git({"rev-parse", "refs/notes/" + std::string(ref) + "^{tree}"}),
              h.repo.Git({"rev-parse", "refs/notes/by-git^{tree}"}))
        << ref << " at " << n;
  }
  return log;
}

TEST_P(NotesFollowTest, GitProcessesDoNotGrowWithTheNotesAndTheTreesAreGits) {
  const std::string small = applyWithNotes(GetParam(), 12);
  EXPECT_EQ(applyWithNotes(GetParam(), 400), small);
  // Beside an apply's own: the reader of the notes trees, and the writers of their trees and
  // commits.
  EXPECT_EQ(small,
            "cat-file\ncat-file\ncat-file\ncat-file\ncat-file\ncat-file\ndiff\ndiff\nfor-each-ref\n"
            "hash-object\nhash-object\n"
            "hash-object\nindex-pack\nrev-list\nrev-parse\nrev-parse\nrev-parse\nupdate-ref\n");
}

INSTANTIATE_TEST_SUITE_P(, NotesFollowTest, ::testing::ValuesIn(kObjectFormats), ObjectFormatName);

INSTANTIATE_TEST_SUITE_P(, NotesTreeTest, ::testing::ValuesIn(kObjectFormats), ObjectFormatName);

}  // namespace
}  // namespace chronoset::e2e
