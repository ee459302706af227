// Commit objects written through one long-lived `git fast-import` (or only hashed, for a dry
// run), each built as `git commit-tree --no-gpg-sign` builds it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/gitrepo/object_format.h"
#include "internal/gitrepo/repo.h"
#include "internal/platform/error.h"

namespace chronoset::gitrepo {

class Signer;

// The name that errors give the commit-th commit handed to a writer, counted from 0.
using CommitLabel = std::function<std::string(std::size_t commit)>;

// Writes commit objects through one long-lived `git fast-import`: each object is built here
// exactly as `git commit-tree --no-gpg-sign` would build it from the same inputs, named here as
// git names it, and handed over as fast-import's commands for it, which write those bytes. No
// answer is awaited per commit: once per run, at Close, the names fast-import gave are checked
// against those made here. No reference moves.
class CommitWriter {
 public:
  // label names each commit in errors. With write false the objects are only named, in this
  // process: nothing reaches the repository. With a signer, each object is signed as
  // `git commit-tree -S` signs it and written by `git hash-object` (fast-import cannot write a
  // signature).
  static platform::Result<CommitWriter> Start(std::stop_token stop, const Repo& repo,
                                              CommitLabel label, bool write = true,
                                              const Signer* signer = nullptr);
  CommitWriter(CommitWriter&&) noexcept;
  ~CommitWriter();

  // Room for the names of that many commits, kept until Close, made at once: grown one commit at
  // a time, a history's worth of them would take up to twice their size.
  void Reserve(std::size_t commits);

  // Returns the new commit's name. Errors name the commit they belong to by its label:
  // "rewrite commit LABEL: " and git's words ("git fast-import: ...", "git hash-object: ...") or
  // what git would refuse; "sign commit LABEL: " and the signer's own. A failure of git may show
  // at a later Write or at Close, and still names the commit git stopped at.
  platform::Result<std::string> Write(const std::string& tree,
                                      const std::vector<std::string>& parents,
                                      const CommitMeta& meta);
  // Checks the names, ends git's input and waits for it.
  platform::Status Close();

 private:
  struct State;
  explicit CommitWriter(std::unique_ptr<State> state);
  platform::Status handOver();
  platform::Error gitFailed(const platform::Error& err);
  platform::Status end(bool verify);
  std::unique_ptr<State> state_;
};

}  // namespace chronoset::gitrepo
