/*
 * Turns the results of an apply into log lines: listings of what a dry run would change, one
 * summary line, then the warnings about what still holds old data. The dry run and the real run
 * have separate summaries that read the same plan, refs and outcome, and both end in one shared
 * step that picks the warnings, so the two runs warn by the same rules. Attributes hold views
 * rather than copies of the joined names and built keys, so those strings have to stay alive and
 * unmoved until the line is emitted.
 */
#include "internal/apply/report.h"

#include <optional>
#include <set>
#include <string_view>
#include <type_traits>

#include "internal/platform/format.h"
#include "internal/platform/log.h"

namespace chronoset::apply {

namespace {

// The dry run lists this many tags, then how many more would move.
constexpr std::size_t kListedTags = 10;
// The dry run lists this many messages, then how many more would change.
constexpr std::size_t kListedMessages = 10;
// The Warn line names this many references of each kind.
constexpr std::size_t kNamedRefs = 5;

// The result is a view into name, so the reference's own string must outlive it. A name under none
// of the prefixes comes back whole.
std::string_view shortName(std::string_view name) {
  for (const std::string_view prefix : {kTags, kHeads, kRemotes, kReplace}) {
    if (name.starts_with(prefix))
      return name.substr(prefix.size());
  }
  return name;
}

// A count and a few names of refs, as two attributes, where there are any.
void addNames(std::vector<platform::log::Attr>& attrs, std::string_view count,
              std::string_view names, const std::vector<std::string_view>& refs,
              std::string& joined) {
  // A kind without references leaves no attribute at all, rather than a count of 0.
  if (refs.empty())
    return;
  // The cap applies to the names alone: for 7 references the count says 7 and the first 5 names
  // follow, separated by spaces.
  for (std::size_t i = 0; i < refs.size() && i < kNamedRefs; ++i) {
    if (i != 0)
      joined += ' ';
    joined += shortName(refs[i]);
  }
  attrs.emplace_back(count, refs.size());
  // The attribute views joined, which is why the caller owns that string: a local one would be
  // gone before the line is emitted. It must come in empty and not be appended to afterwards.
  attrs.emplace_back(names, std::string_view(joined));
}

// One Warn line for the references that still hold replaced commits, if any: those that point at
// one and those whose history holds one, a count per kind and a few names, with the option that
// moves each kind. With tagsMoved the tags are not left behind, with branchesMoved the local
// branches and the replace refs. Another counts the recreated commits that were already pushed.
void warnStaleRefs(const StaleRefs& refs, bool tagsMoved, bool branchesMoved) {
  std::vector<std::string_view> tags, branches, remotes, stash, replaceRefs;
  const auto add = [](std::vector<std::string_view>& to, const auto& from) {
    for (const auto& ref : from) {
      // The lists hold two element types, and the name sits one level deeper in a StaleRef.
      // decay_t strips the const reference from ref's type; without it the comparison would never
      // match. The branch not taken is discarded at compile time, so its member access need not
      // exist for that type.
      if constexpr (std::is_same_v<std::decay_t<decltype(ref)>, StaleRef>)
        to.push_back(ref.Ref.Name);
      else
        to.push_back(ref.Name);
    }
  };
  if (!tagsMoved)
    add(tags, refs.Tags);
  if (!branchesMoved) {
    add(branches, refs.Branches);
    add(replaceRefs, refs.Replaced);
  }
  // References that hold a replaced commit in their history go into the same list as those
  // pointing at one, whatever branchesMoved says. With 2 Branches and 3 HoldingBranches the count
  // is 5, or 3 when the branches are moved.
  add(branches, refs.HoldingBranches);
  add(remotes, refs.Remotes);
  add(remotes, refs.HoldingRemotes);
  add(stash, refs.HoldingStash);
  if (!(tags.empty() && branches.empty() && remotes.empty() && stash.empty() &&
        replaceRefs.empty())) {
    std::vector<platform::log::Attr> attrs;
    // Declared next to attrs so that they live until Emit, and one per kind because addNames
    // appends to the string it is given.
    std::string tagNames, branchNames, remoteNames, stashNames, replaceNames;
    addNames(attrs, "tags", "tag_names", tags, tagNames);
    addNames(attrs, "branches", "branch_names", branches, branchNames);
    addNames(attrs, "remote_branches", "remote_branch_names", remotes, remoteNames);
    // The stash gets a count without names, and adds no hint to the message below.
    if (!stash.empty())
      attrs.emplace_back("stash", stash.size());
    addNames(attrs, "replace_refs", "replace_ref_names", replaceRefs, replaceNames);
    std::string message = "refs still hold replaced commits";
    std::vector<std::string_view> moves;
    if (!tags.empty())
      moves.push_back("-tags moves tags");
    if (!branches.empty())
      moves.push_back("-branches moves branches");
    if (!replaceRefs.empty())
      moves.push_back("-branches moves replace refs");
    if (!remotes.empty())
      moves.push_back("a forced push moves remote-tracking branches");
    // The first hint follows a semicolon, later ones a comma. Tags and remotes together give "refs
    // still hold replaced commits; -tags moves tags, a forced push moves remote-tracking
    // branches"; with the stash alone the message stays without a hint.
    for (std::size_t i = 0; i < moves.size(); ++i)
      message.append(i == 0 ? "; " : ", ").append(moves[i]);
    platform::log::Emit(platform::log::Level::Warn, message, attrs);
  }
  // These tags get a line of their own because the remedy differs: they need a new export with
  // -all, not another option on this apply. The line does not depend on tagsMoved.
  if (!refs.OutsideTags.empty()) {
    std::vector<std::string_view> names;
    for (const gitrepo::RefInfo& tag : refs.OutsideTags)
      names.push_back(tag.Name);
    std::vector<platform::log::Attr> attrs;
    std::string joined;
    addNames(attrs, "tags", "tag_names", names, joined);
    platform::log::Emit(platform::log::Level::Warn,
                        "tags point at history the file does not list, which still holds an "
                        "identity the file replaces; export and apply with -all to fix it too",
                        attrs);
  }
  if (refs.Published > 0) {
    platform::log::Warn(
        "recreated commits were already pushed (a remote-tracking branch holds them); others who "
        "have them must fetch and rebase onto the new history",
        {{"published", refs.Published}});
  }
}

// Committer and tagger lines that still hold an author identity the file replaces, after this
// apply: all of them without -committer, the taggers with -committer but without -tags.
void warnStaleIdentities(std::size_t commits, std::size_t tags, const Options& options) {
  if (!options.committer && commits + tags != 0) {
    if (tags == 0) {
      platform::log::Warn(
          "committer lines still hold an author identity that the file replaces; -committer "
          "replaces them too",
          {{"commits", commits}});
    } else {
      // Also taken when tags alone are stale: 0 commits and 3 tags log commits=0 and tags=3.
      platform::log::Warn(
          "committer and tagger lines still hold an author identity that the file replaces; "
          "-committer -tags replaces them too",
          {{"commits", commits}, {"tags", tags}});
    }
  } else if (options.committer && !options.tags && tags != 0) {
    // The commit count plays no part once -committer is given; with -tags as well, nothing is
    // logged.
    platform::log::Warn(
        "tagger lines still hold an author identity that the file replaces; -tags replaces them "
        "too",
        {{"tags", tags}});
  }
}

// Names of replaced commits that stay in messages: in kept commits, and where a short name
// matched, by chance, a commit that can only be written after the one whose message holds it.
void warnStaleNames(const Plan& plan) {
  if (plan.KeptNaming > 0) {
    platform::log::Warn("messages of kept commits name replaced commits, and keep the old names",
                        {{"commits", plan.KeptNaming}});
  }
  if (plan.NamesTooLate > 0) {
    platform::log::Warn(
        "messages name commits that can only be written after them (a short name that matches "
        "by chance); those names are kept as they are",
        {{"names", plan.NamesTooLate}});
  }
}

// Shared by the dry run and the real run. The options stand for what was moved, so a dry run warns
// about what a real run with the same options would leave behind.
void warnAfter(const Plan& plan, const StaleRefs& refs, const Outcome& outcome,
               const Options& options) {
  if (!outcome.Rules) {
    warnStaleIdentities(plan.Identities.StaleCommitters(), outcome.StaleTaggers, options);
  } else {
    // The rules replace committer lines themselves; a row's edit without -committer may not.
    warnStaleIdentities(plan.Identities.StaleCommitters(plan.Committers), 0, options);
    // The 0 passed above keeps the taggers out of that warning; they are reported here instead, in
    // words that name the source of the rules, so they are not warned about twice.
    WarnRuleTaggers(outcome, options);
  }
  warnStaleNames(plan);
  warnStaleRefs(refs, options.tags, options.branches);
}

// How many rows or entries of the rules replace an identity here.
std::size_t replacingRows(const Outcome& outcome) {
  std::set<std::size_t> lines;
  for (const MappedIdentity& identity : outcome.Identities)
    lines.insert(identity.Line);
  return lines.size();
}

}  // namespace

void WarnRuleTaggers(const Outcome& outcome, const Options& options) {
  if (!options.tags && outcome.StaleTaggers > 0) {
    platform::log::Warn(platform::Sprintf("tagger lines still hold an identity that the %s "
                                          "replaces; -tags replaces them too",
                                          outcome.Mailmap ? "mailmap" : "identities file"),
                        {{"tags", outcome.StaleTaggers}});
  }
}

void ReportChanges(const Plan& plan, const Outcome& outcome) {
  for (const RowChange& row : plan.Report) {
    std::vector<std::string> keys;
    // A cell adds at most three keys: .old, .new and, where set, .stored. A fourth kind of key
    // needs a larger factor here, or growth would move the strings and leave earlier attributes
    // dangling.
    keys.reserve(row.Cells.size() * 3);  // never reallocated: the attributes point into it
    std::vector<platform::log::Attr> attrs{{"line", row.Position + 2},
                                           {"commit", plan.Listed[row.Position]}};
    for (const CellChange& cell : row.Cells) {
      // emplace_back returns the string now stored in keys, so the attribute views that one and
      // not the temporary built for the call.
      attrs.emplace_back(keys.emplace_back(std::string(cell.Column) + ".old"), cell.Before);
      attrs.emplace_back(keys.emplace_back(std::string(cell.Column) + ".new"), cell.After);
      if (!cell.Stored.empty())
        attrs.emplace_back(keys.emplace_back(std::string(cell.Column) + ".stored"), cell.Stored);
    }
    platform::log::Emit(platform::log::Level::Info, "would change", attrs);
  }
  for (const MappedIdentity& identity : outcome.Identities) {
    platform::log::Info("would replace identity", {{"line", identity.Line},
                                                   {"name", identity.From.Name},
                                                   {"email", identity.From.Email},
                                                   {"new_name", identity.To.Name},
                                                   {"new_email", identity.To.Email},
                                                   {"authored", identity.Authored},
                                                   {"committed", identity.Committed},
                                                   {"tagged", identity.Tagged}});
  }
}

void ReportMessages(const Plan& plan) {
  const std::span<const MessageNames::Entry> all = plan.Names.All();
  std::size_t listed = 0;
  for (std::size_t k = 0; k < all.size() && listed < kListedMessages;) {
    const std::uint32_t commit = all[k].Commit;
    std::size_t named = 0;
    // This loop does the advancing for the outer one, which has no step of its own. It passes at
    // least one entry, since the entry at k matches its own commit.
    for (; k < all.size() && all[k].Commit == commit; ++k)
      ++named;
    platform::log::Info(
        "would change message",
        {{"line", std::size_t{commit} + 2}, {"commit", plan.Listed[commit]}, {"names", named}});
    ++listed;
  }
  // The guard also keeps the unsigned subtraction from wrapping: 13 messages give "and 3 more", 10
  // or fewer give no line.
  if (plan.Messages > kListedMessages) {
    platform::log::Info(
        platform::Sprintf("and %d more messages would change", plan.Messages - kListedMessages));
  }
}

void ReportRefMoves(const std::vector<StaleRef>& branches, const std::vector<StaleRef>& tags,
                    const std::vector<StaleRef>& replaceRefs, const Replacements& replacements) {
  const auto report = [&](std::string_view what, std::string_view key, const StaleRef& ref) {
    const std::string message = platform::Sprintf("would move %s", what);
    const std::optional<std::string_view> found = replacements.Find(ref.Commit);
    // A commit that is not replaced keeps its name as the new target. This happens for an
    // annotated tag rewritten just for its tagger, where old and new target are equal.
    const std::string_view newTarget = found ? *found : std::string_view(ref.Commit);
    // Empty means replaced, but by a commit whose name is not known yet, so new_target is left
    // out.
    if (newTarget.empty()) {
      platform::log::Info(message, {{key, shortName(ref.Ref.Name)}, {"old_target", ref.Commit}});
    } else {
      platform::log::Info(
          message,
          {{key, shortName(ref.Ref.Name)}, {"old_target", ref.Commit}, {"new_target", newTarget}});
    }
  };
  for (const StaleRef& branch : branches)
    report("branch", "branch", branch);
  // Branches are listed without a cap, tags up to kListedTags: 14 tags give 10 lines and "and 4
  // more".
  for (std::size_t i = 0; i < tags.size() && i < kListedTags; ++i)
    report("tag", "tag", tags[i]);
  if (tags.size() > kListedTags)
    platform::log::Info(
        platform::Sprintf("and %d more tags would move", tags.size() - kListedTags));
  // A replace ref is renamed for the new commit, and names the new commit of its target where
  // that is replaced too. A dry run that signs names no new commit.
  for (const StaleRef& replace : replaceRefs) {
    // The result is read without a check, so the Commit of a replace ref passed in must be a
    // replaced one.
    const std::string_view renamed = *replacements.Find(replace.Commit);
    const std::optional<std::string_view> target = replacements.Find(replace.Ref.Object);
    std::vector<platform::log::Attr> attrs{{"replace_ref", shortName(replace.Ref.Name)},
                                           {"old_target", replace.Ref.Object}};
    // Replacements knows the new names of all replaced commits or of none, so when renamed is
    // known, a replaced target's new name is known too.
    if (!renamed.empty()) {
      attrs.emplace_back("new_replace_ref", renamed);
      attrs.emplace_back("new_target", target ? *target : std::string_view(replace.Ref.Object));
    }
    platform::log::Emit(platform::log::Level::Info, "would move replace ref", attrs);
  }
}

void ReportDryRun(const Plan& plan, const StaleRefs& refs, const Outcome& outcome,
                  const Options& options) {
  // Signing gets its own line ahead of the summary, which in turn leaves out the count of dropped
  // commit signatures.
  if (outcome.Signer != nullptr) {
    std::vector<platform::log::Attr> signing{{"commits", plan.Recreated}};
    if (options.tags)
      signing.emplace_back("tags", outcome.Tags.NewObjects);
    signing.emplace_back("format", outcome.Signer->Format());
    signing.emplace_back("key", outcome.Signer->Key());
    platform::log::Emit(platform::log::Level::Info, "would sign", signing);
  }
  std::vector<platform::log::Attr> attrs{{"commits", plan.Listed.Size()},
                                         {"changed", plan.Changed}};
  if (outcome.Rules)
    attrs.emplace_back("identities", replacingRows(outcome));
  // Kept is derived, not counted: 100 listed and 30 recreated give 70. Recreated must not exceed
  // the listed commits, or the unsigned result wraps.
  attrs.emplace_back("kept", plan.Listed.Size() - plan.Recreated);
  attrs.emplace_back("recreated", plan.Recreated);
  if (plan.Messages > 0)
    attrs.emplace_back("messages", plan.Messages);
  if (outcome.Signer == nullptr)
    attrs.emplace_back("commit_signatures_dropped", outcome.SignaturesDropped);
  if (options.branches)
    attrs.emplace_back("branches", refs.Branches.size());
  if (options.branches && !refs.Replaced.empty())
    attrs.emplace_back("replace_refs", refs.Replaced.size());
  if (options.tags)
    attrs.emplace_back("tags", outcome.Tags.Moved.size());
  // The condition looks at the notes found and the value at those that move, so notes=0 can
  // appear.
  if (!refs.Notes.empty())
    attrs.emplace_back("notes", outcome.Notes.Moved);
  platform::log::Emit(platform::log::Level::Info, "dry run: nothing written", attrs);
  warnAfter(plan, refs, outcome, options);
}

void ReportRewritten(const Plan& plan, const StaleRefs& refs, const Replacements& replacements,
                     const std::string& dir, const std::string& branch, const std::string& oldTip,
                     std::size_t moved, const Outcome& outcome, const Options& options) {
  std::vector<platform::log::Attr> attrs;
  // Has no value when the old tip is kept, in which case new_tip below repeats old_tip.
  const std::optional<std::string_view> newTip = replacements.Find(oldTip);
  if (!branch.empty()) {
    attrs = {{"branch", branch},
             {"commits", plan.Listed.Size()},
             {"changed", plan.Changed},
             {"old_tip", oldTip},
             {"new_tip", newTip ? *newTip : std::string_view(oldTip)}};
  } else {
    // An empty branch means a detached HEAD, so there is no branch or tip to report here.
    attrs = {{"commits", plan.Listed.Size()}, {"changed", plan.Changed}};
  }
  if (outcome.Rules)
    attrs.emplace_back("identities", replacingRows(outcome));
  if (plan.Messages > 0)
    attrs.emplace_back("messages", plan.Messages);
  if (outcome.Signer != nullptr)
    attrs.emplace_back("signed_commits", plan.Recreated);
  else
    attrs.emplace_back("commit_signatures_dropped", outcome.SignaturesDropped);
  if (options.branches)
    attrs.emplace_back("branches", outcome.Branches);
  if (options.branches && !refs.Replaced.empty())
    attrs.emplace_back("replace_refs", refs.Replaced.size());
  if (options.tags) {
    attrs.emplace_back("tags", outcome.Tags.Updates.size());
    attrs.emplace_back("signatures_dropped", outcome.Tags.DroppedSignatures);
    // Can differ from the tags count: a lightweight tag moves without a new object, while a tag of
    // a tag may need several.
    if (outcome.Signer != nullptr)
      attrs.emplace_back("signed_tags", outcome.Tags.NewObjects);
  }
  if (!refs.Notes.empty())
    attrs.emplace_back("notes", outcome.Notes.Moved);
  attrs.emplace_back("repo", dir);
  platform::log::Emit(platform::log::Level::Info, "rewrote commit history", attrs);
  warnAfter(plan, refs, outcome, options);
  // Said just for a detached HEAD whose commit was replaced; at a kept commit there is nothing to
  // switch to.
  if (branch.empty() && newTip) {
    platform::log::Warn(
        "HEAD is detached at a replaced commit and stays there; check out a branch or the "
        "new commit",
        {{"head", oldTip}, {"new_commit", *newTip}});
  }
  // The count comes from the caller and covers the references this apply moved, not just those
  // summed up above.
  platform::log::Info("chronoset undo puts the moved refs back", {{"refs", moved}});
  platform::log::Warn(
      "history was rewritten; use git push --force-with-lease if the branch was already pushed");
}

}  // namespace chronoset::apply
