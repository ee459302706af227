// Who an apply makes the author and committer of each commit: the author identities that edited
// rows replace, and the committer lines that still hold one of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/gitrepo/object_format.h"
#include "internal/platform/error.h"

namespace chronoset::apply {

using gitrepo::Identity;

// Each replaced identity and the one that replaces it.
using IdentityMap = std::map<Identity, Identity>;

// The identities of the listed commits, fed in any order by the first pass.
class IdentityLedger {
 public:
  // The listed commit at position, with the author its row gives it.
  void Add(std::uint32_t position, const gitrepo::CommitInfo& info, const Identity& author);

  // Every author identity that an edited row replaces, with its new identity. Refused when two
  // rows replace one identity differently: the lines of the first two that disagree are named.
  platform::Result<IdentityMap> Replacements() const;
  // The listed commits whose committer map replaces, in list order.
  struct CommitterChange {
    std::uint32_t Position;
    Identity From;
    Identity To;
  };
  std::vector<CommitterChange> CommittedBy(const IdentityMap& map) const;
  // Whether some row replaces identity as an author.
  bool Replaces(const Identity& identity) const { return replaced_.contains(identity); }
  bool ReplacesAny() const { return !replaced_.empty(); }
  // How many listed commits keep, as their committer, an identity that some row replaced as
  // an author.
  std::size_t StaleCommitters() const;

 private:
  struct Replacement {
    Identity to;
    std::uint32_t position;
  };

  // Each replaced identity: every new identity that rows give it, with the first such row.
  std::map<Identity, std::vector<Replacement>> replaced_;
  std::map<Identity, std::vector<std::uint32_t>> committed_;  // positions by committer
};

// The committer a recreated commit gets: its own, or the identity that replaces it in map.
Identity NewCommitter(const IdentityMap& map, const gitrepo::CommitInfo& info);

}  // namespace chronoset::apply
