/*
 * Helpers for talking to a running git process: handing it lines, reading back an object hash, and
 * turning its end into a status or error. Failures while reading go through streamFailure, which
 * finishes the process, so the caller cannot go on using it.
 */
#include "internal/gitrepo/stream.h"

#include "internal/gitrepo/object_format.h"
#include "internal/platform/format.h"
#include "internal/platform/unicode.h"

namespace chronoset::gitrepo::detail {

using platform::Errorf;
using platform::Fail;

std::string failureText(const platform::ProcessResult& result) {
  const std::string_view err = platform::TrimSpace(result.Stderr);
  return err.empty() ? result.Failure : std::string(err);
}

platform::Status finish(platform::CoProcess& git, std::string_view subcommand) {
  const platform::ProcessResult result = git.Finish();
  if (!result.Ok())
    return Fail(Errorf("git %s: %s", subcommand, failureText(result)));
  return {};
}

platform::Error streamFailure(platform::CoProcess& git, std::string_view subcommand,
                              std::string_view missing) {
  // Finishing first lets git's own error win; the missing text is used only when git exited well.
  if (platform::Status ended = finish(git, subcommand); !ended)
    return ended.error();
  return Errorf("git %s: %s", subcommand, missing);
}

platform::Result<std::string> readHash(platform::CoProcess& git, std::string_view subcommand,
                                       std::size_t hashSize) {
  std::string hash;
  TRY_ASSIGN(const bool answered, git.ReadUntil('\n', hash));
  if (!answered)
    return Fail(streamFailure(git, subcommand, "no hash for the object"));
  // The line arrives with its line feed, which must go before the hash is checked.
  hash.pop_back();
  if (!IsObjectHash(hash, hashSize))
    return Fail(Errorf("git %s: unexpected output %q", subcommand, hash));
  return hash;
}

platform::Status writeLines(platform::CoProcess& git, const std::vector<std::string>& items) {
  std::string chunk;
  for (const std::string& item : items) {
    chunk += item;
    chunk += '\n';
    // Batches small items into writes of at least 64 KiB. Items must not contain line feeds, or
    // git would see extra lines.
    if (chunk.size() >= 64 * 1024) {
      TRY(git.Write(chunk));
      chunk.clear();
    }
  }
  TRY(git.Write(chunk));
  git.CloseInput();
  return {};
}

}  // namespace chronoset::gitrepo::detail
