// Object names kept for a whole history: a million of them must not cost a hundred bytes each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace chronoset::gitrepo {

// Object names of one length, in the order added, in one flat block, each found again through an
// open-addressing table of positions: the name's bytes and about 8 more each, where a
// std::unordered_map<std::string, ...> takes some 120.
class NameIndex {
 public:
  static constexpr std::uint32_t kAbsent = UINT32_MAX;

  explicit NameIndex(std::size_t nameSize) : size_(nameSize) {}

  void Reserve(std::size_t count);
  // Appends name (of the index's length) and returns its position. A name added again gets a
  // position of its own, but Find keeps finding the first.
  std::uint32_t Add(std::string_view name);
  std::string_view operator[](std::size_t position) const {
    return std::string_view(names_).substr(position * size_, size_);
  }
  // The first position of name, or kAbsent.
  std::uint32_t Find(std::string_view name) const;
  std::size_t Size() const { return count_; }

 private:
  std::size_t slot(std::string_view name) const;
  void growSlots(std::size_t count);

  std::size_t size_;
  std::size_t count_ = 0;
  std::string names_;
  std::vector<std::uint32_t> slots_;  // positions, kAbsent where free; a power of two long
};

}  // namespace chronoset::gitrepo
