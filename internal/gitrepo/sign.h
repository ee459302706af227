// Signing as git signs: the settings `git commit -S` and `git tag -s` read, the signer program
// they run, and where the signature goes in each kind of object.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/gitrepo/repo.h"
#include "internal/platform/error.h"

namespace chronoset::gitrepo {

// The signer this repository's git would run: gpg.format (openpgp, x509 or ssh), its program
// (gpg.program or gpg.openpgp.program, gpg.x509.program, gpg.ssh.program) and user.signingKey.
// Without user.signingKey, openpgp and x509 sign as the committer identity, as git does; ssh
// needs the key. A key file made for a literal ssh key ("key::..." or "ssh-...") and the payload
// files of ssh-keygen live in one private temporary directory, removed with the signer.
class Signer {
 public:
  // One `git config --list`, and `git var` for the committer identity when it is the key.
  static platform::Result<Signer> Load(std::stop_token stop, const Repo& repo);
  Signer(Signer&&) noexcept;
  Signer& operator=(Signer&&) noexcept;
  ~Signer();

  const std::string& Format() const;
  const std::string& Program() const;
  const std::string& Key() const;

  // The signature of payload as the program writes it, one signer process per call; no other
  // output of the program is used. The program keeps the terminal, so that it can ask for a
  // passphrase. Errors read "<program>: <its error output>".
  platform::Result<std::string> Sign(std::string_view payload) const;

 private:
  struct State;
  explicit Signer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The commit object with the signature inserted where git inserts it: a "gpgsig" header
// ("gpgsig-sha256" in a SHA-256 repository) after the last header line, every line of the
// signature led by a space.
std::string SignedCommit(std::string_view object, std::string_view signature,
                         std::size_t hashSize = 40);

// The tag object with the signature after its message, as `git tag -s` writes it.
std::string SignedTag(std::string_view object, std::string_view signature);
// The bytes to sign for a tag object: the object, its message ended with a line feed if it has
// none, as `git tag -s` ends every message. git finds a tag's signature only at the start of a
// line; glued to the message's last line it is no signature.
std::string TagToSign(std::string_view object);

namespace detail {
// The signer settings in the output of `git config -z --list`, as git reads them: the last
// value of each wins, gpg.program and gpg.openpgp.program being one setting.
struct SignerSettings {
  std::string Format;
  std::string Program;  // the format's own, or its default: gpg, gpgsm, ssh-keygen
  std::string Key;
  bool HasKey = false;  // user.signingKey is set, perhaps to empty text
};
platform::Result<SignerSettings> parseSignerSettings(std::string_view config);
}  // namespace detail

}  // namespace chronoset::gitrepo
