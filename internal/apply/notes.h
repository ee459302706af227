// Notes follow their commits: a note (under refs/notes/) names the commit it annotates, and a
// recreated commit would lose it. Each note of a replaced commit is attached to its replacement
// instead, one new commit on each notes ref that holds such notes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apply/plan.h"
#include "internal/apply/rewrite.h"
#include "internal/gitrepo/objects.h"
#include "internal/gitrepo/repo.h"
#include "internal/platform/error.h"

namespace chronoset::apply {

inline constexpr std::string_view kNotes = "refs/notes/";

// The message of a notes commit an apply writes, as git notes words its own.
inline constexpr std::string_view kNotesMessage =
    "Notes moved to recreated commits by 'chronoset apply'\n";

struct NotesMoves {
  std::vector<gitrepo::RefUpdate> Updates;  // each notes ref that moves, to its new commit
  std::size_t Moved = 0;                    // notes attached to a new commit (or that would be)
};

// For each notes ref (as FindStaleRefs lists them), the notes of replaced commits taken off them
// and attached to their replacements: the ref's tree changed as git notes would change it
// (gitrepo::NotesTree), in a new commit whose parent is the ref's commit and whose author and
// committer are that commit's, dated now (with -committer, the identities plan.Committers gives
// them). Notes refs and trees are read through objects. With write false (a dry run) the notes
// are only counted; else the new trees and commits are written through one git hash-object each,
// started only where a note moves. Errors name the notes ref.
platform::Result<NotesMoves> MoveNotes(std::stop_token stop, const gitrepo::Repo& repo,
                                       gitrepo::ObjectReader& objects,
                                       const std::vector<gitrepo::RefInfo>& notesRefs,
                                       const Plan& plan, const Replacements& replacements,
                                       bool write, std::int64_t now);

namespace detail {
// The notes commit that follows old (the notes ref's commit, of name parent) with tree.
platform::Result<std::string> notesCommit(std::string_view old, const std::string& parent,
                                          const std::string& tree, const IdentityMap& identities,
                                          std::int64_t now, std::size_t hashSize);
}  // namespace detail

}  // namespace chronoset::apply
