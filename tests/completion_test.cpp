// The bash script driven in a real bash through COMP_WORDS / COMP_CWORD, and the zsh script
// checked by zsh's parser.
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/api/commands.h"
#include "tests/harness.h"

namespace chronoset::e2e {
namespace {

// Sources the script, sets the words (the last one is under the cursor), calls the function
// and prints the candidates one per line, sorted.
constexpr const char* kDriver = R"(source "$1"; shift
COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 ))
_chronoset
status=$?
printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
echo "status=$status"
complete -p chronoset
)";

struct BashCase {
  std::vector<std::string> words;
  std::string candidates;  // sorted, one per line
};

TEST(BashCompletion, CompletesEachPosition) {
  TempDir dir;
  WriteWholeFile(dir / "script.bash", api::CompletionScript("bash").value());
  WriteWholeFile(dir / "commits.csv", "");
  WriteWholeFile(dir / "notes.txt", "");
  std::filesystem::create_directory(dir / "my repo");

  const BashCase cases[] = {
      {{"chronoset", ""}, "apply\ncompletion\nexport\nhelp\n"},
      {{"chronoset", "ex"}, "export\n"},
      {{"chronoset", "c"}, "completion\n"},
      {{"chronoset", "export", ""}, "-o\n-repo\n"},
      {{"chronoset", "export", "-r"}, "-repo\n"},
      {{"chronoset", "export", "-o", ""}, "commits.csv\nmy repo\nnotes.txt\nscript.bash\n"},
      {{"chronoset", "export", "-o", "c"}, "commits.csv\n"},
      {{"chronoset", "export", "-repo", "my"}, "my repo\n"},
      {{"chronoset", "export", "-o", "commits.csv", ""}, "-o\n-repo\n"},
      {{"chronoset", "apply", "-"}, "-allow-dirty\n-dry-run\n-file\n-repo\n"},
      {{"chronoset", "apply", "-d"}, "-dry-run\n"},
      {{"chronoset", "apply", "--d"}, "--dry-run\n"},
      {{"chronoset", "export", "--"}, "--o\n--repo\n"},
      {{"chronoset", "apply", "-file", "n"}, "notes.txt\n"},
      {{"chronoset", "apply", "--file", "n"}, "notes.txt\n"},
      {{"chronoset", "export", "--o", "c"}, "commits.csv\n"},
      // bash splits "-file=n" at "=", and leaves the cursor on "=" while nothing follows it.
      {{"chronoset", "apply", "-file", "="}, "commits.csv\nmy repo\nnotes.txt\nscript.bash\n"},
      {{"chronoset", "apply", "-file", "=", "n"}, "notes.txt\n"},
      {{"chronoset", "apply", "--file", "=", "n"}, "notes.txt\n"},
      {{"chronoset", "export", "-o", "=", "c"}, "commits.csv\n"},
      {{"chronoset", "export", "--repo", "=", "my"}, "my repo\n"},
      {{"chronoset", "apply", "-file", "=", "n", ""}, "-allow-dirty\n-dry-run\n-file\n-repo\n"},
      {{"chronoset", "apply", "-allow-dirty", "="}, "\n"},
      {{"chronoset", "apply", "-allow-dirty", "=", "-"}, "\n"},
      // Without "=" in COMP_WORDBREAKS the option stays on every candidate; a directory is
      // marked, since readline cannot see it behind the prefix.
      {{"chronoset", "apply", "-file=n"}, "-file=notes.txt\n"},
      {{"chronoset", "apply", "--repo=my"}, "--repo=my repo/\n"},
      {{"chronoset", "export", "-o="},
       "-o=commits.csv\n-o=my repo/\n-o=notes.txt\n-o=script.bash\n"},
      {{"chronoset", "apply", "-repo", "my"}, "my repo\n"},
      {{"chronoset", "apply", "-allow-dirty", "-f"}, "-file\n"},
      {{"chronoset", "completion", ""}, "bash\nzsh\n"},
      {{"chronoset", "completion", "z"}, "zsh\n"},
      {{"chronoset", "completion", "bash", ""}, "\n"},
      {{"chronoset", "help", ""}, "\n"},
      {{"chronoset", "unknown", ""}, "\n"},
  };
  for (const BashCase& c : cases) {
    std::vector<std::string> args{"-c", kDriver, "driver", dir / "script.bash"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const RunResult r = RunProgram("bash", args, dir.Path(), TestEnv(dir.Path()));
    std::string words;
    for (const std::string& w : c.words)
      words += "[" + w + "]";
    EXPECT_EQ(r.Status, 0) << words;
    EXPECT_EQ(r.Stderr, "") << words;
    EXPECT_EQ(r.Stdout, c.candidates + "status=0\ncomplete -F _chronoset chronoset\n") << words;
  }
}

TEST(ZshCompletion, ParsesAndRegisters) {
  TempDir dir;
  if (RunProgram("sh", {"-c", "command -v zsh"}, dir.Path(), TestEnv(dir.Path())).Status != 0) {
    GTEST_SKIP() << "zsh is not installed (scripts/install-deps installs it)";
  }
  WriteWholeFile(dir / "_chronoset", api::CompletionScript("zsh").value());
  const RunResult parsed =
      RunProgram("zsh", {"-n", dir / "_chronoset"}, dir.Path(), TestEnv(dir.Path()));
  EXPECT_EQ(parsed.Status, 0) << parsed.Stderr;
  EXPECT_EQ(parsed.Stderr, "");

  // Loaded through the completion system, the function is found by its #compdef line.
  const std::string load = "fpath=(" + dir.Path() +
                           " $fpath); autoload -Uz compinit; compinit -u -D; "
                           "print -r -- ${_comps[chronoset]}";
  const RunResult loaded = RunProgram("zsh", {"-f", "-c", load}, dir.Path(), TestEnv(dir.Path()));
  EXPECT_EQ(loaded.Status, 0) << loaded.Stderr;
  EXPECT_EQ(loaded.Stdout, "_chronoset\n");
}

}  // namespace
}  // namespace chronoset::e2e
