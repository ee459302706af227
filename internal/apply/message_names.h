// Names of commits in commit messages ("This reverts commit <name>", "Fixes: <short name> (...)"):
// found as words of hexadecimal digits, and rewritten to name the commits that replace them, cut
// to the same length so that the message keeps its shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gitrepo/name_index.h"

namespace chronoset::apply {

// The shortest name taken as a commit's: git abbreviates to seven digits at least.
inline constexpr std::size_t kShortestName = 7;

// A name in a message: where it starts and how many digits it has.
struct MessageName {
  std::size_t At;
  std::size_t Size;
};

// Each word of message made of kShortestName to hashSize lower-case hexadecimal digits, in order.
// A word is a run of ASCII letters, digits and underscores; every other byte ends one. Upper-case
// digits make no name: git prints names in lower case, and a word such as DEADBEEF is rarely one.
std::vector<MessageName> FindNames(std::string_view message, std::size_t hashSize);

// Whether names are looked for in a message of this encoding (the encoding header's value, empty
// for none): in those whose hexadecimal digits are the ASCII bytes, not in UTF-16, UTF-32 or
// EBCDIC, where those bytes may be parts of other characters.
bool NamesReadableIn(std::string_view encoding);

// For the recreated commits whose messages name recreated commits: each commit named, and the
// shortest name of it found in the message that names it and no other object. A longer prefix of
// the same commit names it alone too, so any name in the message at least that long that the
// commit's hash starts with is one to rewrite.
class MessageNames {
 public:
  struct Entry {
    std::uint32_t Commit;  // position of the commit whose message names
    std::uint32_t Named;   // position of the commit named
    std::uint32_t Shortest;
  };

  // Adds one name found; Sort then merges those of the same pair.
  void Add(std::uint32_t commit, std::uint32_t named, std::size_t size) {
    entries_.push_back({commit, named, static_cast<std::uint32_t>(size)});
  }
  // Sorts by commit, then by commit named, one entry each with the shortest name.
  void Sort();
  // Drops the entries whose index in All is set in drop.
  void Remove(const std::vector<bool>& drop);

  bool Empty() const { return entries_.empty(); }
  // The entries of commit, by commit named.
  std::span<const Entry> Of(std::uint32_t commit) const;
  std::span<const Entry> All() const { return entries_; }
  // How many commits have entries: the messages that change.
  std::size_t Commits() const;

 private:
  std::vector<Entry> entries_;
};

// message with each name that named lists (against the listed hashes) replaced by the same length
// of newName of the commit it names; the number of names replaced.
std::size_t ReplaceNames(std::string& message, std::size_t hashSize,
                         std::span<const MessageNames::Entry> named,
                         const gitrepo::NameIndex& listed,
                         const std::function<std::string_view(std::uint32_t)>& newName);

}  // namespace chronoset::apply
