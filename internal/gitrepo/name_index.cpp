#include "internal/gitrepo/name_index.h"

#include <functional>

namespace chronoset::gitrepo {

void NameIndex::Reserve(std::size_t count) {
  names_.reserve(count * size_);
  growSlots(count);
}

// Room in the table for count names at half load at most.
void NameIndex::growSlots(std::size_t count) {
  std::size_t wanted = 16;
  while (wanted < 2 * count)
    wanted *= 2;
  if (wanted > slots_.size()) {
    std::vector<std::uint32_t> slots(wanted, kAbsent);
    slots.swap(slots_);
    for (const std::uint32_t position : slots) {
      if (position != kAbsent)
        slots_[slot((*this)[position])] = position;
    }
  }
}

// The slot that holds name, or the free one where it would go.
std::size_t NameIndex::slot(std::string_view name) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = std::hash<std::string_view>()(name) & mask;; at = (at + 1) & mask) {
    if (slots_[at] == kAbsent || (*this)[slots_[at]] == name)
      return at;
  }
}

std::uint32_t NameIndex::Add(std::string_view name) {
  if (2 * (count_ + 1) > slots_.size())
    growSlots(2 * (count_ + 1));  // the names themselves grow as a string does
  const auto position = static_cast<std::uint32_t>(count_++);
  names_.append(name);
  std::uint32_t& at = slots_[slot(name)];
  if (at == kAbsent)
    at = position;
  return position;
}

std::uint32_t NameIndex::Find(std::string_view name) const {
  if (slots_.empty() || name.size() != size_)
    return kAbsent;
  return slots_[slot(name)];
}

}  // namespace chronoset::gitrepo
