/*
 * Holds the option parser to its exact interface: the listings, the message lines, what is left
 * over and the exit statuses, compared byte for byte. Most tests build a fresh ApplyFlags, whose
 * sink gathers all the parser writes, run Parse on one argument list and then compare the outcome,
 * the targets and the gathered text. The expected listings are shared constants, since a help
 * request writes the listing alone and a fault writes it after its message line. The last test
 * leaves the sink out and swaps descriptor 2 for a file to see where the default output goes.
 */
#include "internal/platform/flags.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace chronoset::platform {
namespace {

using Outcome = FlagSet::Outcome;

// The "(default: stdout)" of -o is part of its help text, as an empty default adds nothing to the
// listing. The one after -repo is added by Usage from the default value, which is why it is
// quoted.
constexpr char kExportUsage[] =
    "Usage of export:\n"
    "  -o string\n"
    "    \tOutput CSV file (default: stdout)\n"
    "  -repo string\n"
    "    \tPath to git repository (default \".\")\n";

// Sorted by name, although ApplyFlags defines file first. It is also the whole output expected for
// Help and the tail of the output expected for each Fault, so a change to an option or its help
// must be made here too.
constexpr char kApplyUsage[] =
    "Usage of apply:\n"
    "  -allow-dirty\n"
    "    \tAllow apply with uncommitted changes to tracked files\n"
    "  -file string\n"
    "    \tPath to edited CSV file\n"
    "  -repo string\n"
    "    \tPath to git repository (default \".\")\n";

// The apply command's option set, defined in the order the command defines it, with everything
// the parser writes collected in output.
struct ApplyFlags {
  // Gathers the text of all sink calls in order, so a stray extra write shows up as a mismatch.
  std::string output;
  std::string file;
  std::string repo;
  bool allowDirty = false;
  // The sink captures this, and the options hold pointers to the fields above, so an ApplyFlags
  // must stay where it was built: a copy would go on writing to the original. Declared last, set
  // is destroyed first, which keeps the rule that targets outlive the FlagSet.
  FlagSet set{"apply", [this](std::string_view text) { output += text; }};

  // Defining the options also writes their defaults to the targets, so repo is "." before any
  // parsing; table rows that don't give -repo expect that value.
  ApplyFlags() {
    set.String(&file, "file", "", "Path to edited CSV file");
    set.String(&repo, "repo", ".", "Path to git repository");
    set.Bool(&allowDirty, "allow-dirty", false,
             "Allow apply with uncommitted changes to tracked files");
  }
};

// Usage returns the listing and PrintUsage sends the same text through the sink; both are held to
// one constant so they can't drift apart.
TEST(PlatformFlagsTest, UsageListingsAreExact) {
  std::string output;
  std::string out;
  std::string repo;
  FlagSet exportSet("export", [&](std::string_view text) { output += text; });
  exportSet.String(&out, "o", "", "Output CSV file (default: stdout)");
  exportSet.String(&repo, "repo", ".", "Path to git repository");
  EXPECT_EQ(exportSet.Usage(), kExportUsage);
  exportSet.PrintUsage();
  EXPECT_EQ(output, kExportUsage);

  ApplyFlags apply;
  EXPECT_EQ(apply.set.Usage(), kApplyUsage);
  EXPECT_EQ(apply.output, "");  // defining options writes nothing
}

// Covers the two layouts of an entry. The head "  -x" is 4 characters, so a tab and the help
// follow on the same line; "  -yes" is 6 and "  -B string" is 11, so their help moves to a line of
// its own. Defaults are quoted, which turns a line feed or tab into an escape but leaves é as it
// is. A true default is shown as "true", a false one not at all.
TEST(PlatformFlagsTest, UsageEntryShapes) {
  std::string a, b, upper;
  bool x = false, yes = false, flag = false;
  FlagSet set("demo", [](std::string_view) {});
  // Defined out of order: the listing sorts by bytes, so "B" comes before "a".
  set.String(&b, "b", "say \"hi\"\n", "B text");
  set.Bool(&x, "x", false, "one-letter boolean");
  set.String(&a, "a", "", "A text");
  set.Bool(&yes, "yes", true, "true by default");
  set.String(&upper, "B", "é\t", "upper");
  set.Bool(&flag, "y", true, "one-letter, true");
  EXPECT_EQ(set.Usage(),
            "Usage of demo:\n"
            "  -B string\n    \tupper (default \"é\\t\")\n"
            "  -a string\n    \tA text\n"
            "  -b string\n    \tB text (default \"say \\\"hi\\\"\\n\")\n"
            "  -x\tone-letter boolean\n"
            "  -y\tone-letter, true (default \"true\")\n"
            "  -yes\n    \ttrue by default (default \"true\")\n");
  // Defaults reach the targets when the options are defined.
  EXPECT_EQ(b, "say \"hi\"\n");
  EXPECT_TRUE(yes);
  EXPECT_FALSE(x);
}

// One row of the parse table, run against the apply options. The message is compared for Fault
// rows only, and file, repo, allowDirty and rest for Ok rows only; in Help and Fault rows those
// four columns are not checked.
struct ParseCase {
  const char* label;
  std::vector<std::string> args;
  Outcome outcome;
  std::string message;  // the fault's message line, without the line feed
  std::string file;
  std::string repo;
  bool allowDirty;
  std::vector<std::string> rest;
};

// Rows are grouped by rule. Two show how values are taken: in {"-file", "--", "-repo=r"} the "--"
// is consumed as the value of -file, so parsing goes on and repo becomes "r"; in "-file=a=b=" the
// name ends at the first "=", which leaves "a=b=" as the value.
TEST(PlatformFlagsTest, ParseTable) {
  const std::vector<ParseCase> cases = {
      // Values and their forms.
      {"no arguments", {}, Outcome::Ok, "", "", ".", false, {}},
      {"value after =", {"-file=x.csv"}, Outcome::Ok, "", "x.csv", ".", false, {}},
      {"two dashes", {"--file=x.csv", "--repo", "r"}, Outcome::Ok, "", "x.csv", "r", false, {}},
      {"separate value", {"-file", "x.csv"}, Outcome::Ok, "", "x.csv", ".", false, {}},
      {"empty value after =", {"-repo="}, Outcome::Ok, "", "", "", false, {}},
      {"value split at first =", {"-file=a=b="}, Outcome::Ok, "", "a=b=", ".", false, {}},
      {"next argument taken even with a dash",
       {"-file", "-repo"},
       Outcome::Ok,
       "",
       "-repo",
       ".",
       false,
       {}},
      {"next argument taken even when it is --",
       {"-file", "--", "-repo=r"},
       Outcome::Ok,
       "",
       "--",
       "r",
       false,
       {}},
      {"white space kept", {"-file", "  "}, Outcome::Ok, "", "  ", ".", false, {}},
      {"last occurrence wins",
       {"-repo=a", "--repo", "b", "-file=1", "-file=2"},
       Outcome::Ok,
       "",
       "2",
       "b",
       false,
       {}},
      // Booleans.
      {"bool without value", {"-allow-dirty"}, Outcome::Ok, "", "", ".", true, {}},
      {"bool two dashes", {"--allow-dirty", "-file=f"}, Outcome::Ok, "", "f", ".", true, {}},
      {"bool never takes the next argument",
       {"-allow-dirty", "false", "-file", "x"},
       Outcome::Ok,
       "",
       "",
       ".",
       true,
       {"false", "-file", "x"}},
      {"bool last wins",
       {"-allow-dirty", "--allow-dirty=False"},
       Outcome::Ok,
       "",
       "",
       ".",
       false,
       {}},
      {"bool unaccepted word",
       {"-allow-dirty=yes"},
       Outcome::Fault,
       "invalid boolean value \"yes\" for -allow-dirty: parse error",
       "",
       ".",
       false,
       {}},
      {"bool empty value",
       {"--allow-dirty="},
       Outcome::Fault,
       "invalid boolean value \"\" for -allow-dirty: parse error",
       "",
       ".",
       false,
       {}},
      {"bool mixed case",
       {"-allow-dirty=tRUE"},
       Outcome::Fault,
       "invalid boolean value \"tRUE\" for -allow-dirty: parse error",
       "",
       ".",
       false,
       {}},
      {"bool value quoted",
       {"-allow-dirty=a\"b\t"},
       Outcome::Fault,
       "invalid boolean value \"a\\\"b\\t\" for -allow-dirty: parse error",
       "",
       ".",
       false,
       {}},
      // Where parsing stops.
      {"stops at a word",
       {"out.csv", "-file=x"},
       Outcome::Ok,
       "",
       "",
       ".",
       false,
       {"out.csv", "-file=x"}},
      {"stops after options",
       {"-repo", "r", "out.csv", "-o"},
       Outcome::Ok,
       "",
       "",
       "r",
       false,
       {"out.csv", "-o"}},
      {"stops at a lone dash", {"-", "-file=x"}, Outcome::Ok, "", "", ".", false, {"-", "-file=x"}},
      {"stops at an empty argument",
       {"", "-file=x"},
       Outcome::Ok,
       "",
       "",
       ".",
       false,
       {"", "-file=x"}},
      {"-- is consumed",
       {"-file=a", "--", "-file=b", "-h"},
       Outcome::Ok,
       "",
       "a",
       ".",
       false,
       {"-file=b", "-h"}},
      {"-- at the end", {"--"}, Outcome::Ok, "", "", ".", false, {}},
      {"help after the stop is not seen",
       {"word", "-h"},
       Outcome::Ok,
       "",
       "",
       ".",
       false,
       {"word", "-h"}},
      // Help requests.
      {"-h", {"-h"}, Outcome::Help, "", "", ".", false, {}},
      {"-help", {"-help"}, Outcome::Help, "", "", ".", false, {}},
      {"--h", {"--h"}, Outcome::Help, "", "", ".", false, {}},
      {"--help", {"-file=x", "--help", "-bogus"}, Outcome::Help, "", "x", ".", false, {}},
      {"-help with a value", {"-help=no"}, Outcome::Help, "", "", ".", false, {}},
      {"-h with an empty value", {"--h="}, Outcome::Help, "", "", ".", false, {}},
      // Faults.
      {"three dashes", {"---x"}, Outcome::Fault, "bad flag syntax: ---x", "", ".", false, {}},
      {"three dashes alone", {"---"}, Outcome::Fault, "bad flag syntax: ---", "", ".", false, {}},
      {"= after one dash", {"-=x"}, Outcome::Fault, "bad flag syntax: -=x", "", ".", false, {}},
      {"= alone after one dash", {"-="}, Outcome::Fault, "bad flag syntax: -=", "", ".", false, {}},
      {"= after two dashes",
       {"--=", "-h"},
       Outcome::Fault,
       "bad flag syntax: --=",
       "",
       ".",
       false,
       {}},
      {"undefined",
       {"-x"},
       Outcome::Fault,
       "flag provided but not defined: -x",
       "",
       ".",
       false,
       {}},
      {"undefined with value",
       {"--nope=1"},
       Outcome::Fault,
       "flag provided but not defined: -nope",
       "",
       ".",
       false,
       {}},
      {"names are case sensitive",
       {"-File=x"},
       Outcome::Fault,
       "flag provided but not defined: -File",
       "",
       ".",
       false,
       {}},
      {"-H is not help",
       {"-H"},
       Outcome::Fault,
       "flag provided but not defined: -H",
       "",
       ".",
       false,
       {}},
      {"first fault wins over a later help",
       {"-x", "-h"},
       Outcome::Fault,
       "flag provided but not defined: -x",
       "",
       ".",
       false,
       {}},
      {"needs an argument",
       {"-file"},
       Outcome::Fault,
       "flag needs an argument: -file",
       "",
       ".",
       false,
       {}},
      {"needs an argument, two dashes",
       {"-file=a", "--repo"},
       Outcome::Fault,
       "flag needs an argument: -repo",
       "a",
       ".",
       false,
       {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Built anew for each row, as targets and gathered output would otherwise carry over from the
    // row before.
    ApplyFlags flags;
    const Outcome outcome = flags.set.Parse(c.args);
    EXPECT_EQ(outcome, c.outcome);
    switch (c.outcome) {
      case Outcome::Ok:
        // A successful parse must write nothing.
        EXPECT_EQ(flags.output, "");
        EXPECT_EQ(flags.file, c.file);
        EXPECT_EQ(flags.repo, c.repo);
        EXPECT_EQ(flags.allowDirty, c.allowDirty);
        EXPECT_EQ(flags.set.Rest(), c.rest);
        break;
      case Outcome::Help:
        // Equality with the bare listing also shows that a help request has no message line.
        EXPECT_EQ(flags.output, kApplyUsage);
        break;
      case Outcome::Fault:
        // The whole output is compared, so the message must come first, end in one line feed and
        // be followed by the listing exactly once.
        EXPECT_EQ(flags.output, c.message + "\n" + kApplyUsage);
        break;
    }
  }
}

// The full set of spellings parseBool takes; near misses such as "tRUE" and "yes" are Fault rows
// in ParseTable.
TEST(PlatformFlagsTest, AcceptedBooleanSpellings) {
  const struct {
    const char* text;
    bool value;
  } cases[] = {{"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
               {"true", true}, {"True", true},   {"0", false},     {"f", false},
               {"F", false},   {"FALSE", false}, {"false", false}, {"False", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ApplyFlags flags;
    // Starts from the opposite value, so the check passes only if Parse wrote the target. With the
    // default of false, the false spellings would pass even if nothing were stored.
    flags.allowDirty = !c.value;
    EXPECT_EQ(flags.set.Parse({std::string("-allow-dirty=") + c.text}), Outcome::Ok);
    EXPECT_EQ(flags.allowDirty, c.value);
    EXPECT_EQ(flags.output, "");
  }
}

// Parse clears Rest on entry but does not put the defaults back: after the second call file is
// still "a" from the first, and only repo has changed.
TEST(PlatformFlagsTest, ParseStartsAfresh) {
  ApplyFlags flags;
  EXPECT_EQ(flags.set.Parse({"-file=a", "rest"}), Outcome::Ok);
  EXPECT_EQ(flags.set.Rest(), std::vector<std::string>{"rest"});
  EXPECT_EQ(flags.set.Parse({"-repo=r"}), Outcome::Ok);
  EXPECT_TRUE(flags.set.Rest().empty());
  EXPECT_EQ(flags.file, "a");
  EXPECT_EQ(flags.repo, "r");
}

// The hint compares the word up to "=" with the option names. "file=a b" gives "file", a match, so
// -file is suggested; "-repo" left after "--" keeps its dash and "Repo" differs in case, so
// neither gets a hint. The word itself is quoted, so a line feed in it can't break the message
// line.
TEST(PlatformFlagsTest, RefuseRestNamesTheFirstWordLeft) {
  const struct {
    std::vector<std::string> args;
    std::string message;  // empty: nothing left, Ok
  } cases[] = {
      {{"-file=a"}, ""},
      {{"-file=a", "--"}, ""},
      {{"x.csv"}, "unexpected argument \"x.csv\""},
      {{"-allow-dirty", "repo", "-file=a"}, "unexpected argument \"repo\" (did you mean -repo?)"},
      {{"file=a b", "x"}, "unexpected argument \"file=a b\" (did you mean -file?)"},
      {{"allow-dirty=\n"}, "unexpected argument \"allow-dirty=\\n\" (did you mean -allow-dirty?)"},
      {{"--", "-repo"}, "unexpected argument \"-repo\""},
      {{"-"}, "unexpected argument \"-\""},
      {{""}, "unexpected argument \"\""},
      {{"Repo"}, "unexpected argument \"Repo\""},
  };
  for (const auto& c : cases) {
    ApplyFlags flags;
    // RefuseRest looks only at what Parse left over, so the parse has to succeed first; a fault
    // here would also have put its own text in output.
    ASSERT_EQ(flags.set.Parse(c.args), Outcome::Ok);
    if (c.message.empty()) {
      EXPECT_EQ(flags.set.RefuseRest(), Outcome::Ok);
      EXPECT_EQ(flags.output, "");
    } else {
      EXPECT_EQ(flags.set.RefuseRest(), Outcome::Fault);
      EXPECT_EQ(flags.output, c.message + "\n" + kApplyUsage);
    }
  }
}

// A help request counts as success, while a fault has a status of its own.
TEST(PlatformFlagsTest, ExitStatus) {
  EXPECT_EQ(ExitStatus(Outcome::Help), 0);
  EXPECT_EQ(ExitStatus(Outcome::Fault), 2);
}

// Redirects fd 2 into a temporary file for the lifetime of the object.
class StderrCapture {
 public:
  // The original descriptor is duplicated before dup2 replaces it, or there would be nothing to go
  // back to. The flush sends text already buffered in stderr to its old destination instead of the
  // file.
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  // Puts standard error back even when a test ends before calling Restore itself.
  ~StderrCapture() {
    Restore();
    std::fclose(file_);
  }
  // May be called more than once: the first call gives the descriptor back and sets saved_ to -1,
  // and later calls, the destructor's included, return at once.
  void Restore() {
    if (saved_ < 0)
      return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // Descriptor 2 was a duplicate of the file's own descriptor and shares its offset, which stands
  // at the end after the writes. Without the rewind the read would find nothing.
  std::string Text() {
    std::string text;
    char buffer[4096];
    std::size_t n;
    std::rewind(file_);
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
      text.append(buffer, n);
    return text;
  }

 private:
  // Owned; a file from tmpfile is deleted when it is closed.
  std::FILE* file_;
  // Duplicate of the original descriptor 2, or -1 once it has been restored.
  int saved_;
};

// The redirection works on the descriptor because the default sink writes to STDERR_FILENO
// directly, not through the stderr stream.
TEST(PlatformFlagsTest, DefaultOutputIsStandardError) {
  std::string out;
  std::string repo;
  FlagSet set("export");
  set.String(&out, "o", "", "Output CSV file (default: stdout)");
  set.String(&repo, "repo", ".", "Path to git repository");
  StderrCapture capture;
  const Outcome outcome = set.Parse({"-o"});
  // Done before the checks, so that whatever they print to standard error doesn't land in the
  // captured file.
  capture.Restore();
  EXPECT_EQ(outcome, Outcome::Fault);
  EXPECT_EQ(capture.Text(), std::string("flag needs an argument: -o\n") + kExportUsage);
}

}  // namespace
}  // namespace chronoset::platform
