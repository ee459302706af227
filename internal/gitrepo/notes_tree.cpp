#include "internal/gitrepo/notes_tree.h"

#include <array>
#include <utility>

#include "internal/platform/format.h"

namespace chronoset::gitrepo {

using platform::Errorf;
using platform::Fail;
using platform::Result;
using platform::Status;

// The tree is held as git holds it: a trie of sixteen slots a level, one level a hexadecimal
// digit of the annotated object's name. A slot is empty, a node of the next level, a note, or a
// directory not read yet (a subtree), which is read into the trie where a change reaches it.
struct NotesTree::Slot {
  enum class Kind { Empty, Node, Note, Subtree };
  Kind kind = Kind::Empty;
  std::unique_ptr<NotesTree::Node> node;
  // A note's object; a subtree's digits (the directories' names above it and its own), padded
  // with zeros to a full name.
  std::string key;
  std::size_t digits = 0;  // a subtree's own digits in key
  std::string value;       // a note's blob, a subtree's tree
};

struct NotesTree::Node {
  std::array<Slot, 16> at;
};

namespace {

using Slot = NotesTree::Slot;
using Kind = NotesTree::Slot::Kind;

// The slot's entry, the slot left empty.
Slot take(Slot& slot) {
  Slot taken = std::move(slot);
  slot = Slot();
  return taken;
}

std::size_t nibble(const std::string& key, std::size_t level) {
  const char c = key[level];
  return static_cast<std::size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

// Whether key lies in the subtree: it starts with the subtree's digits.
bool inside(const std::string& key, const Slot& subtree) {
  return key.compare(0, subtree.digits, subtree.key, 0, subtree.digits) == 0;
}

// Digits as git reads them from a path, either case, and writes them, lower case.
std::optional<std::string> digitsOf(std::string_view name) {
  std::string lower;
  for (const char c : name) {
    if (c >= '0' && c <= '9')
      lower += c;
    else if (c >= 'a' && c <= 'f')
      lower += c;
    else if (c >= 'A' && c <= 'F')
      lower += static_cast<char>(c - 'A' + 'a');
    else
      return std::nullopt;
  }
  return lower;
}

// The directory levels of git's fan-out: "ab/cd/ef..." for two.
std::string fannedOut(const std::string& key, std::size_t fanout) {
  std::string path;
  for (std::size_t i = 0; i < fanout; ++i)
    path.append(key, 2 * i, 2).append("/");
  return path.append(key, 2 * fanout);
}

// git's choice of fan-out below a node: at each level that begins a directory (an even one) and
// no deeper than the fan-out already chosen, one level more when every slot holds a node or a
// subtree, that is when every digit there begins more than one note.
std::size_t fanoutAt(const NotesTree::Node& node, std::size_t level, std::size_t fanout) {
  if (level % 2 != 0 || level > 2 * fanout)
    return fanout;
  for (const Slot& slot : node.at) {
    if (slot.kind != Kind::Node && slot.kind != Kind::Subtree)
      return fanout;
  }
  return fanout + 1;
}

// Whether the node at parent's slot gave way to what it holds: nothing, or one note.
bool consolidate(NotesTree::Node& parent, std::size_t index) {
  NotesTree::Node& node = *parent.at[index].node;
  Slot* only = nullptr;
  for (Slot& slot : node.at) {
    if (slot.kind == Kind::Empty)
      continue;
    if (only != nullptr)
      return false;
    only = &slot;
  }
  if (only != nullptr && only->kind != Kind::Note)
    return false;
  Slot kept = only != nullptr ? take(*only) : Slot();
  parent.at[index] = std::move(kept);
  return true;
}

// The directories of the tree to write, each file's path split at its slashes.
struct Dir {
  std::map<std::string, std::unique_ptr<Dir>> dirs;
  std::vector<TreeEntry> files;
};

Result<std::string> writeDir(const Dir& dir,
                             const std::function<Result<std::string>(std::string_view)>& store) {
  std::vector<TreeEntry> entries;
  for (const TreeEntry& file : dir.files) {
    // A file where the notes need a directory is no note, and gives way as git's writer lets it.
    if (!dir.dirs.contains(file.Name))
      entries.push_back(file);
  }
  for (const auto& [name, child] : dir.dirs) {
    TRY_ASSIGN(std::string tree, writeDir(*child, store));
    entries.push_back({"40000", name, std::move(tree)});
  }
  return store(TreeObject(std::move(entries)));
}

}  // namespace

Result<std::vector<Note>> ListNotes(const std::string& tree, std::size_t hashSize,
                                    const TreeBatch& read) {
  std::vector<Note> notes;
  // Each directory of a level with the digits its path spells.
  std::vector<std::pair<std::string, std::string>> level{{"", tree}};
  while (!level.empty()) {
    std::vector<std::string> trees;
    for (const auto& [digits, name] : level)
      trees.push_back(name);
    TRY_ASSIGN(const std::vector<std::vector<TreeEntry>> read_, read(trees));
    std::vector<std::pair<std::string, std::string>> next;
    for (std::size_t k = 0; k < level.size(); ++k) {
      const std::string& digits = level[k].first;
      for (const TreeEntry& entry : read_[k]) {
        const std::optional<std::string> name = digitsOf(entry.Name);
        if (!name)
          continue;
        if (entry.Name.size() == hashSize - digits.size()) {
          if (IsFileMode(entry.Mode))
            notes.push_back({digits + *name, entry.Object});
        } else if (entry.Name.size() == 2 && IsTreeMode(entry.Mode)) {
          next.emplace_back(digits + *name, entry.Object);
        }
      }
    }
    level = std::move(next);
  }
  return notes;
}

NotesTree::NotesTree(std::size_t hashSize, TreeSource source)
    : hashSize_(hashSize), source_(std::move(source)), root_(std::make_unique<Node>()) {}
NotesTree::NotesTree(NotesTree&&) noexcept = default;
NotesTree& NotesTree::operator=(NotesTree&&) noexcept = default;
NotesTree::~NotesTree() = default;

Result<NotesTree> NotesTree::Load(const std::string& tree, std::size_t hashSize,
                                  TreeSource source) {
  NotesTree notes(hashSize, std::move(source));
  Slot top;
  top.kind = Kind::Subtree;
  top.key = std::string(hashSize, '0');
  top.value = tree;
  TRY(notes.load(std::move(top), notes.root_.get(), 0));
  return notes;
}

// The slot where key belongs, every subtree on the way read; node and level become the slot's.
Result<Slot*> NotesTree::search(Node*& node, std::size_t& level, const std::string& key) {
  for (;;) {
    // A subtree pushed below its own digits sits in the first slot.
    if (Slot& first = node->at[0]; first.kind == Kind::Subtree && inside(key, first)) {
      TRY(load(take(first), node, level));
      continue;
    }
    Slot& slot = node->at[nibble(key, level)];
    if (slot.kind == Kind::Node) {
      node = slot.node.get();
      ++level;
      continue;
    }
    if (slot.kind == Kind::Subtree && inside(key, slot)) {
      TRY(load(take(slot), node, level));
      continue;
    }
    return &slot;
  }
}

Status NotesTree::insert(Node* node, std::size_t level, Slot entry) {
  TRY_ASSIGN(Slot * slot, search(node, level, entry.key));
  switch (slot->kind) {
    case Kind::Empty:
      *slot = std::move(entry);
      return {};
    case Kind::Note:
      if (entry.kind == Kind::Note && slot->key == entry.key) {
        if (slot->value == entry.value)
          return {};
        return Fail(Errorf("two notes of %s", entry.key));
      }
      if (entry.kind == Kind::Subtree && inside(slot->key, entry))
        return load(std::move(entry), node, level);
      break;
    case Kind::Subtree:
      if (inside(entry.key, *slot)) {
        TRY(load(take(*slot), node, level));
        return insert(node, level, std::move(entry));
      }
      break;
    case Kind::Node:
      break;  // search goes down every node
  }
  // Two entries for one slot: a node of the next level holds both.
  Slot split;
  split.kind = Kind::Node;
  split.node = std::make_unique<Node>();
  Node* next = split.node.get();
  TRY(insert(next, level + 1, take(*slot)));
  *slot = std::move(split);
  return insert(next, level + 1, std::move(entry));
}

// Reads the subtree's directory into node, at level: its notes and its own subtrees, and the
// other entries kept aside under their whole paths.
Status NotesTree::load(Slot subtree, Node* node, std::size_t level) {
  TRY_ASSIGN(const std::vector<TreeEntry> entries, source_(subtree.value));
  const std::string digits = subtree.key.substr(0, subtree.digits);
  for (const TreeEntry& entry : entries) {
    const std::optional<std::string> name = digitsOf(entry.Name);
    Slot leaf;
    leaf.value = entry.Object;
    if (entry.Name.size() == hashSize_ - digits.size() && name && IsFileMode(entry.Mode)) {
      leaf.kind = Kind::Note;
      leaf.key = digits + *name;
    } else if (entry.Name.size() != hashSize_ - digits.size() && entry.Name.size() == 2 && name &&
               IsTreeMode(entry.Mode)) {
      leaf.kind = Kind::Subtree;
      leaf.key = digits + *name;
      leaf.digits = leaf.key.size();
      leaf.key.resize(hashSize_, '0');
    } else {
      const std::string path = fannedOut(digits, digits.size() / 2) + entry.Name;
      others_[path] = {entry.Mode, path, entry.Object};
      continue;
    }
    TRY(insert(node, level, std::move(leaf)));
  }
  return {};
}

Result<std::optional<std::string>> NotesTree::Find(std::string_view object) {
  const std::string key(object);
  Node* node = root_.get();
  std::size_t level = 0;
  TRY_ASSIGN(const Slot* slot, search(node, level, key));
  if (slot->kind != Kind::Note || slot->key != key)
    return std::optional<std::string>();
  return std::optional<std::string>(slot->value);
}

Result<std::optional<std::string>> NotesTree::Remove(std::string_view object) {
  const std::string key(object);
  Node* node = root_.get();
  std::size_t level = 0;
  TRY_ASSIGN(Slot * slot, search(node, level, key));
  if (slot->kind != Kind::Note || slot->key != key)
    return std::optional<std::string>();
  std::string blob = take(*slot).value;
  // Each node on the way that holds nothing more, or one note, gives way to it, from the bottom
  // up.
  std::vector<Node*> parents;
  Node* at = root_.get();
  for (std::size_t i = 0; i < level; ++i) {
    parents.push_back(at);
    at = at->at[nibble(key, i)].node.get();
  }
  for (std::size_t i = level; i-- > 0;) {
    if (!consolidate(*parents[i], nibble(key, i)))
      break;
  }
  return std::optional<std::string>(std::move(blob));
}

Status NotesTree::Add(std::string_view object, std::string_view blob) {
  Slot note;
  note.kind = Kind::Note;
  note.key = object;
  note.value = blob;
  TRY_ASSIGN(const std::optional<std::string> held, Find(object));
  if (held)
    return Fail(Errorf("%s has a note already", note.key));
  return insert(root_.get(), 0, std::move(note));
}

// Every note and every subtree that stays unread, at the path git gives it, into files.
Status NotesTree::walk(Node& node, std::size_t level, std::size_t fanout,
                       std::map<std::string, TreeEntry>& files) {
  fanout = fanoutAt(node, level, fanout);
  for (Slot& slot : node.at) {
    for (;;) {
      if (slot.kind == Kind::Node) {
        TRY(walk(*slot.node, level + 1, fanout, files));
      } else if (slot.kind == Kind::Note) {
        std::string path = fannedOut(slot.key, fanout);
        files[path] = {"100644", path, slot.value};
      } else if (slot.kind == Kind::Subtree) {
        // A subtree above the chosen fan-out is one of its directories, written as it was; one
        // below it is read, its notes written under the directories above.
        if (level >= 2 * fanout) {
          TRY(load(take(slot), &node, level));
          continue;
        }
        std::string path = fannedOut(slot.key, fanout).substr(0, slot.digits + fanout);
        if (path.ends_with('/'))
          path.pop_back();
        files[path] = {"40000", path, slot.value};
      }
      break;
    }
  }
  return {};
}

Result<std::string> NotesTree::Write(
    const std::function<Result<std::string>(std::string_view tree)>& store) {
  std::map<std::string, TreeEntry> files = others_;
  TRY(walk(*root_, 0, 0, files));  // a note takes the place of another entry at its path
  Dir top;
  for (const auto& [path, entry] : files) {
    Dir* dir = &top;
    std::size_t start = 0;
    for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos;
         start = slash + 1) {
      std::unique_ptr<Dir>& child = dir->dirs[path.substr(start, slash - start)];
      if (child == nullptr)
        child = std::make_unique<Dir>();
      dir = child.get();
    }
    dir->files.push_back({entry.Mode, path.substr(start), entry.Object});
  }
  return writeDir(top, store);
}

}  // namespace chronoset::gitrepo
