// The rewrite: the plan's commits to recreate, read again and written with their new authors,
// committers and dates, parents first, through one commit writer.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/apply/plan.h"
#include "internal/gitrepo/repo.h"
#include "internal/gitrepo/sign.h"
#include "internal/platform/error.h"
#include "internal/table/table.h"

namespace chronoset::apply {

// Old commit -> new commit, for every commit the plan recreates, looked up through the index of
// the listed commits rather than copied into a map of its own (a million commits would make that
// map some 200 MB).
class Replacements {
 public:
  // created: the new hashes by position, each at the listed hashes' length, one after another;
  // empty where they are not known (a dry run names the new commits only when refs would move).
  Replacements(const Plan& plan, std::string created)
      : plan_(&plan), created_(std::move(created)) {}

  bool contains(std::string_view commit) const { return plan_->Replaces(commit); }
  // The new hash of a replaced commit (empty where it is not known); none for a commit that is
  // not replaced.
  std::optional<std::string_view> Find(std::string_view commit) const {
    if (!plan_->Replaces(commit))
      return std::nullopt;
    if (created_.empty())
      return std::string_view();
    // Found, commit has the listed hashes' length, which is the new ones' too.
    return std::string_view(created_).substr(plan_->Listed.Find(commit) * commit.size(),
                                             commit.size());
  }

 private:
  const Plan* plan_;
  std::string created_;
};

struct Rewritten {
  Replacements New;
  std::size_t SignaturesDropped = 0;  // recreated commits that carried a signature
};

// Recreates the plan's commits: read raw through one `git cat-file --batch`, taken as git log
// prints them, and written through one CommitWriter (with write false only named: nothing
// reaches the repository; with a signer, each signed as git commit -S signs). Errors name the
// old commit: "rewrite commit ...", "sign commit ...", "show commit ...".
platform::Result<Rewritten> Rewrite(std::stop_token stop, const gitrepo::Repo& repo,
                                    const table::Table& rows, const Plan& plan, bool write,
                                    const gitrepo::Signer* signer = nullptr);

}  // namespace chronoset::apply
