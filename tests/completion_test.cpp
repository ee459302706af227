// The bash script driven in a real bash through COMP_WORDS / COMP_CWORD, the zsh script checked
// by zsh's parser, and both typed into real interactive shells in tmux, with a TAB.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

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

// words starts with the program's name. A candidates value of "\n" means none: printf with an
// empty COMPREPLY still prints its format once, as a blank line.
struct BashCase {
  std::vector<std::string> words;
  std::string candidates;  // sorted, one per line
};

// Calls the completion function directly, without readline. It sees exactly the words given, so
// the different ways bash splits "-file=n" can be tested one by one.
TEST(BashCompletion, CompletesEachPosition) {
  TempDir dir;
  // The script lies in the directory being completed, so script.bash shows up among the expected
  // file names.
  WriteWholeFile(dir / "script.bash", api::CompletionScript("bash").value());
  WriteWholeFile(dir / "commits.csv", "");
  WriteWholeFile(dir / "notes.txt", "");
  // The space in the name shows that a candidate is kept whole and not split into "my" and "repo".
  std::filesystem::create_directory(dir / "my repo");

  // Options are offered again after they were used, and with two dashes once "--" is typed: "--t"
  // gives "--tags". After an option that takes a path, names from the directory are offered, with
  // the "=" skipped if it is a word of its own. After "-allow-dirty =" there is nothing to offer,
  // as that option takes no path, and likewise after a complete "completion bash", after help and
  // after an unknown command.
  const BashCase cases[] = {
      {{"chronoset", ""}, "apply\ncompletion\nexport\nhelp\nundo\n"},
      {{"chronoset", "u"}, "undo\n"},
      {{"chronoset", "undo", ""}, "-dry-run\n-repo\n"},
      {{"chronoset", "undo", "-repo", "my"}, "my repo\n"},
      {{"chronoset", "ex"}, "export\n"},
      {{"chronoset", "c"}, "completion\n"},
      {{"chronoset", "export", ""}, "-all\n-branches\n-identities\n-o\n-repo\n-subject\n"},
      {{"chronoset", "export", "-r"}, "-repo\n"},
      {{"chronoset", "export", "-o", ""}, "commits.csv\nmy repo\nnotes.txt\nscript.bash\n"},
      {{"chronoset", "export", "-o", "c"}, "commits.csv\n"},
      {{"chronoset", "export", "-repo", "my"}, "my repo\n"},
      {{"chronoset", "export", "-o", "commits.csv", ""},
       "-all\n-branches\n-identities\n-o\n-repo\n-subject\n"},
      {{"chronoset", "export", "-s"}, "-subject\n"},
      {{"chronoset", "apply", "-"},
       "-all\n-allow-dirty\n-allow-spreadsheet-changes\n-branches\n-committer\n-dry-run\n-file\n"
       "-identities\n-keep-messages\n-mailmap\n-map\n-repo\n-sign\n-tags\n"},
      {{"chronoset", "apply", "-d"}, "-dry-run\n"},
      {{"chronoset", "apply", "-c"}, "-committer\n"},
      {{"chronoset", "apply", "--t"}, "--tags\n"},
      {{"chronoset", "apply", "--d"}, "--dry-run\n"},
      {{"chronoset", "export", "--"}, "--all\n--branches\n--identities\n--o\n--repo\n--subject\n"},
      {{"chronoset", "apply", "-file", "n"}, "notes.txt\n"},
      {{"chronoset", "apply", "--file", "n"}, "notes.txt\n"},
      {{"chronoset", "export", "--o", "c"}, "commits.csv\n"},
      // bash splits "-file=n" at "=", and leaves the cursor on "=" while nothing follows it.
      {{"chronoset", "apply", "-file", "="}, "commits.csv\nmy repo\nnotes.txt\nscript.bash\n"},
      {{"chronoset", "apply", "-file", "=", "n"}, "notes.txt\n"},
      {{"chronoset", "apply", "--file", "=", "n"}, "notes.txt\n"},
      {{"chronoset", "export", "-o", "=", "c"}, "commits.csv\n"},
      {{"chronoset", "export", "--repo", "=", "my"}, "my repo\n"},
      {{"chronoset", "apply", "-file", "=", "n", ""},
       "-all\n-allow-dirty\n-allow-spreadsheet-changes\n-branches\n-committer\n-dry-run\n-file\n"
       "-identities\n-keep-messages\n-mailmap\n-map\n-repo\n-sign\n-tags\n"},
      {{"chronoset", "apply", "-allow-dirty", "="}, "\n"},
      {{"chronoset", "export", "-subject", ""},
       "-all\n-branches\n-identities\n-o\n-repo\n-subject\n"},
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
    // With bash -c the first word after the script text becomes $0, so "driver" only fills that
    // place. $1 is the file to source, and what is left after the shift is COMP_WORDS. For
    // {"chronoset", "u"} COMP_CWORD is 1, the word "u".
    std::vector<std::string> args{"-c", kDriver, "driver", dir / "script.bash"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const RunResult r = RunProgram("bash", args, dir.Path(), TestEnv(dir.Path()));
    // Brackets make an empty last word visible in a failure message: [chronoset][undo][].
    std::string words;
    for (const std::string& w : c.words)
      words += "[" + w + "]";
    EXPECT_EQ(r.Status, 0) << words;
    // Anything the function wrote to stderr would land in the middle of the user's command line.
    EXPECT_EQ(r.Stderr, "") << words;
    // The fixed tail shows that the function returns 0 even when it has no candidates, and that
    // sourcing the file registered it for chronoset.
    EXPECT_EQ(r.Stdout, c.candidates + "status=0\ncomplete -F _chronoset chronoset\n") << words;
  }
}

// Looks the program up in the environment that the tests run with. The name is pasted into shell
// text, so it has to be a plain command name.
bool installed(const std::string& program, const TempDir& dir) {
  return RunProgram("sh", {"-c", "command -v " + program}, dir.Path(), TestEnv(dir.Path()))
             .Status == 0;
}

// Checks the syntax first and then registration; no completion is performed here.
TEST(ZshCompletion, ParsesAndRegisters) {
  TempDir dir;
  if (!installed("zsh", dir))
    GTEST_SKIP() << "zsh is not installed (scripts/install-deps installs it)";
  // compinit collects files whose names begin with an underscore, and the file's name becomes the
  // function's name, so it must be exactly this.
  WriteWholeFile(dir / "_chronoset", api::CompletionScript("zsh").value());
  // -n makes zsh read the script without running any of it.
  const RunResult parsed =
      RunProgram("zsh", {"-n", dir / "_chronoset"}, dir.Path(), TestEnv(dir.Path()));
  EXPECT_EQ(parsed.Status, 0) << parsed.Stderr;
  EXPECT_EQ(parsed.Stderr, "");

  // Loaded through the completion system, the function is found by its #compdef line.
  const std::string load = "fpath=(" + dir.Path() +
                           " $fpath); autoload -Uz compinit; compinit -u -D; "
                           "print -r -- ${_comps[chronoset]}";
  // -f leaves out the user's startup files. Within the command, compinit -u uses the directory
  // without asking, and -D writes no dump file. _comps maps each command to its completion
  // function, so the expected output is that name.
  const RunResult loaded = RunProgram("zsh", {"-f", "-c", load}, dir.Path(), TestEnv(dir.Path()));
  EXPECT_EQ(loaded.Status, 0) << loaded.Stderr;
  EXPECT_EQ(loaded.Stdout, "_chronoset\n");
}

// An interactive shell in a detached tmux session on a socket of its own, driven by keys and
// read back from its screen. Every wait polls the screen, so a fast machine does not wait.
class TmuxShell {
 public:
  // The shell's words become the command of the new session. 200 columns leave room for the typed
  // lines and the listings, since a wrapped line would not match as one line of the screen.
  TmuxShell(const TempDir& dir, const std::vector<std::string>& shell)
      : dir_(dir), env_(TestEnv(dir.Path(), {{"TERM", "xterm"}})) {
    std::vector<std::string> args{"new-session", "-d", "-x", "200", "-y", "50"};
    args.insert(args.end(), shell.begin(), shell.end());
    tmux(args);
  }
  // Stops only the server on this object's socket, and the shell with it. The tests declare the
  // TempDir first, so the directory still exists at this point.
  ~TmuxShell() { tmux({"kill-server"}); }
  // Not copyable, because the destructor of a copy would end the session that the other object
  // still uses.
  TmuxShell(const TmuxShell&) = delete;
  TmuxShell& operator=(const TmuxShell&) = delete;

  // -l sends the text as it stands; without it tmux would take a word such as "Tab" for the key.
  void Type(const std::string& text) { tmux({"send-keys", "-t", "0", "-l", text}); }
  // Without -l, names such as Enter, Tab and C-u are sent as keys.
  void Key(const std::string& key) { tmux({"send-keys", "-t", "0", key}); }

  // The screen's lines with trailing blanks and trailing empty lines dropped.
  std::vector<std::string> Screen() {
    std::vector<std::string> lines;
    std::stringstream text(tmux({"capture-pane", "-p", "-t", "0"}));
    for (std::string line; std::getline(text, line);) {
      // On a line of blanks find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole
      // line is erased.
      line.erase(line.find_last_not_of(' ') + 1);
      lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty())
      lines.pop_back();
    return lines;
  }

  // Waits up to five seconds for the last line of the screen to read line; on a timeout the
  // current test fails with the screen.
  bool WaitForLastLine(const std::string& line) {
    // The comparison is with the trimmed line, so an empty prompt "$ " has to be awaited as "$".
    return waitFor([&](const std::vector<std::string>& screen) {
      return !screen.empty() && screen.back() == line;
    });
  }

  // Likewise for a line anywhere on the screen, with runs of spaces read as one space.
  bool WaitForLine(const std::string& line) {
    // The whole line must match after squeezing, not just a part of it. This makes the expected
    // text independent of how wide zsh pads its columns.
    return waitFor([&](const std::vector<std::string>& screen) {
      for (std::string shown : screen) {
        std::string squeezed;
        for (const char c : shown) {
          // Drops a space only if the last kept character is a space: "apply       -- x" becomes
          // "apply -- x".
          if (c != ' ' || squeezed.empty() || squeezed.back() != ' ')
            squeezed += c;
        }
        if (squeezed == line)
          return true;
      }
      return false;
    });
  }

 private:
  std::string tmux(std::vector<std::string> args) {
    // These are options of tmux itself and must come before the command, hence the insertion at
    // the front. The socket keeps the session apart from the user's own server, and /dev/null
    // replaces the user's configuration.
    args.insert(args.begin(), {"-S", dir_ / "tmux.sock", "-f", "/dev/null"});
    return RunProgram("tmux", args, dir_.Path(), env_).Stdout;
  }

  template <class Predicate>
  bool waitFor(Predicate done) {
    // The steady clock is used so that a change of the system time cannot shorten or lengthen the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::string> screen = Screen();
    // The screen is tested before the deadline, so a match in the last reading still counts even
    // if the time has just run out.
    while (!done(screen)) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::string text;
        for (const std::string& line : screen)
          text += line + "\n";
        // Records a failure without leaving the test; the caller's EXPECT or ASSERT on the
        // returned false decides whether to go on.
        ADD_FAILURE() << "screen:\n" << text;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      screen = Screen();
    }
    return true;
  }

  // Only a reference, so the TempDir must outlive the shell.
  const TempDir& dir_;
  std::vector<std::string> env_;
};

// shown includes the "@" but not the prompt, which typeEachCase puts in front.
struct TypedCase {
  std::string typed;  // then TAB
  std::string shown;  // the command line after it
};

// A line typed up to the TAB, and what it reads after it; "@" typed after the TAB shows whether
// a space was inserted.
const TypedCase kTypedCases[] = {
    {"chronoset ex", "chronoset export @"},
    {"chronoset apply -dry-", "chronoset apply -dry-run @"},
    {"chronoset apply -comm", "chronoset apply -committer @"},
    {"chronoset apply -file my", "chronoset apply -file my\\ file.csv @"},
    {"chronoset apply --file my", "chronoset apply --file my\\ file.csv @"},
    {"chronoset apply -file=my", "chronoset apply -file=my\\ file.csv @"},
    {"chronoset apply --file=my", "chronoset apply --file=my\\ file.csv @"},
    {"chronoset apply -file a", "chronoset apply -file a\\&b.csv @"},
    {"chronoset apply -file su", "chronoset apply -file sub\\ dir/@"},
    {"chronoset apply -file=sub\\ dir/", "chronoset apply -file=sub\\ dir/inner.csv @"},
    {"chronoset export -o=su", "chronoset export -o=sub\\ dir/@"},
    {"chronoset export -sub", "chronoset export -subject @"},
    {"chronoset export --repo=su", "chronoset export --repo=sub\\ dir/@"},
};

// The files the cases complete, in dir/work.
std::string makeWorkTree(const TempDir& dir) {
  // A directory of its own keeps the script and the tmux socket out of the candidates.
  const std::string work = dir / "work";
  std::filesystem::create_directories(work + "/sub dir");
  // "my", "a" and "su" each match a single entry, so one TAB completes the name in full. The space
  // and the "&" have to come out escaped.
  for (const char* name : {"my file.csv", "a&b.csv", "notes.txt", "sub dir/inner.csv"})
    WriteWholeFile(work + "/" + name, "");
  return work;
}

// Expects an empty "$" prompt and leaves one behind, so that the caller can go on typing.
void typeEachCase(TmuxShell& shell) {
  for (const TypedCase& c : kTypedCases) {
    shell.Type(c.typed);
    shell.Key("Tab");
    shell.Type("@");
    EXPECT_TRUE(shell.WaitForLastLine("$ " + c.shown)) << c.typed;
    shell.Key("C-u");
    // The next case may start only once the line is cleared, or its text would join the old one. A
    // failure here leaves the function, as the remaining cases would all be typed into an unknown
    // state.
    ASSERT_TRUE(shell.WaitForLastLine("$"));
  }
}

TEST(BashCompletion, CompletesInAnInteractiveShell) {
  TempDir dir;
  if (!installed("tmux", dir))
    GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
  // Takes the script from the program itself, as a user would, and not from the linked function.
  const RunResult script = Chronoset({"completion", "bash"}, dir.Path(), TestEnv(dir.Path()));
  ASSERT_EQ(script.Status, 0);
  WriteWholeFile(dir / "chronoset.bash", script.Stdout);
  const std::string work = makeWorkTree(dir);

  // Without startup files neither the prompt nor the key bindings depend on the machine.
  TmuxShell shell(dir, {"bash", "--norc", "--noprofile", "-i"});
  // "/" binds tighter than "+", so the path is built before the text is joined. The prompt is set
  // and the screen cleared last: a lone "$" then shows that sourcing and cd are done.
  shell.Type("source " + dir / "chronoset.bash" + "; cd " + work + "; PS1='$ '; clear");
  shell.Key("Enter");
  ASSERT_TRUE(shell.WaitForLastLine("$"));
  typeEachCase(shell);
}

TEST(ZshCompletion, CompletesInAnInteractiveShell) {
  TempDir dir;
  if (!installed("tmux", dir) || !installed("zsh", dir))
    GTEST_SKIP() << "tmux or zsh is not installed (scripts/install-deps installs both)";
  const RunResult script = Chronoset({"completion", "zsh"}, dir.Path(), TestEnv(dir.Path()));
  ASSERT_EQ(script.Status, 0);
  // The function gets a directory of its own, and only that one is added to fpath.
  std::filesystem::create_directory(dir / "functions");
  WriteWholeFile(dir / "functions/_chronoset", script.Stdout);
  const std::string work = makeWorkTree(dir);

  TmuxShell shell(dir, {"zsh", "-f"});
  // compinit must run after fpath is extended, or it would not find the file. As in the bash test,
  // a bare "$" marks the end of the setup.
  shell.Type("fpath=(" + dir / "functions" +
             " $fpath); autoload -Uz compinit; compinit -u -D; cd " + work + "; PS1='$ '; clear");
  shell.Key("Enter");
  ASSERT_TRUE(shell.WaitForLastLine("$"));
  typeEachCase(shell);

  // The listings show the descriptions, options in both dash forms.
  shell.Type("chronoset ");
  // Several commands fit, so TAB prints a listing instead of completing. It appears below the
  // command line, hence the search over the whole screen.
  shell.Key("Tab");
  // These descriptions belong to the completion script and are worded differently from the usage
  // text, so a change to one does not carry over to the other.
  EXPECT_TRUE(shell.WaitForLine("apply -- Rewrite commit metadata from an edited file"));
  EXPECT_TRUE(shell.WaitForLine("completion -- Generate shell completion script"));
  EXPECT_TRUE(shell.WaitForLine("export -- Export HEAD commit history to CSV or .xlsx"));
  EXPECT_TRUE(shell.WaitForLine("help -- Show help"));
  EXPECT_TRUE(shell.WaitForLine("undo -- Undo the last apply"));
  // Clears the typed command, so that the next one begins on an empty line.
  shell.Key("C-u");
  shell.Type("chronoset apply -");
  shell.Key("Tab");
  // Both dash forms share one description and so one line, the double dash first.
  EXPECT_TRUE(shell.WaitForLine("--allow-dirty -allow-dirty -- Allow dirty working tree"));
  EXPECT_TRUE(shell.WaitForLine("--branches -branches -- Apply to every local branch"));
  EXPECT_TRUE(
      shell.WaitForLine("--committer -committer -- Replace edited identities as committer too"));
  EXPECT_TRUE(shell.WaitForLine("--dry-run -dry-run -- Show what would change, write nothing"));
  EXPECT_TRUE(shell.WaitForLine("--file -file -- Path to the edited CSV or .xlsx file"));
  EXPECT_TRUE(shell.WaitForLine("--repo -repo -- Path to git repository"));
  EXPECT_TRUE(shell.WaitForLine("--sign -sign -- Sign the commits and tags written"));
  EXPECT_TRUE(shell.WaitForLine("--tags -tags -- Move tags of recreated commits"));
  shell.Key("C-u");
  shell.Type("chronoset export -");
  shell.Key("Tab");
  // One-letter options are offered with two dashes as well.
  EXPECT_TRUE(shell.WaitForLine("--o -o -- Output file (.xlsx: a workbook; else CSV)"));
  EXPECT_TRUE(shell.WaitForLine("--subject -subject -- Write only the first line of each message"));
}

}  // namespace
}  // namespace chronoset::e2e
