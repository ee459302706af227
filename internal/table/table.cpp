#include "internal/table/table.h"

#include <algorithm>

namespace chronoset::table {

std::string DateText(std::span<const DateCell> cells, std::size_t row, DateColumn column,
                     const platform::Timestamp& date) {
  const auto found = std::lower_bound(
      cells.begin(), cells.end(), std::pair(row, column),
      [](const DateCell& cell, const auto& key) { return std::pair(cell.Row, cell.Column) < key; });
  if (found != cells.end() && found->Row == row && found->Column == column)
    return found->Text;
  return platform::FormatRFC3339(date);
}

void Table::Add(std::string_view hash, std::string name, std::string email,
                const platform::Timestamp& author, const platform::Timestamp& committer) {
  hashes_.append(hash);
  // The name's length keeps apart pairs that only the split between name and email tells apart.
  std::string key = std::to_string(name.size());
  key.append(":").append(name).append(email);
  const auto [at, added] =
      identityIds_.try_emplace(std::move(key), static_cast<std::uint32_t>(identities_.size()));
  if (added)
    identities_.emplace_back(std::move(name), std::move(email));
  identity_.push_back(at->second);
  dates_.emplace_back(author, committer);
}

void Table::Shrink() {
  hashes_.shrink_to_fit();
  identity_.shrink_to_fit();
  dates_.shrink_to_fit();
}

void Table::Reverse() {
  const std::size_t count = size();
  for (std::size_t i = 0; i < count / 2; ++i) {
    std::swap_ranges(hashes_.begin() + static_cast<std::ptrdiff_t>(i * hashSize_),
                     hashes_.begin() + static_cast<std::ptrdiff_t>((i + 1) * hashSize_),
                     hashes_.begin() + static_cast<std::ptrdiff_t>((count - 1 - i) * hashSize_));
  }
  std::reverse(identity_.begin(), identity_.end());
  std::reverse(dates_.begin(), dates_.end());
}

std::string AsHeld(std::string_view value) {
  return std::string(value);
}

}  // namespace chronoset::table
