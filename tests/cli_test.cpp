// The dispatcher's every way out, byte for byte: usage, help, unknown commands, option faults,
// completion arguments and the first repository check.
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/api/commands.h"
#include "tests/harness.h"

namespace chronoset::e2e {
namespace {

// Expected on stderr after a run without arguments (status 1), after help (status 0), and after
// the line and blank line that name an unknown command (status 1). The comparison is exact to the
// byte, so any new option, command or space in the program's text has to be repeated here. The
// adjacent literals join with nothing between them, so a piece that breaks inside a line must
// carry its own trailing space.
const std::string kUsage =
    "Usage:\n"
    "  chronoset export [-o commits.csv] [-repo path] [-branches] [-all] [-subject] "
    "[-identities]\n"
    "  chronoset apply [-file commits.csv] [-repo path] [-allow-dirty] [-dry-run] [-committer] "
    "[-tags] [-branches] [-all] [-sign] [-allow-spreadsheet-changes] [-keep-messages] "
    "[-map commit-map] [-identities identities.csv] [-mailmap .mailmap]\n"
    "  chronoset undo [-repo path] [-dry-run]\n"
    "  chronoset completion bash|zsh\n"
    "\n"
    "Commands:\n"
    "  export      Export HEAD commit history to CSV or an .xlsx workbook\n"
    "  apply       Rewrite commit metadata from an edited CSV or .xlsx file\n"
    "  undo        Move every ref the last apply moved back\n"
    "  completion  Print shell completion script\n";

// Printed alone for a help request and after the fault line for a parse error. Options stand in
// alphabetical order, a value-taking one with "string" after its name, and each description sits
// on its own line behind four spaces and a tab.
const std::string kExportUsage =
    "Usage of export:\n"
    "  -all\n"
    "    \tExport the commits of every local branch and every tag\n"
    "  -branches\n"
    "    \tExport the commits of every local branch, not only HEAD\n"
    "  -identities\n"
    "    \tWrite one row per identity (name and email) instead of one per commit\n"
    "  -o string\n"
    "    \tOutput file: an .xlsx name writes a workbook, any other CSV (default: CSV to stdout)\n"
    "  -repo string\n"
    "    \tPath to git repository (default \".\")\n"
    "  -subject\n"
    "    \tWrite only the first line of each message\n";

// Follows the fault line when apply's options do not parse or a stray word is left over. It does
// not follow kRequiresFile: there the options were read correctly and only the input is missing,
// so the log line stands alone.
const std::string kApplyUsage =
    "Usage of apply:\n"
    "  -all\n"
    "    \tApply a file of every local branch and tag, moving branches and tags (-branches -tags)\n"
    "  -allow-dirty\n"
    "    \tAllow apply with uncommitted changes to tracked files\n"
    "  -allow-spreadsheet-changes\n"
    "    \tWrite edited names and emails that look like a spreadsheet's damage to the old ones\n"
    "  -branches\n"
    "    \tApply a file of every local branch and move each branch that changes\n"
    "  -committer\n"
    "    \tReplace an edited author identity in the committer lines too\n"
    "  -dry-run\n"
    "    \tReport what would change without writing anything\n"
    "  -file string\n"
    "    \tPath to the edited file (CSV or .xlsx workbook); or give -identities or -mailmap\n"
    "  -identities string\n"
    "    \tReplace each identity this file (export -identities) replaces, wherever it appears\n"
    "  -keep-messages\n"
    "    \tKeep every message as it is, names of replaced commits in it included\n"
    "  -mailmap string\n"
    "    \tReplace each identity this mailmap (gitmailmap(5)) maps, wherever it appears\n"
    "  -map string\n"
    "    \tWrite the old and new name of every listed commit to this file (a forge's commit-map)\n"
    "  -repo string\n"
    "    \tPath to git repository (default \".\")\n"
    "  -sign\n"
    "    \tSign the commits and tags written, as git commit -S and git tag -s would\n"
    "  -tags\n"
    "    \tMove tags that point at recreated commits to their replacements\n";

// Ends the expected text of the undo faults below, which exit with status 2.
const std::string kUndoUsage =
    "Usage of undo:\n"
    "  -dry-run\n"
    "    \tReport what would move back without moving anything\n"
    "  -repo string\n"
    "    \tPath to git repository (default \".\")\n";

// One run and its expected end. There is no field for stdout, because the test expects it empty in
// every case. The cases fill the fields by position, so their order here matters.
struct CliCase {
  std::vector<std::string> args;
  // 0 for requested help, 2 for an option that does not parse or a stray word after export, apply
  // or undo, 1 for the other errors, a wrong completion argument among them.
  int status;
  std::string stderrText;  // log times masked
};

// Without it gtest prints the case's raw bytes, unused string buffer space included, which
// valgrind reports as a read of uninitialised memory.
void PrintTo(const CliCase& c, std::ostream* os) {
  // gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of
  // CliCase. {"apply", "-h"} prints as "apply -h " and the run without arguments as nothing.
  for (const std::string& arg : c.args)
    *os << arg << " ";
}

// The fixture holds no state. Each case makes its own temporary directory in the test body, so no
// case sees files of another.
class CliTest : public ::testing::TestWithParam<CliCase> {};

// The directory holds no repository and no x.csv, so each expected text must come from a check
// made before either is opened. A case that got further would report a repository error instead.
TEST_P(CliTest, WritesExactlyThisAndExits) {
  const CliCase& c = GetParam();
  TempDir dir;
  const RunResult r = Chronoset(c.args, dir.Path(), TestEnv(dir.Path()));
  EXPECT_EQ(r.Status, c.status);
  // Even requested help goes to stderr. Since export writes its CSV to stdout by default, this
  // keeps usage text out of a pipe that expects rows.
  EXPECT_EQ(r.Stdout, "");
  // Log lines start with the current time, which masking turns into DATE TIME; without that no
  // fixed text could match them.
  EXPECT_EQ(MaskLogTimes(r.Stderr), c.stderrText);
}

// The answer when apply's options parse but none names an input. An empty value (-file=) and one
// of blanks only (" \t ") count as not given.
const std::string kRequiresFile = "DATE TIME ERROR apply requires -file, -identities or -mailmap\n";

// Command names are case-sensitive, and an option before the command is taken for the command: "-o
// x.csv export" fails on "-o". "-help" is unknown in first place but works after export. Booleans
// take a value only behind "=", so "-allow-dirty false" leaves "false" as a stray word. The hint
// compares the part before "=" with the option names: "file=x.csv" suggests -file, "x.csv"
// nothing. After "--" even "-o" is a plain word. Unsupported shell names are shown untrimmed, with
// the newline escaped.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, CliTest,
    ::testing::Values(
        CliCase{{}, 1, kUsage}, CliCase{{"help"}, 0, kUsage}, CliCase{{"-h"}, 0, kUsage},
        CliCase{{"--help"}, 0, kUsage}, CliCase{{"help", "export", "--bogus"}, 0, kUsage},
        CliCase{{"Export"}, 1, "chronoset: unknown command \"Export\"\n\n" + kUsage},
        CliCase{{"-help"}, 1, "chronoset: unknown command \"-help\"\n\n" + kUsage},
        CliCase{{"-o", "x.csv", "export"}, 1, "chronoset: unknown command \"-o\"\n\n" + kUsage},
        CliCase{{""}, 1, "chronoset: unknown command \"\"\n\n" + kUsage},
        CliCase{{"export", "-h"}, 0, kExportUsage}, CliCase{{"export", "--help"}, 0, kExportUsage},
        CliCase{{"export", "-help=yes"}, 0, kExportUsage}, CliCase{{"apply", "-h"}, 0, kApplyUsage},
        CliCase{{"export", "-o"}, 2, "flag needs an argument: -o\n" + kExportUsage},
        CliCase{{"export", "-x"}, 2, "flag provided but not defined: -x\n" + kExportUsage},
        CliCase{{"export", "--out=a"}, 2, "flag provided but not defined: -out\n" + kExportUsage},
        CliCase{{"export", "---o"}, 2, "bad flag syntax: ---o\n" + kExportUsage},
        CliCase{{"export", "-=o"}, 2, "bad flag syntax: -=o\n" + kExportUsage},
        CliCase{{"export", "-subject=first"},
                2,
                "invalid boolean value \"first\" for -subject: parse error\n" + kExportUsage},
        CliCase{{"apply", "-allow-dirty=yes"},
                2,
                "invalid boolean value \"yes\" for -allow-dirty: parse error\n" + kApplyUsage},
        CliCase{{"apply", "--dry-run=maybe", "-file", "x.csv"},
                2,
                "invalid boolean value \"maybe\" for -dry-run: parse error\n" + kApplyUsage},
        CliCase{{"apply", "-tags=all", "-file", "x.csv"},
                2,
                "invalid boolean value \"all\" for -tags: parse error\n" + kApplyUsage},
        CliCase{{"apply", "-allow-spreadsheet-changes=often", "-file", "x.csv"},
                2,
                "invalid boolean value \"often\" for -allow-spreadsheet-changes: parse error\n" +
                    kApplyUsage},
        CliCase{{"apply", "-allow-spreadsheet-changes"}, 1, kRequiresFile},
        CliCase{{"apply", "-committer", "-tags"}, 1, kRequiresFile},
        CliCase{{"apply"}, 1, kRequiresFile}, CliCase{{"apply", "-file", " \t "}, 1, kRequiresFile},
        CliCase{{"apply", "-dry-run", "-allow-dirty=true"}, 1, kRequiresFile},
        CliCase{{"apply", "-file="}, 1, kRequiresFile},
        // A word after the options is refused, and with it every option after it, which would
        // otherwise be lost without a word: here the dry run.
        CliCase{{"apply", "-file=x.csv", "-committer", "tags", "-dry-run"},
                2,
                "unexpected argument \"tags\" (did you mean -tags?)\n" + kApplyUsage},
        CliCase{{"apply", "-dry-run", "x.csv"}, 2, "unexpected argument \"x.csv\"\n" + kApplyUsage},
        CliCase{{"apply", "-allow-dirty", "false", "-file", "x.csv"},
                2,
                "unexpected argument \"false\"\n" + kApplyUsage},
        CliCase{{"apply", "file=x.csv"},
                2,
                "unexpected argument \"file=x.csv\" (did you mean -file?)\n" + kApplyUsage},
        CliCase{
            {"export", "commits.csv"}, 2, "unexpected argument \"commits.csv\"\n" + kExportUsage},
        CliCase{{"export", "--", "-o", "x.csv"}, 2, "unexpected argument \"-o\"\n" + kExportUsage},
        CliCase{{"export", "-o", "x.csv", "-"}, 2, "unexpected argument \"-\"\n" + kExportUsage},
        CliCase{{"undo", "dry-run"},
                2,
                "unexpected argument \"dry-run\" (did you mean -dry-run?)\n" + kUndoUsage},
        // A fault among the options is reported first, as the parser meets it.
        CliCase{{"undo", "-x", "word"}, 2, "flag provided but not defined: -x\n" + kUndoUsage},
        CliCase{{"completion"}, 1, "usage: chronoset completion bash|zsh\n"},
        CliCase{{"completion", "bash", "zsh"}, 1, "usage: chronoset completion bash|zsh\n"},
        CliCase{{"completion", "-h"},
                1,
                "DATE TIME ERROR unsupported shell \"-h\" (use bash or zsh)\n"},
        CliCase{{"completion", " fish\n"},
                1,
                "DATE TIME ERROR unsupported shell \" fish\\n\" (use bash or zsh)\n"}));

// Compares the program's output with the script function linked into the test, then pins the first
// and last lines, which the shells depend on.
TEST(CliCompletion, PrintsTheScriptUnchanged) {
  TempDir dir;
  // " ZSH\t" shows that the name is trimmed and its case ignored, by the program and by
  // CompletionScript alike, since both get the same string.
  for (const char* shell : {"bash", "zsh", " ZSH\t"}) {
    const RunResult r = Chronoset({"completion", shell}, dir.Path(), TestEnv(dir.Path()));
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Stderr, "");
    // Equality shows that the command adds and drops nothing, not even a final newline. It says
    // little about the content, which the fixed heads and tails below and the completion tests
    // cover.
    EXPECT_EQ(r.Stdout, api::CompletionScript(shell).value());
    EXPECT_EQ(r.Stdout.find('\t'), std::string::npos);
  }
  const std::string bash =
      Chronoset({"completion", "bash"}, dir.Path(), TestEnv(dir.Path())).Stdout;
  EXPECT_TRUE(bash.starts_with("# bash completion for chronoset\n\n_chronoset() {\n"));
  // Registration comes last, after the function is defined, so sourcing the file is all a user has
  // to do.
  EXPECT_TRUE(bash.ends_with("\n}\n\ncomplete -F _chronoset chronoset\n"));
  const std::string zsh = Chronoset({"completion", "zsh"}, dir.Path(), TestEnv(dir.Path())).Stdout;
  // compinit looks for the #compdef tag on the first line of a file, so nothing may be printed
  // before it.
  EXPECT_TRUE(zsh.starts_with("#compdef chronoset\n\n_chronoset() {\n"));
  // When zsh autoloads the file, its body runs as the first call and merely defines the function.
  // The closing call with "$@" makes that first TAB complete too.
  EXPECT_TRUE(zsh.ends_with("\n}\n\n_chronoset \"$@\"\n"));
}

// Where the repository cannot be opened, the error names why and nothing is written.
TEST(CliOpen, ReportsWhyTheRepositoryCannotBeOpened) {
  TempDir dir;
  // Nothing creates this path, so changing into it fails. The messages quote it in full, which is
  // why the expected texts are put together at run time.
  const std::string missing = dir / "no/such/dir";
  // env is passed to TestEnv for this run alone; stderrText is compared after the log times are
  // masked.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string stderrText;
  };
  // GIT_CEILING_DIRECTORIES stops git's upward search at /tmp, so a repository there or above it
  // cannot turn the first case into a success. Pointing PATH at the temporary directory, which has
  // no git in it, gives the lookup failure. The apply cases name an x.csv that does not exist, yet
  // the repository error is expected: the repository is checked before the file is read.
  const Case cases[] = {
      {{"export"},
       {{"GIT_CEILING_DIRECTORIES", "/tmp"}},
       "DATE TIME ERROR not a git repository: git rev-parse: fatal: not a git repository (or any "
       "of the parent directories): .git\n"},
      {{"export", "-repo", missing},
       {},
       "DATE TIME ERROR not a git repository: git rev-parse: chdir " + missing +
           ": no such file or directory\n"},
      {{"export", "-o", "out.csv"},
       {{"PATH", dir.Path()}},
       "DATE TIME ERROR not a git repository: git rev-parse: exec: \"git\": executable file not "
       "found in $PATH\n"},
      {{"apply", "-file", "x.csv", "-repo", missing},
       {},
       "DATE TIME ERROR not a git repository: git rev-parse: chdir " + missing +
           ": no such file or directory\n"},
      {{"apply", "--dry-run", "-file", "x.csv", "-repo", missing},
       {},
       "DATE TIME ERROR not a git repository: git rev-parse: chdir " + missing +
           ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = Chronoset(c.args, dir.Path(), TestEnv(dir.Path(), c.env));
    // Failures to open the repository exit with 1; 2 is kept for faults in the command line.
    EXPECT_EQ(r.Status, 1) << c.args.front();
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(MaskLogTimes(r.Stderr), c.stderrText);
  }
  // The case with "-o out.csv" fails before any history is read, and by then the output file must
  // not have been created, not even empty.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.csv"));
}

}  // namespace
}  // namespace chronoset::e2e
