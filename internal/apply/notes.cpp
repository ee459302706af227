/*
 * Moves git notes from replaced commits to their replacements by building a new tree and commit
 * for each notes ref concerned. The commits of the refs are read in one batch; then each ref has
 * its notes listed, the affected ones taken out and added under the new hashes, and the resulting
 * objects gathered in memory. Storing starts once every ref has been worked through, trees before
 * the commits that name them. The ref updates are returned to the caller, not carried out here.
 * The cache of directories and the set of tree names are shared by all the refs.
 */
#include "internal/apply/notes.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/gitrepo/notes_tree.h"
#include "internal/gitrepo/object_format.h"
#include "internal/platform/format.h"

namespace chronoset::apply {

using platform::Errorf;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// Stores objects of one type through one git hash-object, which must name each as it was named
// here.
Status store(std::stop_token stop, const gitrepo::Repo& repo, std::string_view type,
             const std::vector<std::string>& objects, const std::vector<std::string>& names) {
  TRY_ASSIGN(gitrepo::ObjectWriter writer, gitrepo::ObjectWriter::Start(stop, repo, type));
  TRY_ASSIGN(const std::vector<std::string> stored, writer.WriteMany(objects));
  // The names computed here are already written into parent trees and commits, so an object stored
  // under another name would leave those pointing at something else.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (stored[i] != names[i]) {
      return Fail(Errorf("git hash-object: stored the %s %s as %s", type, names[i], stored[i]));
    }
  }
  return writer.Close();
}

// What the notes ref names: its commit's tree.
Result<std::string> treeOf(const gitrepo::RawObject& commit, const std::string& name,
                           std::size_t hashSize) {
  const std::optional<std::string_view> tree = gitrepo::HeaderField(commit.Bytes, "tree");
  if (commit.Type != "commit" || !tree || !gitrepo::IsObjectHash(*tree, hashSize))
    return Fail(Errorf("%s is no commit", name));
  return std::string(*tree);
}

}  // namespace

Result<NotesMoves> MoveNotes(std::stop_token stop, const gitrepo::Repo& repo,
                             gitrepo::ObjectReader& objects,
                             const std::vector<gitrepo::RefInfo>& notesRefs, const Plan& plan,
                             const Replacements& replacements, bool write, std::int64_t now) {
  NotesMoves moves;
  std::vector<const gitrepo::RefInfo*> refs;
  std::vector<std::string> names;
  for (const gitrepo::RefInfo& ref : notesRefs) {
    // A symbolic ref holds no commit of its own but points to another ref, so it is passed over,
    // as is a notes ref that names no commit. refs and names grow together, so commits[k] below
    // belongs to refs[k].
    if (ref.Type == "commit" && !ref.Symbolic) {
      refs.push_back(&ref);
      names.push_back(ref.Object);
    }
  }
  if (refs.empty())
    return moves;
  TRY_ASSIGN(const std::vector<gitrepo::RawObject> commits, objects.ReadMany(names));

  // Every directory of every notes tree, read once a level at a time: the notes are found in
  // them, and the trees changed from them.
  std::unordered_map<std::string, std::vector<gitrepo::TreeEntry>> dirs;
  const gitrepo::TreeBatch read = [&](const std::vector<std::string>& trees)
      -> Result<std::vector<std::vector<gitrepo::TreeEntry>>> {
    std::vector<std::string> missing;
    std::unordered_set<std::string> asked;
    for (const std::string& tree : trees) {
      // Asks for a tree once even if it is listed twice, as when two directories have the same
      // content. With y cached, read({x, y, x}) fetches only x and still returns three lists in
      // the order asked.
      if (!dirs.contains(tree) && asked.insert(tree).second)
        missing.push_back(tree);
    }
    TRY_ASSIGN(const std::vector<gitrepo::RawObject> got, objects.ReadMany(missing));
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (got[i].Type != "tree")
        return Fail(Errorf("%s is a %s, not a tree", missing[i], got[i].Type));
      auto entries = gitrepo::ParseTree(got[i].Bytes, repo.HashSize);
      if (!entries)
        return Fail(Errorf("tree %s: %w", missing[i], entries.error()));
      dirs.emplace(missing[i], std::move(*entries));
    }
    std::vector<std::vector<gitrepo::TreeEntry>> entries;
    for (const std::string& tree : trees)
      entries.push_back(dirs.at(tree));
    return entries;
  };
  // Serves single trees from the same cache, so loading a tree to change it reuses the directories
  // that listing its notes has read. The caller gets a copy and the cache keeps its own.
  const gitrepo::NotesTree::TreeSource source =
      [&](const std::string& tree) -> Result<std::vector<gitrepo::TreeEntry>> {
    TRY_ASSIGN(std::vector<std::vector<gitrepo::TreeEntry>> entries, read({tree}));
    return std::move(entries.front());
  };

  gitrepo::ObjectNamer namer(repo.HashSize);
  std::vector<std::string> trees, treeNames, newCommits;
  std::unordered_set<std::string> named;
  std::vector<const gitrepo::RefInfo*> moved;
  for (std::size_t k = 0; k < refs.size(); ++k) {
    const gitrepo::RefInfo& ref = *refs[k];
    // A function of its own so that TRY can leave it early from many places, while the loop adds
    // the name of the ref to the error in one.
    const auto follow = [&]() -> Status {
      TRY_ASSIGN(const std::string top, treeOf(commits[k], ref.Object, repo.HashSize));
      TRY_ASSIGN(const std::vector<gitrepo::Note> notes,
                 gitrepo::ListNotes(top, repo.HashSize, read));
      std::vector<const gitrepo::Note*> moving;
      for (const gitrepo::Note& note : notes) {
        if (plan.Replaces(note.Object))
          moving.push_back(&note);
      }
      // Counted before the test of write, so a dry run reports the same number. A commit with
      // notes on two refs counts twice.
      moves.Moved += moving.size();
      if (!write || moving.empty())
        return {};
      // Every old note goes before any new one comes, so that the tree is never fuller than at
      // the end, and its fan-out is chosen for what it ends with.
      TRY_ASSIGN(gitrepo::NotesTree tree, gitrepo::NotesTree::Load(top, repo.HashSize, source));
      for (const gitrepo::Note* note : moving)
        TRY(tree.Remove(note->Object));
      // Find is dereferenced unchecked: when writing, replacements must already hold every
      // replaced commit that has a note. The note's blob is attached as it is, so its text does
      // not change.
      for (const gitrepo::Note* note : moving)
        TRY(tree.Add(*replacements.Find(note->Object), note->Blob));
      TRY_ASSIGN(const std::string written,
                 tree.Write([&](std::string_view object) -> Result<std::string> {
                   TRY_ASSIGN(std::string name, namer.Name("tree", object));
                   // Refs may end up with equal subtrees. An object already named, for this ref or
                   // an earlier one, is not queued again, and trees and treeNames stay parallel.
                   if (named.insert(name).second) {
                     trees.emplace_back(object);
                     treeNames.push_back(name);
                   }
                   return name;
                 }));
      TRY_ASSIGN(std::string commit, detail::notesCommit(commits[k].Bytes, ref.Object, written,
                                                         plan.Committers, now, repo.HashSize));
      newCommits.push_back(std::move(commit));
      moved.push_back(&ref);
      return {};
    };
    if (Status followed = follow(); !followed)
      return Fail(Errorf("move the notes of %s: %w", ref.Name, followed.error()));
  }
  // Also the way out of a dry run, which gathers no commits and so starts no git hash-object.
  if (newCommits.empty())
    return moves;

  TRY(store(stop, repo, "tree", trees, treeNames));
  std::vector<std::string> commitNames;
  for (const std::string& commit : newCommits) {
    TRY_ASSIGN(std::string name, namer.Name("commit", commit));
    commitNames.push_back(std::move(name));
  }
  TRY(store(stop, repo, "commit", newCommits, commitNames));
  // moved, newCommits and commitNames share one index. Updates are filled only after both stores
  // succeed, so none names an object that was not stored.
  for (std::size_t i = 0; i < moved.size(); ++i)
    moves.Updates.push_back({moved[i]->Name, commitNames[i], moved[i]->Object});
  return moves;
}

namespace detail {

Result<std::string> notesCommit(std::string_view old, const std::string& parent,
                                const std::string& tree, const IdentityMap& identities,
                                std::int64_t now, std::size_t hashSize) {
  // Who wrote the notes writes them again, now, in the offset of their last date.
  struct Line {
    Identity who;
    std::string date;
  };
  // Builds the name, email and date for one header of the old commit. A header that is absent and
  // one that cannot be split fail alike, and an identity without an entry in identities stays as
  // it was.
  const auto line = [&](std::string_view key) -> Result<Line> {
    const std::optional<std::string_view> value = gitrepo::HeaderField(old, key);
    std::optional<Identity> who = value ? gitrepo::SplitIdent(*value) : std::nullopt;
    if (!who)
      return Fail(Errorf("commit %s has no %s line git can read", parent, key));
    if (const auto found = identities.find(*who); found != identities.end())
      who = found->second;
    // Takes the last five bytes as the offset: a line ending in "1700000000 +0200" with now
    // 1800000000 gives "1800000000 +0200". A shorter value, or one without a sign and four digits
    // there, gets +0000.
    std::string_view offset = value->substr(value->size() >= 5 ? value->size() - 5 : 0);
    const bool valid = offset.size() == 5 && (offset[0] == '+' || offset[0] == '-') &&
                       offset.find_first_not_of("0123456789", 1) == std::string_view::npos;
    return Line{std::move(*who), platform::Sprintf("%d %s", now, valid ? offset : "+0000")};
  };
  TRY_ASSIGN(Line author, line("author"));
  TRY_ASSIGN(Line committer, line("committer"));
  // Only the two identities and their offsets come from the old commit. Its other headers are not
  // passed on; a signature, for one, would not match the new bytes.
  const gitrepo::CommitMeta meta{
      .Message = std::string(kNotesMessage),
      .AuthorName = std::move(author.who.Name),
      .AuthorEmail = std::move(author.who.Email),
      .AuthorDate = std::move(author.date),
      .CommitterName = std::move(committer.who.Name),
      .CommitterEmail = std::move(committer.who.Email),
      .CommitterDate = std::move(committer.date),
  };
  // With the ref's present commit as the only parent, the update is a fast-forward and the earlier
  // notes stay reachable in the history of the ref.
  return gitrepo::CommitObject(tree, {parent}, meta, "", hashSize);
}

}  // namespace detail
}  // namespace chronoset::apply
