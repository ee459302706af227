// The undo record of an apply and the undo command that reads it back. The record lives under
// refs/chronoset/undo/: "record", one tag object whose message lists every reference the apply
// moved with its old and new value, and "keep/N", the old value of the N-th, which keeps it (an
// old tag object too) from gc while the record stands.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gitrepo/objects.h"
#include "internal/gitrepo/repo.h"
#include "internal/platform/error.h"

namespace chronoset::apply {

inline constexpr std::string_view kRecordPrefix = "refs/chronoset/undo/";
inline constexpr std::string_view kRecordRef = "refs/chronoset/undo/record";

// The updates that replace the last apply's record (lastRecord, its refs as listed) with the
// record of moves, whose old values have the types oldTypes, to go into the apply's own
// transaction. A move may create a ref (Old empty) or delete one (New empty), not both. The
// record's tag object is written through writer.
platform::Result<std::vector<gitrepo::RefUpdate>> RecordUpdates(
    gitrepo::ObjectWriter& writer, const std::vector<gitrepo::RefUpdate>& moves,
    const std::vector<std::string>& oldTypes, const std::vector<gitrepo::RefInfo>& lastRecord);

// Puts every reference that the last apply moved back where it was, in one transaction that
// requires each to be where that apply left it.
platform::Status Undo(std::stop_token stop, const std::string& repoPath, bool dryRun);

namespace detail {
// The record's tag object, pointing at the first old value among the moves (of type oldType):
// one line "<old> <new> <name>" per move, the value of a ref created or deleted written as git's
// null name (all zeros). Reference names hold no space or line feed.
std::string recordTag(const std::vector<gitrepo::RefUpdate>& moves, std::string_view oldType,
                      std::int64_t now);
// The moves a record lists, Old and New as they were given (empty for the null name).
platform::Result<std::vector<gitrepo::RefUpdate>> parseRecordTag(std::string_view object,
                                                                 std::size_t hashSize);
}  // namespace detail

}  // namespace chronoset::apply
