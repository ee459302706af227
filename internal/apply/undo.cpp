/*
 * Keeps a record of the refs an apply moves and plays it back to undo that apply. RecordUpdates
 * writes the moves into a tag object and returns the ref updates that store it, leaving the caller
 * to carry them out. Undo reads that tag back, checks that each listed ref is still where the
 * apply left it, and then moves them back and deletes the record in a single UpdateRefs call.
 * recordTag and parseRecordTag are the two halves of one text format and must change together.
 * Throughout, an empty Old or New in a RefUpdate stands for a ref that does not exist on that
 * side.
 */
#include "internal/apply/undo.h"

#include <algorithm>
#include <ctime>
#include <unordered_map>

#include "internal/gitrepo/object_format.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"

namespace chronoset::apply {

using platform::Errorf;
using platform::Fail;
using platform::Result;
using platform::Status;

// oldTypes runs parallel to moves, so the index of the first move with an old value also picks
// that value's type. At least one move must have an old value: with none, the index is
// moves.size(), which names no move.
Result<std::vector<gitrepo::RefUpdate>> RecordUpdates(
    gitrepo::ObjectWriter& writer, const std::vector<gitrepo::RefUpdate>& moves,
    const std::vector<std::string>& oldTypes, const std::vector<gitrepo::RefInfo>& lastRecord) {
  std::unordered_map<std::string, std::string> last;
  for (const gitrepo::RefInfo& ref : lastRecord)
    last.emplace(ref.Name, ref.Object);
  // Each ref from where the last record left it, or created.
  std::vector<gitrepo::RefUpdate> updates;
  // Takes each name it sets out of last, so that what remains there at the end is what the new
  // record no longer uses.
  const auto set = [&](std::string name, std::string value) {
    std::string old;
    if (const auto found = last.find(name); found != last.end()) {
      old = found->second;
      last.erase(found);
    }
    updates.push_back({std::move(name), std::move(value), std::move(old)});
  };
  // The record's tag names the first old value, which gives it its type.
  const std::size_t first = static_cast<std::size_t>(
      std::find_if(moves.begin(), moves.end(),
                   [](const gitrepo::RefUpdate& move) { return !move.Old.empty(); }) -
      moves.begin());
  TRY_ASSIGN(std::string record,
             writer.Write(detail::recordTag(moves, oldTypes.at(first), std::time(nullptr))));
  set(std::string(kRecordRef), std::move(record));
  // A ref created had no old value to keep.
  for (std::size_t i = 0; i < moves.size(); ++i) {
    // Git follows the tag only to the one object in its header; the other old values are plain
    // text in its message, so these refs are what keeps them from being pruned. The number is the
    // move's place in the list: old values in the first and third moves give keep/1 and keep/3.
    if (!moves[i].Old.empty())
      set(platform::Sprintf("%skeep/%d", kRecordPrefix, i + 1), moves[i].Old);
  }
  // Drops what a longer last record leaves over: if it had keep/1 to keep/3 and this one sets only
  // keep/1 and keep/2, keep/3 is deleted. Walking lastRecord instead of the map keeps the updates
  // in a stable order.
  for (const gitrepo::RefInfo& ref : lastRecord) {
    if (last.contains(ref.Name))
      updates.push_back({ref.Name, "", ref.Object});
  }
  return updates;
}

Status Undo(std::stop_token stop, const std::string& repoPath, bool dryRun) {
  TRY_ASSIGN(const gitrepo::Repo repo, gitrepo::Open(repoPath));
  TRY_ASSIGN(const std::vector<gitrepo::RefInfo> record,
             repo.ListRefs(stop, {std::string(kRecordPrefix)}));
  if (record.empty()) {
    platform::log::Info("nothing to undo");
    return {};
  }
  const auto recorded = std::find_if(record.begin(), record.end(), [](const gitrepo::RefInfo& ref) {
    return ref.Name == kRecordRef;
  });
  if (recorded == record.end())
    return Fail(Errorf("read undo record: %s is missing", kRecordRef));
  gitrepo::ObjectReader objects(repo, stop);
  auto object = objects.Read(recorded->Object);
  if (!object)
    return Fail(Errorf("read undo record %s: %w", kRecordRef, object.error()));
  TRY(objects.Close());
  auto parsed = detail::parseRecordTag(object->Bytes, repo.HashSize);
  if (object->Type != "tag" || !parsed)
    return Fail(Errorf("read undo record %s: not an undo record", kRecordRef));
  // Each entry: Name, where the apply left it (New) and where it was before (Old).
  const std::vector<gitrepo::RefUpdate>& entries = *parsed;

  // Each reference must still be where the apply left it.
  TRY_ASSIGN(const std::vector<gitrepo::RefInfo> refs, repo.ListRefs(stop, {}));
  // Views into refs, which must stay unchanged for as long as this map is used.
  std::unordered_map<std::string_view, std::string_view> now;
  for (const gitrepo::RefInfo& ref : refs)
    now.emplace(ref.Name, ref.Object);
  std::vector<std::string> moved;
  for (const gitrepo::RefUpdate& entry : entries) {
    const auto found = now.find(entry.Name);
    if (entry.New.empty()) {
      // A ref the apply deleted (a replace ref renamed) must still be gone.
      if (found != now.end()) {
        moved.push_back(platform::Sprintf("%s, which the last apply deleted, is now at %s",
                                          entry.Name, found->second));
      }
    } else if (found == now.end()) {
      moved.push_back(
          platform::Sprintf("%s, which the last apply left at %s, is gone", entry.Name, entry.New));
    } else if (found->second != entry.New) {
      moved.push_back(platform::Sprintf("%s, which the last apply left at %s, is now at %s",
                                        entry.Name, entry.New, found->second));
    }
  }
  // A single moved ref refuses the whole undo, in a dry run too. With three of them the message
  // names the first and adds "(and 2 more refs moved since)".
  if (!moved.empty()) {
    std::string more;
    if (moved.size() > 1)
      more = platform::Sprintf(" (and %d more refs moved since)", moved.size() - 1);
    return Fail(Errorf("cannot undo: %s%s; nothing was moved", moved.front(), more));
  }

  std::vector<gitrepo::RefUpdate> updates;
  for (const gitrepo::RefUpdate& entry : entries) {
    if (dryRun) {
      platform::log::Info("would move back",
                          {{"ref", entry.Name}, {"from", entry.New}, {"to", entry.Old}});
    }
    // The two sides change places: the ref goes to entry.Old and is expected at entry.New. A ref
    // the apply created has no Old and is deleted; one it deleted has no New and is created again.
    updates.push_back({entry.Name, entry.Old, entry.New});
  }
  if (dryRun) {
    platform::log::Info("dry run: nothing written", {{"refs", entries.size()}});
    return {};
  }
  // Deleted along with the moves, so that the next undo finds nothing to undo instead of entries
  // that no longer match.
  for (const gitrepo::RefInfo& ref : record)
    updates.push_back({ref.Name, "", ref.Object});
  const std::string reason =
      platform::Sprintf("chronoset undo: moved %d refs back", entries.size());
  if (Status updated = repo.UpdateRefs(stop, reason, updates); !updated)
    return Fail(Errorf("undo: %w; no ref was moved", updated.error()));
  platform::log::Info("moved every ref back to where it was before the last apply",
                      {{"refs", entries.size()}});
  return {};
}

namespace detail {

std::string recordTag(const std::vector<gitrepo::RefUpdate>& moves, std::string_view oldType,
                      std::int64_t now) {
  const auto first = std::find_if(moves.begin(), moves.end(),
                                  [](const gitrepo::RefUpdate& move) { return !move.Old.empty(); });
  std::string tag = platform::Sprintf(
      "object %s\ntype %s\ntag undo\ntagger chronoset <> %d +0000\n\n", first->Old, oldType, now);
  // As many zeros as the hashes have digits (40 for SHA-1, 64 for SHA-256), so the columns the
  // parser cuts at stay the same.
  const std::string null(first->Old.size(), '0');
  for (const gitrepo::RefUpdate& move : moves) {
    tag += platform::Sprintf("%s %s %s\n", move.Old.empty() ? null : move.Old,
                             move.New.empty() ? null : move.New, move.Name);
  }
  return tag;
}

Result<std::vector<gitrepo::RefUpdate>> parseRecordTag(std::string_view object,
                                                       std::size_t hashSize) {
  const std::size_t blank = object.find("\n\n");
  if (gitrepo::HeaderField(object, "tag") != "undo" || blank == std::string_view::npos)
    return Fail(platform::Error("not an undo record"));
  std::vector<gitrepo::RefUpdate> moves;
  for (std::string_view rest = object.substr(blank + 2); !rest.empty();) {
    // A last line without its line feed means a record cut short, which is refused whole.
    const std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos)
      return Fail(platform::Error("not an undo record"));
    const std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    const std::string_view old = line.substr(0, hashSize);
    // substr throws when it starts past the end, so a short line gives an empty view here and
    // fails the check below.
    const std::string_view moved =
        line.size() > hashSize ? line.substr(hashSize + 1, hashSize) : std::string_view();
    // With 40-digit hashes the spaces stand at 40 and 81 and the name starts at 82, so a line
    // needs at least 83 characters. The length is tested first, which keeps both index reads
    // inside the line.
    if (line.size() <= 2 * hashSize + 2 || line[hashSize] != ' ' || line[2 * hashSize + 1] != ' ' ||
        !gitrepo::IsObjectHash(old, hashSize) || !gitrepo::IsObjectHash(moved, hashSize)) {
      return Fail(platform::Error("not an undo record"));
    }
    // git's null name: the ref was created, or deleted.
    const auto value = [](std::string_view hash) {
      return hash.find_first_not_of('0') == std::string_view::npos ? std::string()
                                                                   : std::string(hash);
    };
    if (value(old).empty() && value(moved).empty())
      return Fail(platform::Error("not an undo record"));
    moves.push_back({std::string(line.substr(2 * hashSize + 2)), value(moved), value(old)});
  }
  if (moves.empty())
    return Fail(platform::Error("not an undo record"));
  return moves;
}

}  // namespace detail
}  // namespace chronoset::apply
