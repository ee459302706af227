// The references an apply leaves behind or moves: tags, other branches and remote-tracking
// branches that point at a replaced commit, new tag objects for the tags, and the one reference
// transaction that moves the branch and the tags together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/apply/identities.h"
#include "internal/gitrepo/objects.h"
#include "internal/gitrepo/name_index.h"
#include "internal/gitrepo/repo.h"
#include "internal/gitrepo/sign.h"
#include "internal/platform/error.h"

namespace chronoset::apply {

// Old commit -> new commit, for every commit the apply recreates, looked up through the index of
// the listed commits rather than copied into a map of its own (a million commits would make that
// map some 200 MB). A new hash is empty where it is not known (a dry run names the new commits
// only when tags or branches would move).
class Replacements {
 public:
  // created: the new hashes by position, each at the listed hashes' length, one after another.
  Replacements(const gitrepo::NameIndex& listed, const std::vector<bool>& recreate,
               const std::string& created)
      : listed_(&listed), recreate_(&recreate), created_(&created) {}

  bool contains(std::string_view commit) const { return Find(commit).has_value(); }
  // The new hash of a replaced commit (empty where it is not known); none for a commit that is
  // not replaced.
  std::optional<std::string_view> Find(std::string_view commit) const {
    const std::uint32_t at = listed_->Find(commit);
    if (at == gitrepo::NameIndex::kAbsent || !(*recreate_)[at])
      return std::nullopt;
    if (created_->empty())
      return std::string_view();
    // Found, commit has the listed hashes' length, which is the new ones' too.
    return std::string_view(*created_).substr(at * commit.size(), commit.size());
  }

 private:
  const gitrepo::NameIndex* listed_;
  const std::vector<bool>* recreate_;
  const std::string* created_;  // empty while none is known
};

// A reference that stands, directly or through tags, for a listed commit.
struct StaleRef {
  gitrepo::RefInfo Ref;
  std::string Commit;  // the commit it finally names
};

struct StaleRefs {
  std::vector<StaleRef> Tags;      // tags at replaced commits
  std::vector<StaleRef> Branches;  // local branches at replaced commits, but the one named
  std::vector<StaleRef> Remotes;   // remote-tracking branches at replaced commits
  // Annotated tags at listed commits that are kept: their tagger lines may still need a new
  // identity. Filled only when asked for.
  std::vector<StaleRef> KeptTags;
  // Every other local branch tip, for the check that none moved while apply read them.
  std::vector<gitrepo::RefInfo> OtherBranches;
  std::vector<gitrepo::RefInfo> Record;  // the undo record of the last apply
};

// Every tag, local branch and remote-tracking branch at a replaced commit, and the undo record,
// from one for-each-ref (and one rev-parse when some tag names another tag). branch is the full
// name of a branch that apply moves anyway and that is left out, or empty. listed holds every
// listed commit; with keptTags, the annotated tags at listed commits that are kept are gathered.
platform::Result<StaleRefs> FindStaleRefs(std::stop_token stop, const gitrepo::Repo& repo,
                                          const std::string& branch,
                                          const Replacements& replacements,
                                          const gitrepo::NameIndex& listed,
                                          bool keptTags);

// The dry run's listing: each branch and tag that would move, its old and new commit, up to a
// cap of tags.
void ReportRefMoves(const std::vector<StaleRef>& branches, const std::vector<StaleRef>& tags,
                    const Replacements& replacements);

// One Warn line for the references left at replaced commits, if any: a count per kind and a few
// names. With tagsMoved the tags are not left behind, with branchesMoved the local branches.
void WarnStaleRefs(const StaleRefs& refs, bool tagsMoved, bool branchesMoved);

// The moves of the tags: a lightweight tag at a replaced commit moves to the replacement; an
// annotated tag, level by level for a tag of a tag, is written anew where its target is replaced
// or its tagger is an identity that taggers replaces (a tag at a kept commit included).
struct TagMoves {
  std::vector<gitrepo::RefUpdate> Updates;
  std::vector<StaleRef> Moved;  // the tags that move, for the dry run
  std::size_t DroppedSignatures = 0;  // signatures of rewritten tags lost, without a signer
  std::size_t NewObjects = 0;         // tag objects written (or that would be)
};
// With writer null (a dry run), nothing is written and each new tag object gets an empty name.
// With a signer, each new tag object is signed as `git tag -s` signs; a failure reads
// "sign tag <name>: ...".
platform::Result<TagMoves> RewriteTags(gitrepo::ObjectReader& objects,
                                       gitrepo::ObjectWriter* writer,
                                       const gitrepo::Signer* signer, const StaleRefs& refs,
                                       const Replacements& replacements,
                                       const IdentityMap& taggers);

// How many tag objects, on the way from the tags at listed commits to their commits, name as
// tagger an identity for which replaced holds.
platform::Result<std::size_t> CountStaleTaggers(
    gitrepo::ObjectReader& objects, const StaleRefs& refs,
    const std::function<bool(const Identity&)>& replaced);

// The undo record of an apply, under refs/chronoset/undo/: "record", one tag object whose message
// lists every reference the apply moves with its old and new value, and "keep/N", the old value of
// the N-th, which keeps it (an old tag object too) from gc while the record stands. The updates
// that replace the last apply's record with it, to go into the apply's own transaction.
platform::Result<std::vector<gitrepo::RefUpdate>> RecordUpdates(
    gitrepo::ObjectWriter& writer, const std::vector<gitrepo::RefUpdate>& moves,
    const std::vector<std::string>& oldTypes, const std::vector<gitrepo::RefInfo>& lastRecord);

inline constexpr std::string_view kRecordPrefix = "refs/chronoset/undo/";
inline constexpr std::string_view kRecordRef = "refs/chronoset/undo/record";

namespace detail {
// What a tag object names: its "object" and "type" header lines.
struct TagTarget {
  std::string Object;
  std::string Type;
};
platform::Result<TagTarget> tagTarget(std::string_view object);

// A tag object's bytes pointing at target instead, with tagger as its tagger line's identity when
// given (the date stays), every other header line and the message kept, without a signature (a
// signed tag cannot stay valid when anything changes).
struct RebuiltTag {
  std::string Object;
  bool SignatureDropped = false;
};
RebuiltTag rebuildTag(std::string_view object, std::string_view target,
                      const Identity* tagger = nullptr);

// The name of a tag object's "tag" line; empty without one.
std::string tagName(std::string_view object);

// The identity of a tag object's tagger line, as git splits an identity line; none without one.
std::optional<Identity> taggerOf(std::string_view object);

// The record's tag object, pointing at the first move's old value (of type oldType): one line
// "<old> <new> <name>" per move. Reference names hold no space or line feed.
std::string recordTag(const std::vector<gitrepo::RefUpdate>& moves, std::string_view oldType,
                      std::int64_t now);
// The moves a record lists, Old and New as they were given.
platform::Result<std::vector<gitrepo::RefUpdate>> parseRecordTag(std::string_view object,
                                                                 std::size_t hashSize);
}  // namespace detail

}  // namespace chronoset::apply
