// The apply command: checks an edited commit file against the current branch and, when any
// author identity or date changed, recreates the commits that change and their descendants and
// moves the branch. The steps are in Run; the plan, the rewrite, the ref moves, the undo record
// and the report each have a file of their own.
#pragma once

#include <stop_token>
#include <string>

#include "internal/platform/error.h"

namespace chronoset::apply {

struct Options {
  bool allowDirty = false;
  // Every check and the change detection run, each changed row is reported, nothing is written.
  bool dryRun = false;
  // An author identity that a row replaces is replaced in the committer lines too.
  bool committer = false;
  // Tags at replaced commits move to the replacements, with the branch.
  bool tags = false;
  // The file lists the commits of every local branch, and every local branch moves.
  bool branches = false;
  // The file lists the commits of every local branch and tag: branches and tags move, and with
  // committer every tag object's tagger line follows, a tag of a blob or tree's too.
  bool all = false;
  // Every commit and tag object written is signed as git commit -S and git tag -s sign.
  bool sign = false;
  // An edited name or email that looks like a spreadsheet's damage to the old one is written.
  bool allowSpreadsheetChanges = false;
  // Every message is kept byte for byte; otherwise names of replaced commits in the messages of
  // recreated commits name their replacements.
  bool keepMessages = false;
  // Where to write the old and new name of every listed commit once the refs have moved, one
  // line each under the header "old new" (a kept commit's name twice); empty for nowhere.
  std::string map;
  // An identities file (as export -identities writes it) or a mailmap: each identity that it
  // replaces is replaced in every author and committer line of the scope, and with tags in every
  // tagger line of the tags on it. With a commit file too, a row's edited author cells win for
  // its own commit.
  std::string identities;
  std::string mailmap;
};

// filePath may be empty where options name an identities file or a mailmap.
platform::Status Run(std::stop_token stop, const std::string& repoPath, const std::string& filePath,
                     const Options& options);

}  // namespace chronoset::apply
