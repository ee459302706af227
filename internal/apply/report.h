// What an apply says: the dry run's listing of the plan, the closing lines, and the warnings
// about what the new history still holds.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "internal/apply/apply.h"
#include "internal/apply/plan.h"
#include "internal/apply/ref_moves.h"
#include "internal/apply/rewrite.h"
#include "internal/gitrepo/sign.h"

namespace chronoset::apply {

// One Info line per message that would change (the first few, then how many more), with how
// many replaced commits it names.
void ReportMessages(const Plan& plan);

// The dry run's listing: each branch and tag that would move, its old and new commit, up to a
// cap of tags; each replace ref that would follow its commit.
void ReportRefMoves(const std::vector<StaleRef>& branches, const std::vector<StaleRef>& tags,
                    const std::vector<StaleRef>& replaceRefs, const Replacements& replacements);

// What an apply did, or with a dry run would do, besides the plan.
struct Outcome {
  const gitrepo::Signer* Signer = nullptr;
  std::size_t SignaturesDropped = 0;  // of recreated commits, without a signer
  std::size_t Branches = 0;           // branches moved (with -branches)
  TagMoves Tags;                      // with -tags
  std::size_t StaleTaggers = 0;       // tag objects whose tagger stays a replaced identity
  // The identities that tagger lines take: the plan's, and with rules those of the taggers of
  // the tags on the listed commits.
  IdentityMap Taggers;
  // With rules: each identity they replace, with its counts, in the order of their rows; whether
  // they came from a mailmap, and how many of its entries matched nothing.
  std::vector<MappedIdentity> Identities;
  bool Rules = false;
  bool Mailmap = false;
  std::size_t UnusedEntries = 0;
  NotesMoves Notes;  // the notes that follow their commits
};

// One Info line per changed row, with each changed cell's old and new value; then with rules one
// per identity they replace, with its counts.
void ReportChanges(const Plan& plan, const Outcome& outcome);

// With rules and without -tags, the tag objects whose tagger the rules replace and that keep it.
void WarnRuleTaggers(const Outcome& outcome, const Options& options);

// The dry run's lines after the listing: the signing it would do, the counts, the warnings.
void ReportDryRun(const Plan& plan, const StaleRefs& refs, const Outcome& outcome,
                  const Options& options);

// The closing lines of an apply: what it rewrote in the repository at dir (branch the
// checked-out branch, empty when HEAD is detached, and oldTip its commit), the warnings, and how
// to undo it.
void ReportRewritten(const Plan& plan, const StaleRefs& refs, const Replacements& replacements,
                     const std::string& dir, const std::string& branch, const std::string& oldTip,
                     std::size_t moved, const Outcome& outcome, const Options& options);

}  // namespace chronoset::apply
