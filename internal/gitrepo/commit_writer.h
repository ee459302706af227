// Commit objects built and named in this process and stored by one `git index-pack` as a pack
// (or only named, for a dry run).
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

// Writes commit objects as one pack: each object is built here (CommitObject), signed here when
// there is a signer, named here as git names it, and deflated whole into a pack kept in an
// unlinked temporary file, so that the bytes git stores are exactly those named. At Close one
// `git index-pack --stdin` reads the finished pack and stores it; the checksum it answers and
// the names in the index it wrote are checked against those made here. git reads only the
// commits themselves, never a tree or a parent: a partial clone fetches nothing. No reference
// moves, and until Close nothing reaches the repository.
class CommitWriter {
 public:
  // label names each commit in errors. With write false the objects are only named, in this
  // process: nothing reaches the repository. With a signer, each object is signed as
  // `git commit-tree -S` signs it.
  static platform::Result<CommitWriter> Start(std::stop_token stop, const Repo& repo,
                                              CommitLabel label, bool write = true,
                                              const Signer* signer = nullptr);
  CommitWriter(CommitWriter&&) noexcept;
  ~CommitWriter();

  // The number of commits that will be written, and room for their names, made at once: grown
  // one commit at a time, a history's worth of them would take up to twice their size. The
  // pack's header holds the count; a run that writes another number costs one more read of the
  // pack at Close.
  void Reserve(std::size_t commits);

  // Returns the new commit's name. Errors name the commit they belong to by its label:
  // "rewrite commit LABEL: " and what git would refuse or the temporary file's failure;
  // "sign commit LABEL: " and the signer's own.
  platform::Result<std::string> Write(const std::string& tree,
                                      const std::vector<std::string>& parents,
                                      const CommitMeta& meta);
  // Hands the pack to git and checks what it stored: "store N new commits: git index-pack: ..."
  // when git fails, "rewrite commit LABEL: git index-pack: ..." when a name made here is not one
  // git gave.
  platform::Status Close();

 private:
  struct State;
  explicit CommitWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace chronoset::gitrepo
