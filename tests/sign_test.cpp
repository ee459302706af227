// apply -sign with keys made here: an openpgp key in a throwaway GNUPGHOME and an ssh key with an
// allowed-signers file. Every recreated commit and rewritten tag must pass git's own verification,
// and without its signature be exactly the object apply writes without -sign.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "tests/harness.h"

namespace chronoset::e2e {
namespace {

using ::testing::HasSubstr;

// An object without its signature: a commit's gpgsig header (and its continuation lines), a
// tag's signature block at the end of its message.
std::string unsigned_(const std::string& object) {
  std::string out;
  std::stringstream in(object);
  bool header = true;
  bool inSignature = false;
  for (std::string line; std::getline(in, line);) {
    if (header && line.empty())
      header = false;
    if (header && (line.starts_with("gpgsig ") || (inSignature && line.starts_with(" ")))) {
      inSignature = true;
      continue;
    }
    inSignature = false;
    if (!header && (line.starts_with("-----BEGIN PGP SIGNATURE-----") ||
                    line.starts_with("-----BEGIN SSH SIGNATURE-----")))
      return out;
    out += line + "\n";
  }
  return out;
}

// root - x - y - t on main: x is edited (Alice becomes Alicia), so x, y and t are recreated and
// root is kept; y carries a signature. Tags: light on x, ann (signed) on y, outer a tag of ann.
class SignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gnupg_ = repo_.Tmp("gnupg");
    ASSERT_EQ(::mkdir(gnupg_.c_str(), 0700), 0);
    // The default key is the committer's identity; the second one is named by user.signingKey.
    for (const std::string ident :
         {"Test Committer <committer@example.com>", "Signer <signer@example.com>"}) {
      const RunResult r = RunProgram(
          "gpg",
          {"--batch", "--passphrase", "", "--quick-gen-key", ident, "ed25519", "sign", "never"},
          repo_.Dir(), envList());
      ASSERT_EQ(r.Status, 0) << r.Stderr;
    }
    sshKey_ = repo_.Tmp("ssh_key");
    RunResult r =
        RunProgram("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", sshKey_},
                   repo_.Dir(), envList());
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    WriteWholeFile(repo_.Tmp("allowed_signers"),
                   "committer@example.com " + ReadWholeFile(sshKey_ + ".pub"));
    repo_.Git({"config", "gpg.ssh.allowedSignersFile", repo_.Tmp("allowed_signers")});

    RawCommit c;
    const auto commit = [&](const std::string& author, const std::string& date,
                            std::vector<std::string> parents, const std::string& headers = "") {
      c.authorName = author;
      c.authorDate = c.committerDate = date;
      c.parents = std::move(parents);
      c.message = author + "\n";
      c.headers = headers;
      return MakeCommit(repo_, c);
    };
    root_ = commit("Rob", "2024-01-01T00:00:00Z", {});
    x_ = commit("Alice", "2024-01-02T00:00:00Z", {root_});
    y_ = commit("Yan", "2024-01-03T00:00:00Z", {x_}, SignatureHeader());
    t_ = commit("Tom", "2024-01-04T00:00:00Z", {y_});
    repo_.Git({"update-ref", "refs/heads/main", t_});
    const std::string ann =
        MakeTag(repo_, {.object = y_, .name = "ann", .message = "1\n", .signature = true});
    const std::string outer =
        MakeTag(repo_, {.object = ann, .type = "tag", .name = "outer", .message = "o\n"});
    repo_.Git({"update-ref", "refs/tags/ann", ann});
    repo_.Git({"update-ref", "refs/tags/outer", outer});
    repo_.Git({"update-ref", "refs/tags/light", x_});

    csv_ = repo_.Tmp("commits.csv");
    r = repo_.Chronoset({"export", "-o", csv_});
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    std::string text = ReadWholeFile(csv_);
    ASSERT_EQ(ReplaceAll(text, "\"Alice\",", "\"Alicia\","), 1u);
    WriteWholeFile(csv_, text);

    // A signer that fails at its FAIL_AT-th run, the way gpg fails, and otherwise is gpg.
    failing_ = repo_.Tmp("failing-gpg");
    WriteWholeFile(
        failing_,
        "#!/bin/sh\n"
        "n=$(($(cat \"$SIGN_COUNT\" 2>/dev/null || echo 0) + 1)); echo $n >\"$SIGN_COUNT\"\n"
        "if [ $n -ge \"$FAIL_AT\" ]; then\n"
        "  cat >/dev/null\n"
        "  printf '[GNUPG:] INV_SGNR 9 x\\ngpg: signing failed: No secret key\\n"
        "[GNUPG:] FAILURE sign 17\\n' >&2\n"
        "  exit 2\n"
        "fi\n"
        "exec gpg \"$@\"\n");
    ASSERT_EQ(::chmod(failing_.c_str(), 0755), 0);
  }

  void TearDown() override {
    RunProgram("gpgconf", {"--kill", "gpg-agent"}, repo_.Dir(), envList());
  }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    extra["GNUPGHOME"] = gnupg_;
    extra["SIGN_COUNT"] = repo_.Tmp("sign-count");
    return extra;
  }
  std::vector<std::string> envList() const { return repo_.Env(env()); }

  RunResult apply(std::vector<std::string> options,
                  const std::map<std::string, std::string>& extra = {}) const {
    options.insert(options.begin(), {"apply", "-file", csv_});
    return repo_.Chronoset(options, env(extra));
  }

  std::string git(const std::vector<std::string>& args) const { return repo_.Git(args, env()); }

  // The commits of main after root and the objects the tags name, as the repository holds them.
  struct Written {
    std::vector<std::string> commits;  // x, y, t
    std::string ann, outer;
  };
  Written written() const {
    Written w;
    for (const char* rev : {"main~2", "main~1", "main"})
      w.commits.push_back(git({"rev-parse", rev}));
    w.ann = git({"rev-parse", "refs/tags/ann"});
    w.outer = git({"rev-parse", "refs/tags/outer"});
    return w;
  }
  std::string object(const std::string& type, const std::string& hash) const {
    return git({"cat-file", type, hash}) + "\n";
  }

  GitRepo repo_;
  std::string gnupg_, sshKey_, failing_, csv_;
  std::string root_, x_, y_, t_;
};

TEST_F(SignTest, EveryWrittenObjectIsSignedAsGitSignsIt) {
  // What apply writes without -sign, to compare each signed object's unsigned form with.
  RunResult r = apply({"-tags"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(r.Stderr, HasSubstr(" commit_signatures_dropped=1 tags=3 signatures_dropped=1 repo=" +
                                  repo_.Dir() + "\n"));
  const Written plain = written();
  ASSERT_EQ(repo_.Chronoset({"undo"}).Status, 0);

  struct Case {
    std::string name;
    std::map<std::string, std::string> config;
    std::string signer;  // %G? and %GS as git log shows them
  };
  const Case cases[] = {
      {"openpgp, the committer's identity", {}, "G Test Committer <committer@example.com>"},
      {"openpgp, user.signingKey",
       {{"user.signingKey", "signer@example.com"}},
       "G Signer <signer@example.com>"},
      {"ssh", {{"gpg.format", "ssh"}, {"user.signingKey", sshKey_}}, "G committer@example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : c.config)
      git({"config", name, value});
    r = apply({"-sign", "-tags"});
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    const Written now = written();
    const std::string out = MaskLogTimes(r.Stderr);
    EXPECT_EQ(
        out.substr(0, out.find('\n')),
        "DATE TIME INFO rewrote commit history branch=main commits=4 changed=1 old_tip=" + t_ +
            " new_tip=" + now.commits[2] +
            " signed_commits=3 tags=3 signatures_dropped=0 signed_tags=2 repo=" + repo_.Dir());
    EXPECT_EQ(git({"rev-parse", "main~3"}), root_);  // kept, untouched
    EXPECT_EQ(git({"log", "--format=%G? %GS", "main~3..main"}),
              c.signer + "\n" + c.signer + "\n" + c.signer);
    for (const std::string& commit : now.commits) {
      const RunResult v = RunProgram("git", {"verify-commit", commit}, repo_.Dir(), envList());
      EXPECT_EQ(v.Status, 0) << v.Stderr;
    }
    for (const char* tag : {"ann", "outer"}) {
      const RunResult v = RunProgram("git", {"verify-tag", tag}, repo_.Dir(), envList());
      EXPECT_EQ(v.Status, 0) << tag << ": " << v.Stderr;
    }
    // Without its signature, each object is the one written without -sign, but for the names of
    // the signed objects it points at.
    const auto asPlain = [&](std::string text) {
      for (std::size_t i = 0; i < now.commits.size(); ++i)
        ReplaceAll(text, now.commits[i], plain.commits[i]);
      ReplaceAll(text, now.ann, plain.ann);
      return text;
    };
    for (std::size_t i = 0; i < now.commits.size(); ++i) {
      EXPECT_EQ(asPlain(unsigned_(object("commit", now.commits[i]))),
                object("commit", plain.commits[i]));
    }
    EXPECT_EQ(asPlain(unsigned_(object("tag", now.ann))), object("tag", plain.ann));
    EXPECT_EQ(asPlain(unsigned_(object("tag", now.outer))), object("tag", plain.outer));
    const RunResult fsck = RunProgram("git", {"fsck", "--strict"}, repo_.Dir(), envList());
    EXPECT_EQ(fsck.Status, 0) << fsck.Stdout << fsck.Stderr;

    ASSERT_EQ(repo_.Chronoset({"undo"}).Status, 0);
    for (const auto& [name, value] : c.config)
      git({"config", "--unset", name});
  }
}

// A tag whose message has no final line feed: the signature must start a line of its own, or
// git finds none. Signed as `git tag -s` writes a tag, its message then ends with a line feed.
TEST_F(SignTest, ATagMessageWithoutAFinalLineFeedStaysVerifiable) {
  repo_.Git({"update-ref", "refs/tags/nolf",
             MakeTag(repo_, {.object = x_, .name = "nolf", .message = "no final line feed"})});
  for (const std::map<std::string, std::string>& config :
       {std::map<std::string, std::string>{},
        std::map<std::string, std::string>{{"gpg.format", "ssh"}, {"user.signingKey", sshKey_}}}) {
    SCOPED_TRACE(config.empty() ? "openpgp" : "ssh");
    for (const auto& [name, value] : config)
      git({"config", name, value});
    const RunResult r = apply({"-sign", "-tags"});
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    const RunResult v = RunProgram("git", {"verify-tag", "nolf"}, repo_.Dir(), envList());
    EXPECT_EQ(v.Status, 0) << v.Stderr;
    const std::string tag =
        RunProgram("git", {"cat-file", "tag", "nolf"}, repo_.Dir(), envList()).Stdout;
    const std::string message = "\n\nno final line feed\n-----BEGIN ";
    EXPECT_NE(tag.find(message), std::string::npos) << tag;
    EXPECT_EQ(git({"tag", "-l", "--format=%(contents:subject)|%(contents:body)", "nolf"}),
              "no final line feed|");
    ASSERT_EQ(repo_.Chronoset({"undo"}).Status, 0);
    for (const auto& [name, value] : config)
      git({"config", "--unset", name});
  }
}

// The dry run names the signer and counts what it would sign, and runs no signer: this one
// would fail at once.
TEST_F(SignTest, DryRunSignsNothing) {
  git({"config", "gpg.program", failing_});
  const std::string state = RepoState(repo_);
  const std::string objects = git({"count-objects"});
  RunResult r = apply({"-dry-run", "-sign", "-tags"}, {{"FAIL_AT", "1"}});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(MaskLogTimes(r.Stderr),
            "DATE TIME INFO would change line=3 commit=" + x_ +
                " author_name.old=Alice author_name.new=Alicia\n"
                "DATE TIME INFO would move tag tag=ann old_target=" +
                y_ + "\nDATE TIME INFO would move tag tag=light old_target=" + x_ +
                "\nDATE TIME INFO would move tag tag=outer old_target=" + y_ +
                "\nDATE TIME INFO would sign commits=3 tags=2 format=openpgp "
                "key=\"Test Committer <committer@example.com>\"\n"
                "DATE TIME INFO dry run: nothing written commits=4 changed=1 kept=1 recreated=3 "
                "tags=3\n");
  EXPECT_FALSE(std::filesystem::exists(repo_.Tmp("sign-count")));
  EXPECT_EQ(RepoState(repo_), state);
  EXPECT_EQ(git({"count-objects"}), objects);

  // Without -sign, the commits that would lose a signature are counted.
  r = apply({"-dry-run"});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(MaskLogTimes(r.Stderr),
              HasSubstr("\nDATE TIME INFO dry run: nothing written commits=4 changed=1 kept=1 "
                        "recreated=3 commit_signatures_dropped=1\n"));

  git({"config", "gpg.format", "ssh"});
  git({"config", "user.signingKey", "~/keys/id_ed25519"});
  r = apply({"-dry-run", "-sign"});
  EXPECT_THAT(
      MaskLogTimes(r.Stderr),
      HasSubstr("\nDATE TIME INFO would sign commits=3 format=ssh key=~/keys/id_ed25519\n"));
}

// A signer that fails, at the first commit, midway or at a tag, or settings git would refuse:
// apply stops with the signer's own words and no ref moves.
TEST_F(SignTest, AFailingSignerMovesNothing) {
  const std::string failure = failing_ + ": gpg: signing failed: No secret key";
  struct Case {
    std::string name;
    std::map<std::string, std::string> config;
    std::string failAt;
    std::string error;
  };
  const Case cases[] = {
      {"first commit", {{"gpg.program", failing_}}, "1", "sign commit " + x_ + ": " + failure},
      {"second commit",
       {{"gpg.openpgp.program", failing_}},
       "2",
       "sign commit " + y_ + ": " + failure},
      {"first tag", {{"gpg.program", failing_}}, "4", "sign tag ann: " + failure},
      {"no such program",
       {{"gpg.program", repo_.Tmp("none")}},
       "1",
       "sign commit " + x_ + ": " + repo_.Tmp("none") + ": fork/exec " + repo_.Tmp("none") +
           ": no such file or directory"},
      {"ssh key missing",
       {{"gpg.format", "ssh"}, {"user.signingKey", repo_.Tmp("nokey")}},
       "1",
       "sign commit " + x_ + ": ssh-keygen: Couldn't load public key " + repo_.Tmp("nokey") +
           ": No such file or directory"},
      {"ssh without a key",
       {{"gpg.format", "ssh"}},
       "1",
       "user.signingKey needs to be set for ssh signing"},
  };
  const std::string state = RepoState(repo_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(repo_.Tmp("sign-count"));
    for (const auto& [name, value] : c.config)
      git({"config", name, value});
    const RunResult r = apply({"-sign", "-tags"}, {{"FAIL_AT", c.failAt}});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(MaskLogTimes(r.Stderr), "DATE TIME ERROR " + c.error + "\n");
    EXPECT_EQ(RepoState(repo_), state);
    for (const auto& [name, value] : c.config)
      git({"config", "--unset", name});
  }
}

}  // namespace
}  // namespace chronoset::e2e
