#include "internal/apply/apply.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "internal/apply/notes.h"
#include "internal/apply/plan.h"
#include "internal/apply/ref_moves.h"
#include "internal/apply/report.h"
#include "internal/apply/rewrite.h"
#include "internal/apply/undo.h"
#include "internal/csvio/csvio.h"
#include "internal/gitrepo/log.h"
#include "internal/gitrepo/objects.h"
#include "internal/gitrepo/repo.h"
#include "internal/gitrepo/sign.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/platform/sys.h"
#include "internal/platform/unicode.h"
#include "internal/workbook/workbook.h"

namespace chronoset::apply {

using platform::Errorf;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// The branch that moves: the checked-out one. With -branches there is no one branch to move,
// and a detached HEAD is no obstacle (the name is then empty).
Result<std::string> checkedOutBranch(std::stop_token stop, const gitrepo::Repo& repo,
                                     const Options& options) {
  auto current = repo.CurrentBranch(std::move(stop));
  if (current)
    return std::move(*current);
  if (options.branches)
    return std::string();
  return Fail(current.error());
}

Status requireCleanTree(std::stop_token stop, const gitrepo::Repo& repo) {
  TRY_ASSIGN(const std::vector<std::string> dirty, repo.DirtyPaths(stop));
  if (dirty.empty())
    return {};
  std::string joined;
  for (const std::string& path : dirty) {
    if (!joined.empty())
      joined += ", ";
    joined += path;
  }
  return Fail(
      Errorf("working tree has staged or unstaged changes to tracked files (%s); commit, stash, or "
             "re-run with -allow-dirty",
             joined));
}

// Whether the file is one for the workbook reader, which reads it or names what it is (an .xls,
// an .ods file): by its name, or a regular file whose first bytes are a zip's or an OLE file's.
// A pipe (-file <(...)) is not looked into: what was read of it would be gone for the reader.
bool isWorkbookFile(const std::string& path) {
  if (workbook::IsWorkbookName(path))
    return true;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return false;
  char head[8] = {};
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr)
    return false;
  const std::size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  return workbook::LooksLikeWorkbook(std::string_view(head, got));
}

// The file's rows, read by the reader its name or its first bytes call for: a workbook's (with
// its sheet "identities", where it has one), or the CSV one's.
struct FileRead {
  table::Table Rows;
  std::optional<table::IdentityTable> Identities;
};
Result<FileRead> readFile(const std::string& path, std::size_t hashSize) {
  const csvio::ReadOptions options{.HashSize = hashSize};
  if (isWorkbookFile(path)) {
    TRY_ASSIGN(workbook::Workbook book, workbook::ReadWorkbookFile(path, options));
    return FileRead{std::move(book.Rows), std::move(book.Identities)};
  }
  TRY_ASSIGN(table::Table rows, csvio::ReadRowsFile(path, options));
  return FileRead{std::move(rows), std::nullopt};
}

// The identities file's rows, read by the reader its name or first bytes call for: a
// workbook's sheet "identities", or the CSV file.
Result<table::IdentityTable> readIdentities(const std::string& path) {
  if (isWorkbookFile(path)) {
    TRY_ASSIGN(std::optional<table::IdentityTable> sheet, workbook::ReadIdentitiesFile(path));
    if (!sheet) {
      return Fail(
          Errorf("identities file %s: the workbook has no sheet \"identities\"; export "
                 "one with chronoset export -o FILE.xlsx",
                 path));
    }
    return std::move(*sheet);
  }
  auto rows = csvio::ReadIdentitiesFile(path);
  if (!rows)
    return Fail(Errorf("identities file %s: %w", path, rows.error()));
  return rows;
}

// Who replaces whom wherever they appear: the identities file's rows (a workbook's sheet
// "identities", or a CSV file), or a mailmap's entries; or sheet, the commit file's own sheet
// "identities" where a workbook is the commit file and a row of it replaces someone; none
// otherwise.
Result<std::optional<IdentityRules>> readRules(const std::string& filePath,
                                               std::optional<table::IdentityTable> sheet,
                                               const Options& options) {
  if (sheet && std::none_of(sheet->Rows.begin(), sheet->Rows.end(),
                            [](const table::IdentityRow& row) { return row.Replaces(); })) {
    sheet.reset();  // left as exported: it changes nothing
  }
  if (sheet && !(options.mailmap.empty() && options.identities.empty())) {
    return Fail(
        Errorf("%s: its sheet \"identities\" replaces identities, and so does %s; give "
               "one of them",
               filePath, options.mailmap.empty() ? options.identities : options.mailmap));
  }
  if (!options.mailmap.empty()) {
    auto text = platform::ReadSmallFile(options.mailmap);
    if (!text)
      return Fail(Errorf("read mailmap %s: %w", options.mailmap, text.error()));
    return std::optional(
        IdentityRules::FromMailmap(gitrepo::Mailmap::Parse(*text), options.mailmap));
  }
  if (!sheet && options.identities.empty())
    return std::optional<IdentityRules>();
  if (!sheet) {
    TRY_ASSIGN(sheet, readIdentities(options.identities));
  }
  TRY_ASSIGN(IdentityRules rules, IdentityRules::FromFile(std::move(*sheet)));
  return std::optional(std::move(rules));
}

// The history as git lists it, for the plan; names in messages are asked of objects.
History gitHistory(std::stop_token stop, const gitrepo::Repo& repo,
                   gitrepo::ObjectReader& objects) {
  return {
      .Walk = [&repo, stop](
                  const gitrepo::CommitVisitor& visit,
                  gitrepo::Scope scope) { return gitrepo::ReadHistory(repo, stop, visit, scope); },
      .ObjectParents =
          [&repo, stop](const std::vector<std::string>& commits) {
            return gitrepo::ObjectParents(repo, stop, commits);
          },
      .Resolve =
          [&objects](const std::vector<std::string>& names) { return objects.Resolve(names); },
  };
}

// Without -committer -tags, how many tag objects keep a tagger that the file replaces.
Result<std::size_t> staleTaggers(gitrepo::ObjectReader& objects, const Plan& plan,
                                 const StaleRefs& refs, const Options& options) {
  if (!plan.Identities.ReplacesAny() || (options.committer && options.tags))
    return 0;
  return CountStaleTaggers(
      objects, refs, [&](const Identity& identity) { return plan.Identities.Replaces(identity); });
}

// With rules, the tag objects on the listed commits whose tagger they replace: the new taggers
// join those that tagger lines take, each checked as the plan checks the others, and every
// identity replaced gets its counts for the report; a row that only a tagger matches counts as
// found. outcome.StaleTaggers: how many such tag objects there are.
Status mapTaggers(gitrepo::ObjectReader& objects, const StaleRefs& refs, IdentityRules& rules,
                  const Plan& plan, const Options& options, Outcome& outcome) {
  outcome.Identities = plan.Mapped;
  std::map<Identity, std::size_t> at;  // each identity's place in outcome.Identities
  for (std::size_t i = 0; i < outcome.Identities.size(); ++i)
    at.emplace(outcome.Identities[i].From, i);
  Status checked;
  const auto replaced = [&](const Identity& tagger) {
    if (const auto found = at.find(tagger); found != at.end()) {
      ++outcome.Identities[found->second].Tagged;
      return true;
    }
    std::optional<IdentityRules::Found> found = rules.Map(tagger);
    if (!found || !checked)
      return false;
    if (checked = rules.Check(tagger, *found, !options.allowSpreadsheetChanges); !checked)
      return false;
    at.emplace(tagger, outcome.Identities.size());
    outcome.Identities.push_back(
        {.From = tagger, .To = found->To, .Line = found->Line, .Tagged = 1});
    outcome.Taggers.emplace(tagger, std::move(found->To));
    return true;
  };
  TRY_ASSIGN(outcome.StaleTaggers, CountStaleTaggers(objects, refs, replaced));
  TRY(checked);
  std::sort(outcome.Identities.begin(), outcome.Identities.end(),
            [](const MappedIdentity& a, const MappedIdentity& b) {
              return std::tie(a.Line, a.From) < std::tie(b.Line, b.From);
            });
  outcome.Rules = true;
  outcome.Mailmap = rules.IsMailmap();
  outcome.UnusedEntries = rules.UnusedEntries();
  return {};
}

// A row of an identities file whose identity no commit or tag of the scope holds: the file is
// stale, or another repository's. Where another scope holds every such identity, the file was
// exported in it, and the message says how to apply it.
Status refuseUnmatched(const History& history, const IdentityRules& rules, gitrepo::Scope scope) {
  const std::vector<const table::IdentityRow*> unmatched = rules.Unmatched();
  if (unmatched.empty())
    return {};
  const table::IdentityRow& first = *unmatched.front();
  const std::string_view in = scope == gitrepo::Scope::Head ? "HEAD's commits"
                              : scope == gitrepo::Scope::Branches
                                  ? "the commits of every local branch"
                                  : "the commits of every local branch and tag";
  platform::Error refused = Errorf(
      "identities file %s: line %d: %s <%s> is in none of %s or the tags on them; the file is "
      "stale or of another repository: export it again (chronoset export -identities)",
      rules.File(), first.Line, first.Name, first.Email, in);
  using gitrepo::Scope;
  for (const Scope other : {Scope::Branches, Scope::All}) {
    if (other <= scope)
      continue;
    std::set<std::pair<std::string, std::string>> held;
    const auto collect = [&](std::size_t, gitrepo::CommitInfo& info) -> Status {
      held.emplace(rules.Shown(info.AuthorName), rules.Shown(info.AuthorEmail));
      held.emplace(rules.Shown(info.CommitterName), rules.Shown(info.CommitterEmail));
      return {};
    };
    if (!history.Walk(collect, other))
      break;
    if (std::all_of(unmatched.begin(), unmatched.end(), [&](const table::IdentityRow* row) {
          return held.contains({row->Name, row->Email});
        })) {
      return Fail(
          Errorf("%w; the file lists the identities of %s: apply it with %s", refused,
                 other == Scope::Branches ? "every local branch" : "every local branch and tag",
                 other == Scope::Branches ? "-branches" : "-all"));
    }
  }
  return Fail(refused);
}

// A mailmap's entries that match no identity of the history are left as they are, and said.
void reportUnusedEntries(const Outcome& outcome) {
  if (outcome.Mailmap && outcome.UnusedEntries > 0) {
    platform::log::Info("mailmap entries that match no identity here are left out",
                        {{"entries", outcome.UnusedEntries}});
  }
}

// The dry run: the plan listed, and where refs would move, the new commits and tag objects named
// without being written, so that each one's new target is known. A signed commit's name is not
// known before it is signed, and the dry run signs nothing.
Status dryRun(std::stop_token stop, const gitrepo::Repo& repo, const table::Table& rows,
              const Plan& plan, const StaleRefs& refs, gitrepo::ObjectReader& objects,
              Outcome& outcome, const Options& options) {
  const bool refsMove = options.tags || options.branches;
  if (outcome.Signer == nullptr && !refsMove) {
    // An apply counts them as it reads the commits again; this dry run does not read them.
    std::vector<std::string> wanted;
    for (const std::uint32_t i : plan.WriteOrder)
      wanted.emplace_back(plan.Listed[i]);
    TRY_ASSIGN(const std::vector<bool> signed_, gitrepo::SignedCommits(repo, stop, wanted));
    outcome.SignaturesDropped =
        static_cast<std::size_t>(std::count(signed_.begin(), signed_.end(), true));
  }
  ReportChanges(plan, outcome);
  ReportMessages(plan);
  Replacements replacements(plan, std::string());
  if (refsMove && outcome.Signer == nullptr && plan.Recreated > 0) {
    TRY_ASSIGN(Rewritten named, Rewrite(stop, repo, rows, plan, /*write=*/false));
    replacements = std::move(named.New);
    outcome.SignaturesDropped = named.SignaturesDropped;
  }
  if (options.tags) {
    TRY_ASSIGN(outcome.Tags,
               RewriteTags(objects, nullptr, nullptr, refs, replacements, outcome.Taggers));
  }
  TRY_ASSIGN(outcome.Notes, MoveNotes(stop, repo, objects, refs.Notes, plan, replacements,
                                      /*write=*/false, 0));
  ReportRefMoves(options.branches ? refs.Branches : std::vector<StaleRef>{}, outcome.Tags.Moved,
                 options.branches ? refs.Replaced : std::vector<StaleRef>{}, replacements);
  ReportDryRun(plan, refs, outcome, options);
  return {};
}

// The commit map, "old new" and one line per listed commit, oldest first: the file that hosting
// services take to clean up after a rewrite.
Status writeMap(platform::PendingFile& file, const std::string& path, const Plan& plan,
                const Replacements& replacements) {
  std::string text = std::string("old").append(plan.HashSize - 3, ' ') + " new\n";
  for (std::size_t i = 0; i < plan.Listed.Size(); ++i) {
    const std::string_view old = plan.Listed[i];
    const std::optional<std::string_view> now = replacements.Find(old);
    text.append(old).append(" ").append(now ? *now : old).append("\n");
  }
  TRY(platform::WriteAll(file.Fd(), text, path));
  return file.Commit();
}

// The apply itself: the commits recreated, then the tags, the undo record and one transaction
// that moves every ref.
Status rewriteAndMove(std::stop_token stop, const gitrepo::Repo& repo, const table::Table& rows,
                      const Plan& plan, const StaleRefs& refs, gitrepo::ObjectReader& objects,
                      const std::string& branch, Outcome& outcome, const Options& options) {
  const std::string ref = branch.empty() ? std::string() : "refs/heads/" + branch;
  // The map's file is made beside it before anything is written, so that one that cannot be
  // made stops the apply, and put in its place once the refs have moved: an apply that fails
  // leaves a file that stood there as it was.
  std::optional<platform::PendingFile> map;
  if (!options.map.empty()) {
    auto made = platform::PendingFile::Create(options.map);
    if (!made)
      return Fail(Errorf("create commit map %s: %w", options.map, made.error()));
    map.emplace(std::move(*made));
  }
  TRY_ASSIGN(const std::string oldTip, repo.HeadHash(stop));
  TRY_ASSIGN(std::vector<gitrepo::RefUpdate> moves,
             BranchMoves(ref, oldTip, plan, refs, options.branches));
  // Rules that replace only taggers recreate no commit: then only tags move.
  Rewritten written{Replacements(plan, std::string())};
  if (plan.Recreated > 0) {
    TRY_ASSIGN(written, Rewrite(stop, repo, rows, plan, /*write=*/true, outcome.Signer));
  } else {
    moves.clear();
  }
  const Replacements& replacements = written.New;
  outcome.SignaturesDropped = written.SignaturesDropped;
  for (gitrepo::RefUpdate& move : moves)
    move.New = *replacements.Find(move.Old);
  outcome.Branches = moves.size();
  std::vector<std::string> oldTypes(moves.size(), "commit");

  // New tag objects and the undo record go through one writer.
  TRY_ASSIGN(gitrepo::ObjectWriter tagWriter, gitrepo::ObjectWriter::Start(stop, repo, "tag"));
  if (options.tags) {
    TRY_ASSIGN(outcome.Tags, RewriteTags(objects, &tagWriter, outcome.Signer, refs, replacements,
                                         outcome.Taggers));
    for (std::size_t i = 0; i < outcome.Tags.Updates.size(); ++i) {
      moves.push_back(outcome.Tags.Updates[i]);
      oldTypes.push_back(outcome.Tags.Moved[i].Ref.Type);
    }
  }
  if (options.branches)
    AddReplaceRefMoves(refs, replacements, moves, oldTypes);
  // Notes follow their commits whatever the scope: a recreated commit is recreated all the same.
  TRY_ASSIGN(outcome.Notes, MoveNotes(stop, repo, objects, refs.Notes, plan, replacements,
                                      /*write=*/true, std::time(nullptr)));
  for (const gitrepo::RefUpdate& update : outcome.Notes.Updates) {
    moves.push_back(update);
    oldTypes.emplace_back("commit");
  }
  TRY(objects.Close());
  TRY_ASSIGN(const std::vector<gitrepo::RefUpdate> record,
             RecordUpdates(tagWriter, moves, oldTypes, refs.Record));
  TRY(tagWriter.Close());

  // The reason goes into each moved branch's reflog.
  std::string reason = platform::Sprintf("chronoset apply: recreated %d of %d commits",
                                         plan.Recreated, plan.Listed.Size());
  if (options.branches)
    reason += platform::Sprintf(", moved %d branches", outcome.Branches);
  if (options.tags)
    reason += platform::Sprintf(", moved %d tags", outcome.Tags.Updates.size());
  if (outcome.Notes.Moved > 0)
    reason += platform::Sprintf(", moved %d notes", outcome.Notes.Moved);
  TRY(MoveRefs(stop, repo, reason, moves, record, ref,
               {.Branches = outcome.Branches,
                .Tags = outcome.Tags.Updates.size(),
                .ReplaceRefs = options.branches ? refs.Replaced.size() : 0,
                .NotesRefs = outcome.Notes.Updates.size()},
               options.tags, options.branches));
  // The refs have moved: the map follows them, and the closing lines say so whatever became of it.
  Status mapped;
  if (map) {
    mapped = writeMap(*map, options.map, plan, replacements);
    if (mapped) {
      platform::log::Info("wrote the commit map",
                          {{"file", options.map}, {"commits", plan.Listed.Size()}});
    }
  }
  ReportRewritten(plan, refs, replacements, repo.Dir, branch, oldTip, moves.size(), outcome,
                  options);
  if (!mapped) {
    return Fail(
        Errorf("write commit map %s: %w; the refs have moved (chronoset undo puts them "
               "back)",
               options.map, mapped.error()));
  }
  return {};
}

}  // namespace

Status Run(std::stop_token stop, const std::string& repoPath, const std::string& filePath,
           const Options& given) {
  // -all moves what -branches and -tags move.
  Options options = given;
  if (options.all) {
    options.branches = true;
    options.tags = true;
  }
  const gitrepo::Scope scope = options.all        ? gitrepo::Scope::All
                               : options.branches ? gitrepo::Scope::Branches
                                                  : gitrepo::Scope::Head;
  const bool fromFile = !platform::TrimSpace(filePath).empty();
  if (!fromFile && options.identities.empty() && options.mailmap.empty())
    return Fail(platform::Error("apply requires -file, -identities or -mailmap"));
  if (!options.identities.empty() && !options.mailmap.empty())
    return Fail(platform::Error("-identities and -mailmap cannot be given together"));
  TRY_ASSIGN(const gitrepo::Repo repo, gitrepo::Open(repoPath));
  TRY_ASSIGN(const std::string branch, checkedOutBranch(stop, repo, options));
  if (!options.allowDirty)
    TRY(requireCleanTree(stop, repo));
  FileRead file{table::Table(repo.HashSize, &table::AsHeld), std::nullopt};
  if (fromFile) {
    TRY_ASSIGN(file, readFile(filePath, repo.HashSize));
  }
  TRY_ASSIGN(std::optional<IdentityRules> rules,
             readRules(filePath, std::move(file.Identities), options));
  const table::Table& fileRows = file.Rows;
  gitrepo::ObjectReader objects(repo, stop);
  const PlanOptions planOptions{.Committer = options.committer,
                                .Scope = scope,
                                .Report = options.dryRun,
                                .AllowSpreadsheetChanges = options.allowSpreadsheetChanges,
                                .Rules = rules ? &*rules : nullptr,
                                .KeepMessages = options.keepMessages};
  const History history = gitHistory(stop, repo, objects);
  TRY_ASSIGN(const Plan plan, fromFile ? MakePlan(fileRows, history, repo.HashSize, planOptions)
                                       : MakePlan(history, repo.HashSize, planOptions));
  const table::Table& rows = fromFile ? fileRows : plan.WalkedRows;
  Outcome outcome;
  outcome.Taggers = plan.Taggers;
  if (plan.Changed == 0 && !rules) {
    platform::log::Info("nothing to do");
    return {};
  }
  // The refs around the history, read before anything is written. Tag objects are read only
  // where a tagger line may hold a replaced identity.
  TRY_ASSIGN(
      const StaleRefs refs,
      FindStaleRefs(stop, repo,
                    options.branches || branch.empty() ? std::string() : "refs/heads/" + branch,
                    plan, plan.Identities.ReplacesAny() || rules, scope));
  if (rules) {
    TRY(mapTaggers(objects, refs, *rules, plan, options, outcome));
    TRY(refuseUnmatched(history, *rules, scope));
    reportUnusedEntries(outcome);
    if (plan.Changed == 0 && (!options.tags || outcome.StaleTaggers == 0)) {
      platform::log::Info("nothing to do");
      WarnRuleTaggers(outcome, options);
      return {};
    }
  } else {
    TRY_ASSIGN(outcome.StaleTaggers, staleTaggers(objects, plan, refs, options));
  }
  // With -sign, the signer git would run, read before anything is written.
  std::optional<gitrepo::Signer> signer;
  if (options.sign) {
    TRY_ASSIGN(signer, gitrepo::Signer::Load(stop, repo));
    outcome.Signer = &*signer;
  }
  if (options.dryRun)
    return dryRun(stop, repo, rows, plan, refs, objects, outcome, options);
  return rewriteAndMove(stop, repo, rows, plan, refs, objects, branch, outcome, options);
}

}  // namespace chronoset::apply
