/*
 * Scans commit messages for hexadecimal words and rewrites the ones that name replaced commits.
 * The scan yields offsets and sizes, while a table of pairs (naming commit, named commit) holds
 * the shortest length accepted for each pair. Lookups by commit rely on the table being sorted, so
 * Sort has to run after the last Add and before Of or Commits. A rewrite scans its message again
 * and tests the words against one commit's entries.
 */
#include "internal/apply/message_names.h"

#include <algorithm>
#include <array>

namespace chronoset::apply {

namespace {

bool isWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

std::vector<MessageName> FindNames(std::string_view message, std::size_t hashSize) {
  std::vector<MessageName> names;
  std::size_t at = 0;
  while (at < message.size()) {
    if (!isWordByte(message[at])) {
      ++at;
      continue;
    }
    const std::size_t start = at;
    bool hex = true;
    // A word is read to its end even after a byte that is no hexadecimal digit, so abc1234_x gives
    // no name instead of its first seven digits.
    for (; at < message.size() && isWordByte(message[at]); ++at)
      hex = hex && isLowerHex(message[at]);
    const std::size_t size = at - start;
    if (hex && size >= kShortestName && size <= hashSize)
      names.push_back({start, size});
  }
  return names;
}

bool NamesReadableIn(std::string_view encoding) {
  std::string name;  // lower case, without - and _
  for (const char c : encoding) {
    // "UTF-16LE" folds to "utf16le", which the prefix "utf16" catches, so byte-order suffixes need
    // no entries of their own.
    if (c != '-' && c != '_')
      name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  constexpr std::array<std::string_view, 10> kOthers = {
      "utf16", "utf32", "ucs2", "ucs4", "utf7", "ebcdic", "ibm037", "cp037", "ibm500", "cp500"};
  return std::none_of(kOthers.begin(), kOthers.end(),
                      [&](std::string_view other) { return name.starts_with(other); });
}

void MessageNames::Sort() {
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return a.Commit != b.Commit ? a.Commit < b.Commit : a.Named < b.Named;
  });
  // Merges in place: kept never passes the entry being read, so no unread entry is overwritten.
  // Sizes 40 and 7 of one pair become one entry with 7.
  std::size_t kept = 0;
  for (const Entry& entry : entries_) {
    Entry& last = entries_[kept == 0 ? 0 : kept - 1];
    if (kept != 0 && last.Commit == entry.Commit && last.Named == entry.Named)
      last.Shortest = std::min(last.Shortest, entry.Shortest);
    else
      entries_[kept++] = entry;
  }
  entries_.resize(kept);
}

// Needs a flag in drop for each entry. The order survives, so Of works without another Sort.
void MessageNames::Remove(const std::vector<bool>& drop) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!drop[i])
      entries_[kept++] = entries_[i];
  }
  entries_.resize(kept);
}

// The span points into entries_, so a later Add, Sort or Remove may invalidate it.
std::span<const MessageNames::Entry> MessageNames::Of(std::uint32_t commit) const {
  const auto first = std::lower_bound(entries_.begin(), entries_.end(), commit,
                                      [](const Entry& e, std::uint32_t c) { return e.Commit < c; });
  auto last = first;
  while (last != entries_.end() && last->Commit == commit)
    ++last;
  return {first, last};
}

std::size_t MessageNames::Commits() const {
  std::size_t commits = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i)
    commits += i == 0 || entries_[i].Commit != entries_[i - 1].Commit;
  return commits;
}

std::size_t ReplaceNames(std::string& message, std::size_t hashSize,
                         std::span<const MessageNames::Entry> named,
                         const gitrepo::NameIndex& listed,
                         const std::function<std::string_view(std::uint32_t)>& newName) {
  if (named.empty())
    return 0;
  std::size_t replaced = 0;
  // The offsets are found once, before any change. They stay right only because a replacement has
  // the length of the word, which needs newName to give at least name.Size digits.
  for (const MessageName& name : FindNames(message, hashSize)) {
    const std::string_view word = std::string_view(message).substr(name.At, name.Size);
    for (const MessageNames::Entry& entry : named) {
      if (name.Size >= entry.Shortest && listed[entry.Named].starts_with(word)) {
        message.replace(name.At, name.Size, newName(entry.Named).substr(0, name.Size));
        ++replaced;
        break;
      }
    }
  }
  return replaced;
}

}  // namespace chronoset::apply
