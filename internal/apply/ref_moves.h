// The references an apply moves or leaves behind: tags, other branches and remote-tracking
// branches at replaced commits, the branches that move, new tag objects for the tags, and the
// one transaction that moves them all with the undo record.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/apply/identities.h"
#include "internal/apply/notes.h"
#include "internal/apply/plan.h"
#include "internal/apply/rewrite.h"
#include "internal/gitrepo/log.h"
#include "internal/gitrepo/objects.h"
#include "internal/gitrepo/repo.h"
#include "internal/gitrepo/sign.h"
#include "internal/platform/error.h"

namespace chronoset::apply {

inline constexpr std::string_view kTags = "refs/tags/";
inline constexpr std::string_view kHeads = "refs/heads/";
inline constexpr std::string_view kRemotes = "refs/remotes/";
inline constexpr std::string_view kReplace = "refs/replace/";
inline constexpr std::string_view kStash = "refs/stash";

// A reference that stands, directly or through tags, for a listed commit; a replace ref stands
// for the commit it replaces, the one its name gives.
struct StaleRef {
  gitrepo::RefInfo Ref;
  std::string Commit;  // the commit it finally names (for a replace ref, the one it replaces)
};

struct StaleRefs {
  std::vector<StaleRef> Tags;      // tags at replaced commits
  std::vector<StaleRef> Branches;  // local branches at replaced commits, but the one named
  std::vector<StaleRef> Remotes;   // remote-tracking branches at replaced commits
  std::vector<StaleRef> Replaced;  // replace refs of replaced commits (refs/replace/OLD)
  // Annotated tags at listed commits that are kept: their tagger lines may still need a new
  // identity. Filled only when asked for.
  std::vector<StaleRef> KeptTags;
  // Every other local branch tip, for the check that none moved while apply read them.
  std::vector<gitrepo::RefInfo> OtherBranches;
  std::vector<gitrepo::RefInfo> OtherRemotes;  // remote-tracking branches at other commits
  std::vector<gitrepo::RefInfo> Stash;         // refs/stash, where there is one
  std::vector<gitrepo::RefInfo> Record;        // the undo record of the last apply
  std::vector<gitrepo::RefInfo> Notes;         // every notes ref, whatever it names
  // Of the other local and remote-tracking branches and the stash, those whose history holds a
  // replaced commit, though they point at none.
  std::vector<gitrepo::RefInfo> HoldingBranches;
  std::vector<gitrepo::RefInfo> HoldingRemotes;
  std::vector<gitrepo::RefInfo> HoldingStash;
  // How many recreated commits a remote-tracking branch holds: history already pushed.
  std::size_t Published = 0;
  // Tags at commits the file does not list whose history there still holds an identity the file
  // replaces (found only where the file is not of every branch and tag).
  std::vector<gitrepo::RefInfo> OutsideTags;
};

// Sorts refs (as ListRefs lists them, commits[i] the commit that refs[i] finally names, empty
// for one that names none) by what they stand for. branch is the full name of a branch that
// apply moves anyway and that is left out, or empty; with keptTags, the annotated tags at listed
// commits that are kept are gathered, and with everyTag too the annotated tags of objects that
// are no listed commit (a blob, a tree: their tagger lines may still need a new identity).
StaleRefs SortRefs(std::vector<gitrepo::RefInfo> refs, std::vector<std::string> commits,
                   const std::string& branch, const Plan& plan, bool keptTags,
                   bool everyTag = false);

// Every tag, local branch and remote-tracking branch at a commit the plan replaces, every replace
// ref of such a commit, every notes ref, and the undo record, from one for-each-ref (and one
// rev-parse when some tag names another tag); then, where there are other branches or a stash,
// those whose history holds a replaced commit, from one more for-each-ref, and where
// remote-tracking branches hold one, how many recreated commits they hold, from one rev-list; and
// where the file replaces an identity and tags stand outside it, those whose history holds one,
// from one git log.
platform::Result<StaleRefs> FindStaleRefs(std::stop_token stop, const gitrepo::Repo& repo,
                                          const std::string& branch, const Plan& plan,
                                          bool keptTags,
                                          gitrepo::Scope scope = gitrepo::Scope::Head);

// The branches that move, New still empty: the checked-out one, ref at oldTip (which must still
// be the walk's last commit), or with branches every local branch at a replaced commit. Each is
// refused if it moved while apply read the history.
platform::Result<std::vector<gitrepo::RefUpdate>> BranchMoves(const std::string& ref,
                                                              const std::string& oldTip,
                                                              const Plan& plan,
                                                              const StaleRefs& refs, bool branches);

// The moves of the tags: a lightweight tag at a replaced commit moves to the replacement; an
// annotated tag, level by level for a tag of a tag, is written anew where its target is replaced
// or its tagger is an identity that taggers replaces (a tag at a kept commit included).
struct TagMoves {
  std::vector<gitrepo::RefUpdate> Updates;
  std::vector<StaleRef> Moved;        // the tags that move, for the dry run
  std::size_t DroppedSignatures = 0;  // signatures of rewritten tags lost, without a signer
  std::size_t NewObjects = 0;         // tag objects written (or that would be)
};
// With -branches the replace refs of replaced commits follow them: refs/replace/OLD deleted and
// refs/replace/NEW created, NEW the new name of OLD, naming the new commit of its target where
// that was replaced too (else the same object). Appended to moves with the type of each old value
// (empty for a ref created), in pairs: the deletion, then the creation.
void AddReplaceRefMoves(const StaleRefs& refs, const Replacements& replacements,
                        std::vector<gitrepo::RefUpdate>& moves, std::vector<std::string>& oldTypes);

// With writer null (a dry run), nothing is written and each new tag object gets an empty name.
// With a signer, each new tag object is signed as `git tag -s` signs; a failure reads
// "sign tag <name>: ...".
platform::Result<TagMoves> RewriteTags(gitrepo::ObjectReader& objects,
                                       gitrepo::ObjectWriter* writer, const gitrepo::Signer* signer,
                                       const StaleRefs& refs, const Replacements& replacements,
                                       const IdentityMap& taggers);

// How many tag objects, on the way from the tags at listed commits to their commits, name as
// tagger an identity for which replaced holds.
platform::Result<std::size_t> CountStaleTaggers(
    gitrepo::ObjectReader& objects, const StaleRefs& refs,
    const std::function<bool(const Identity&)>& replaced);

// Moves the branches and tags (moves), each from its old value, and replaces the undo record
// (record), in one transaction whose reason goes into each moved branch's reflog. A failure
// names what was to move: with neither tags nor branches the one branch ref.
struct MoveCounts {
  std::size_t Branches = 0;
  std::size_t Tags = 0;
  std::size_t ReplaceRefs = 0;
  std::size_t NotesRefs = 0;
};
platform::Status MoveRefs(std::stop_token stop, const gitrepo::Repo& repo,
                          const std::string& reason, const std::vector<gitrepo::RefUpdate>& moves,
                          const std::vector<gitrepo::RefUpdate>& record, const std::string& ref,
                          const MoveCounts& counts, bool tags, bool branches);

}  // namespace chronoset::apply
