// A notes ref's tree: the notes it holds, and the tree changed as git's notes code changes it.
// A note is a blob whose path is the name of the object it annotates, split into directories of
// two digits ("ab/cdef...") once there are many: git chooses that fan-out for each part of the
// tree by how full it is, reads a directory only when a note it touches lies inside, and writes
// every directory it did not read as it was. NotesTree holds the tree the same way, so that the
// tree it writes is the one git would write for the same changes.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gitrepo/object_format.h"
#include "internal/platform/error.h"

namespace chronoset::gitrepo {

// The entries of each tree named, in that order.
using TreeBatch = std::function<platform::Result<std::vector<std::vector<TreeEntry>>>(
    const std::vector<std::string>& trees)>;

// One note: the object it annotates and its blob.
struct Note {
  std::string Object;
  std::string Blob;
};

// Every note of the notes tree named, read whole a directory level at a time (one batch each),
// as git reads them: a file whose path spells the rest of a full object name, under directories
// of two digits. The rest (other files, other directories) are no notes.
platform::Result<std::vector<Note>> ListNotes(const std::string& tree, std::size_t hashSize,
                                              const TreeBatch& read);

class NotesTree {
 public:
  // The entries of the tree named, for each directory the tree reads when a change reaches it.
  using TreeSource = std::function<platform::Result<std::vector<TreeEntry>>(const std::string&)>;

  // The tree named, its top directory read.
  static platform::Result<NotesTree> Load(const std::string& tree, std::size_t hashSize,
                                          TreeSource source);
  NotesTree(NotesTree&&) noexcept;
  NotesTree& operator=(NotesTree&&) noexcept;
  ~NotesTree();

  // The blob of object's note; none where it has none.
  platform::Result<std::optional<std::string>> Find(std::string_view object);
  // The blob of object's note, taken out of the tree; none where it has no note.
  platform::Result<std::optional<std::string>> Remove(std::string_view object);
  // Attaches blob to object as its note; refused where it has one already.
  platform::Status Add(std::string_view object, std::string_view blob);
  // The tree as git writes it: each directory git would write anew handed to store (children
  // before their parents), which returns its name; the directories that were not read kept as
  // they are. Returns the top tree's name.
  platform::Result<std::string> Write(
      const std::function<platform::Result<std::string>(std::string_view tree)>& store);

  struct Node;
  struct Slot;

 private:
  NotesTree(std::size_t hashSize, TreeSource source);

  platform::Result<Slot*> search(Node*& node, std::size_t& level, const std::string& key);
  platform::Status insert(Node* node, std::size_t level, Slot entry);
  platform::Status load(Slot subtree, Node* node, std::size_t level);
  platform::Status walk(Node& node, std::size_t level, std::size_t fanout,
                        std::map<std::string, TreeEntry>& files);

  std::size_t hashSize_;
  TreeSource source_;
  std::unique_ptr<Node> root_;
  std::map<std::string, TreeEntry> others_;  // entries that are no notes, by their whole path
};

}  // namespace chronoset::gitrepo
