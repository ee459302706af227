/*
 * Makes signatures by running the signer program git is configured for, and joins signatures to
 * commit and tag objects. Load reads the configuration, lets parseSignerSettings choose format,
 * program and key, and for ssh also prepares a temporary directory; Sign then runs the program
 * once per call. Formats other than ssh pass the payload and signature through pipes, while
 * ssh-keygen works on files in that directory. For tags, TagToSign has to come first, since the
 * signature must cover the same bytes SignedTag puts before it.
 */
#include "internal/gitrepo/sign.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "internal/platform/format.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/sys.h"
#include "internal/platform/unicode.h"

namespace chronoset::gitrepo {

using platform::Errorf;
using platform::Fail;
using platform::Result;

namespace {

// The signer's error output: gpg's status lines (it writes them to standard error for git and
// for us) are not part of it. Without any, the runner's own account of the failure.
std::string errorOutput(const platform::ProcessResult& result, std::string_view fallback) {
  std::string text;
  std::string_view rest = result.Stderr;
  while (!rest.empty()) {
    // Each piece keeps its line feed, so the remaining lines join up unchanged and the status
    // prefix is tested only at the start of a line.
    const std::size_t lf = rest.find('\n');
    const std::string_view line =
        rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
    rest.remove_prefix(line.size());
    if (!line.starts_with("[GNUPG:] "))
      text.append(line);
  }
  const std::string_view trimmed = platform::TrimSpace(text);
  if (!trimmed.empty())
    return std::string(trimmed);
  return result.Failure.empty() ? std::string(fallback) : result.Failure;
}

Result<std::string> readFile(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid())
    return Fail(platform::PathError("open", path, errno));
  std::string bytes;
  char buffer[4096];
  for (;;) {
    TRY_ASSIGN(const std::size_t n, platform::ReadSome(fd.Get(), buffer, sizeof buffer, path));
    if (n == 0)
      return bytes;
    bytes.append(buffer, n);
  }
}

// O_TRUNC lets every Sign call reuse one payload path without bytes of a longer, earlier payload
// remaining. The result of Close is returned too, so an error reported only on closing is not
// lost.
platform::Status writeFile(const std::string& path, std::string_view bytes) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.Valid())
    return Fail(platform::PathError("open", path, errno));
  TRY(platform::WriteAll(fd.Get(), bytes, path));
  return fd.Close(path);
}

}  // namespace

// Held by pointer, so moving a Signer hands over the directory without running this destructor. A
// moved-from Signer has no state, and its accessors and Sign must not be called.
struct Signer::State {
  std::stop_token stop;
  std::string dir;  // where the signer runs: the repository
  detail::SignerSettings settings;
  std::string keyFile;      // ssh: the key handed to ssh-keygen
  bool literalKey = false;  // ssh: the key file holds a public key, for the agent
  std::string tempDir;      // ssh: the payload and its signature; removed with the signer

  ~State() {
    // Empty for formats other than ssh, and when Load fails before the directory exists.
    if (tempDir.empty())
      return;
    // rmdir removes only an empty directory, so a new kind of temporary file has to be added to
    // this list. Names that were never created just make unlink fail, which is ignored.
    for (const char* name : {"/payload", "/payload.sig", "/key"})
      ::unlink((tempDir + name).c_str());
    ::rmdir(tempDir.c_str());
  }
};

Signer::Signer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Signer::Signer(Signer&&) noexcept = default;
Signer& Signer::operator=(Signer&&) noexcept = default;
Signer::~Signer() = default;

const std::string& Signer::Format() const {
  return state_->settings.Format;
}
const std::string& Signer::Program() const {
  return state_->settings.Program;
}
const std::string& Signer::Key() const {
  return state_->settings.Key;
}

Result<Signer> Signer::Load(std::stop_token stop, const Repo& repo) {
  // With -z a NUL ends each entry, so values holding line feeds stay whole.
  TRY_ASSIGN(const std::string config, repo.run(stop, {"config", "-z", "--list"}));
  auto state = std::make_unique<State>();
  state->stop = stop;
  state->dir = repo.Dir;
  TRY_ASSIGN(state->settings, detail::parseSignerSettings(config));
  detail::SignerSettings& settings = state->settings;
  if (settings.Format != "ssh") {
    if (!settings.HasKey) {
      // git's default: the committer identity without its date.
      TRY_ASSIGN(const std::string ident, repo.run(stop, {"var", "GIT_COMMITTER_IDENT"}));
      // Cuts the last two words: "Name <mail> 1700000000 +0100" loses the zone, then the time,
      // leaving "Name <mail>". With fewer than two spaces the key becomes empty.
      std::string_view line = platform::TrimSpace(ident);
      const std::size_t zone = line.rfind(' ');
      const std::size_t date = zone == std::string_view::npos ? 0 : line.rfind(' ', zone - 1);
      settings.Key = line.substr(0, date == std::string_view::npos ? 0 : date);
    }
    return Signer(std::move(state));
  }

  // Covers both a missing user.signingKey and one set to empty text; the other formats tell these
  // apart through HasKey.
  if (settings.Key.empty())
    return Fail(platform::Error("user.signingKey needs to be set for ssh signing"));
  std::string dir = "/tmp";
  if (const char* env = std::getenv("TMPDIR"); env != nullptr && *env != '\0')
    dir = env;
  // The signer runs in the repository while this process opens the same files from its own working
  // directory, so a relative TMPDIR would name two different places.
  TRY_ASSIGN(dir, platform::Abs(dir));
  std::string pattern = dir + "/chronoset-sign-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    return Fail(Errorf("create temp dir: %w", platform::PathError("mkdtemp", pattern, errno)));
  // mkdtemp has replaced the X's in place, so pattern is now the real name. Storing it before
  // anything else can fail lets ~State clean up on every later return.
  state->tempDir = pattern;
  // As git: "key::" and "ssh-" start a key itself, anything else names a file, ~/ the home's.
  std::string_view key = settings.Key;
  // Only the view is shortened: "key::ssh-ed25519 AAAA" is written to the file as "ssh-ed25519
  // AAAA", while Key() still returns the configured text.
  if (key.starts_with("key::") || key.starts_with("ssh-")) {
    if (key.starts_with("key::"))
      key.remove_prefix(5);
    state->keyFile = state->tempDir + "/key";
    state->literalKey = true;
    if (platform::Status written = writeFile(state->keyFile, key); !written)
      return Fail(Errorf("write signing key: %w", written.error()));
  } else if (const char* home = std::getenv("HOME"); key.starts_with("~/") && home != nullptr) {
    // Dropping just the tilde keeps the slash: "~/id" with HOME=/h gives "/h/id". Without HOME the
    // name is used as it stands.
    state->keyFile = std::string(home) + std::string(key.substr(1));
  } else {
    state->keyFile = key;
  }
  return Signer(std::move(state));
}

// Calls for ssh on one signer must not overlap, because they share the payload and signature
// paths.
Result<std::string> Signer::Sign(std::string_view payload) const {
  const State& s = *state_;
  const std::string& program = s.settings.Program;
  if (s.settings.Format != "ssh") {
    // git's own call: the payload on standard input, the signature on standard output, gpg's
    // status lines on standard error, where a signature made is announced.
    auto started = platform::CoProcess::Start(
        {program, {"--status-fd=2", "-bsau", s.settings.Key}, s.dir, std::nullopt}, s.stop);
    if (!started)
      return Fail(Errorf("%s: %w", program, started.error()));
    platform::CoProcess& gpg = *started;
    std::string signature;
    // A signer that stops reading has failed; Finish tells how.
    if (gpg.Write(payload)) {
      // The signer needs the end of its input to know the payload is complete; reading first would
      // leave both sides waiting.
      gpg.CloseInput();
      (void)gpg.ReadRest(signature);
    }
    const platform::ProcessResult result = gpg.Finish();
    // The status line counts only at the start of a line: at the very beginning of the output or
    // right after a line feed.
    const bool made = result.Stderr.starts_with("[GNUPG:] SIG_CREATED ") ||
                      result.Stderr.find("\n[GNUPG:] SIG_CREATED ") != std::string::npos;
    // A good exit alone is not enough: the announcement and some signature bytes are required as
    // well.
    if (!result.Ok() || !made || signature.empty())
      return Fail(Errorf("%s: %s", program, errorOutput(result, "no signature made")));
    return signature;
  }

  // ssh-keygen signs a file and writes the signature beside it.
  const std::string file = s.tempDir + "/payload";
  const std::string sigFile = file + ".sig";
  TRY(writeFile(file, payload));
  std::vector<std::string> args{"-Y", "sign", "-n", "git", "-f", s.keyFile};
  // The file then holds only the public half, and -U makes ssh-keygen look for the private key in
  // the agent.
  if (s.literalKey)
    args.emplace_back("-U");
  args.push_back(file);
  const platform::ProcessResult result =
      platform::RunCommand({program, args, s.dir, std::nullopt}, s.stop);
  // Read and removed before the outcome is judged, so no signature stays behind to be taken for
  // that of a later call.
  auto signature = readFile(sigFile);
  ::unlink(sigFile.c_str());
  // Checked before the file's own error, which would otherwise hide the program's explanation
  // behind a missing signature file.
  if (!result.Ok())
    return Fail(Errorf("%s: %s", program, errorOutput(result, "")));
  if (!signature)
    return Fail(Errorf("%s: read signature: %w", program, signature.error()));
  return signature;
}

std::string SignedCommit(std::string_view object, std::string_view signature,
                         std::size_t hashSize) {
  // The header goes in front of the blank line that ends the headers. For "tree T\n\nmsg" blank is
  // 6 and at is 7, so signature "A\nB\n" gives "tree T\ngpgsig A\n B\n\nmsg". The signature has to
  // end with a line feed, as that ends the new header. An object without a blank line gets the
  // header at its end.
  const std::size_t blank = object.find("\n\n");
  const std::size_t at = blank == std::string_view::npos ? object.size() : blank + 1;
  std::string header = hashSize == 64 ? "gpgsig-sha256" : "gpgsig";
  while (!signature.empty()) {
    const std::size_t lf = signature.find('\n');
    const std::size_t end = lf == std::string_view::npos ? signature.size() : lf + 1;
    header.append(" ").append(signature.substr(0, end));
    signature.remove_prefix(end);
  }
  std::string signed_(object.substr(0, at));
  signed_.append(header).append(object.substr(at));
  return signed_;
}

// Adds no separator, so object should be the text TagToSign returned.
std::string SignedTag(std::string_view object, std::string_view signature) {
  return std::string(object).append(signature);
}

std::string TagToSign(std::string_view object) {
  std::string payload(object);
  if (!payload.ends_with('\n'))
    payload += '\n';
  return payload;
}

namespace detail {

Result<SignerSettings> parseSignerSettings(std::string_view config) {
  SignerSettings settings;
  settings.Format = "openpgp";
  // All three programs are collected first, since gpg.format may come after the program entries;
  // the choice is made once the list is read.
  std::string openpgp = "gpg", x509 = "gpgsm", ssh = "ssh-keygen";
  // Each entry: the name, a line feed and the value, ended by a NUL; a name alone without one.
  while (!config.empty()) {
    const std::size_t nul = config.find('\0');
    const std::string_view entry = config.substr(0, nul);
    config.remove_prefix(nul == std::string_view::npos ? config.size() : nul + 1);
    // Only the first line feed separates, so a value may contain more of them. A name alone gets
    // an empty value, which for user.signingkey still sets HasKey.
    const std::size_t lf = entry.find('\n');
    const std::string_view name = entry.substr(0, lf);
    const std::string_view value =
        lf == std::string_view::npos ? std::string_view() : entry.substr(lf + 1);
    // git lists section and variable names in lower case, hence "signingkey".
    if (name == "gpg.format") {
      settings.Format = value;
    } else if (name == "gpg.program" || name == "gpg.openpgp.program") {
      openpgp = value;
    } else if (name == "gpg.x509.program") {
      x509 = value;
    } else if (name == "gpg.ssh.program") {
      ssh = value;
    } else if (name == "user.signingkey") {
      settings.Key = value;
      settings.HasKey = true;
    }
  }
  // The format must match exactly; an empty gpg.format is refused like an unknown one.
  if (settings.Format == "openpgp")
    settings.Program = openpgp;
  else if (settings.Format == "x509")
    settings.Program = x509;
  else if (settings.Format == "ssh")
    settings.Program = ssh;
  else
    return Fail(Errorf("invalid value for gpg.format: %q (openpgp, x509 or ssh)", settings.Format));
  return settings;
}

}  // namespace detail
}  // namespace chronoset::gitrepo
