// The references an apply leaves behind or moves: tags, other branches and remote-tracking
// branches that point at a replaced commit, new tag objects for the tags, and the one reference
// transaction that moves the branch and the tags together.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/gitrepo/repo.h"
#include "internal/platform/error.h"

namespace chronoset::apply {

// Old commit -> new commit, for every commit the apply recreates. A new hash may be empty where
// it is not known (a dry run hashes the new commits only when tags would move); the keys alone
// say which commits are replaced.
using Replacements = std::unordered_map<std::string, std::string>;

// A reference that stands, directly or through tags, for a replaced commit.
struct StaleRef {
  gitrepo::RefInfo Ref;
  std::string Commit;  // the replaced commit
};

struct StaleRefs {
  std::vector<StaleRef> Tags;
  std::vector<StaleRef> Branches;  // local branches other than the one apply moves
  std::vector<StaleRef> Remotes;   // remote-tracking branches
};

// Every tag, local branch and remote-tracking branch at a replaced commit, from one for-each-ref
// (and one rev-parse when some tag names another tag). branch is the full name of the branch
// apply moves, which is left out.
platform::Result<StaleRefs> FindStaleRefs(std::stop_token stop, const gitrepo::Repo& repo,
                                          const std::string& branch,
                                          const Replacements& replacements);

// The dry run's listing: each tag that would move, its old and new commit, up to a cap.
void ReportTagMoves(const std::vector<StaleRef>& tags, const Replacements& replacements);

// One Warn line for the references left at replaced commits, if any: a count per kind and a few
// names. With tagsMoved the tags are not left behind and only branches count.
void WarnStaleRefs(const StaleRefs& refs, bool tagsMoved);

// The moves of the tags at replaced commits: a lightweight tag moves to the replacement; an
// annotated tag, level by level for a tag of a tag, is written anew pointing at it.
struct TagMoves {
  std::vector<gitrepo::RefUpdate> Updates;
  std::size_t DroppedSignatures = 0;
};
platform::Result<TagMoves> RewriteTags(std::stop_token stop, const gitrepo::Repo& repo,
                                       const std::vector<StaleRef>& tags,
                                       const Replacements& replacements);

// Moves the branch from oldTip to its replacement and every tag, in one transaction that moves
// all of them or none.
platform::Status MoveRefs(std::stop_token stop, const gitrepo::Repo& repo,
                          const std::string& branch, const std::string& oldTip,
                          const Replacements& replacements, const TagMoves& tags,
                          const std::string& reason);

namespace detail {
// What a tag object names: its "object" and "type" header lines.
struct TagTarget {
  std::string Object;
  std::string Type;
};
platform::Result<TagTarget> tagTarget(std::string_view object);

// A tag object's bytes pointing at target instead, every other header line and the message kept,
// without a signature (a signed tag cannot stay valid with another target).
struct RebuiltTag {
  std::string Object;
  bool SignatureDropped = false;
};
RebuiltTag rebuildTag(std::string_view object, std::string_view target);
}  // namespace detail

}  // namespace chronoset::apply
