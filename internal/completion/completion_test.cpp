/*
 * Renders the bash and zsh scripts for a small fixed table of commands and compares them as text;
 * no shell is run. The tests cover how the shell name is matched, the layout of the lines, the
 * fragment that each kind of option or argument produces, and the message for a name that is
 * refused. They share the constant table, which the one-argument Script below passes on, so a
 * change to the table has to be matched in the expected fragments.
 */
#include "internal/completion/completion.h"

#include <gtest/gtest.h>

namespace chronoset::completion {
namespace {

// A small program of its own: one command with a file, a directory and a boolean option, one
// with a plain argument, one with neither.
const std::vector<Command> kCommands = {
    {"put",
     "Put things",
     {{"in", "Input file", Value::File},
      {"dir", "Work directory", Value::Directory},
      {"force", "Force it", Value::None}},
     {}},
    {"shell", "Pick a shell", {}, {"ash", "ksh"}},
    {"help", "Show help", {}, {}},
};

// Binds the table, so that the tests differ only in the shell name they pass.
platform::Result<std::string> Script(std::string_view shell) {
  return completion::Script(shell, kCommands);
}

TEST(CompletionScript, AcceptsTheShellNameInAnyCaseAndSpacing) {
  const std::string bash = Script("bash").value();
  const std::string zsh = Script("zsh").value();
  EXPECT_TRUE(bash.starts_with("# bash completion for chronoset\n\n_chronoset() {\n"));
  EXPECT_TRUE(bash.ends_with("\ncomplete -F _chronoset chronoset\n"));
  EXPECT_TRUE(zsh.starts_with("#compdef chronoset\n\n_chronoset() {\n"));
  EXPECT_TRUE(zsh.ends_with("\n_chronoset \"$@\"\n"));
  // The last name ends in a no-break space, so the trimming has to know Unicode white space and
  // not just the ASCII kind.
  for (const char* name : {"BASH", " Bash ", "\tbAsH\n", "bash\u00a0"}) {
    EXPECT_EQ(Script(name).value(), bash) << name;
  }
  for (const char* name : {"ZSH", "\n zsh \t", "Zsh"})
    EXPECT_EQ(Script(name).value(), zsh);
}

TEST(CompletionScript, ScriptsUseFourSpaceIndentsAndNoTabs) {
  for (const char* shell : {"bash", "zsh"}) {
    const std::string script = Script(shell).value();
    EXPECT_EQ(script.find('\t'), std::string::npos) << shell;
    std::size_t start = 0;
    while (start < script.size()) {
      // Both scripts end with a line feed, so one is found on every pass. Without it, end would be
      // npos, end + 1 would wrap to 0 and the loop would start over.
      const std::size_t end = script.find('\n', start);
      const std::string line = script.substr(start, end - start);
      const std::size_t indent = line.find_first_not_of(' ');
      // A line that is empty or holds only spaces has no indent to measure.
      if (indent != std::string::npos) {
        EXPECT_EQ(indent % 4, 0u) << shell << ": " << line;
      }
      start = end + 1;
    }
  }
}

// Each kind of option and argument reaches both scripts; a command with neither gets no branch.
TEST(CompletionScript, RendersEveryCommandAndOptionOfTheTable) {
  const std::string bash = Script("bash").value();
  // The pieces include indents and line breaks, so they pin the nesting as well as the words. The
  // boolean -force is among the words offered but not in the -in|-dir pattern, since no file name
  // follows it.
  for (const char* piece : {
           "compgen -W \"put shell help\" -- \"${cur}\"",
           "        put)\n"
           "            case \"${option}\" in\n"
           "                -in|-dir)\n"
           "                    files=1\n"
           "                    ;;\n"
           "                *)\n"
           "                    words=\"-in -dir -force\"\n",
           "        shell)\n"
           "            if [[ ${COMP_CWORD} -eq 2 ]]; then\n"
           "                words=\"ash ksh\"\n",
       }) {
    EXPECT_NE(bash.find(piece), std::string::npos) << piece;
  }
  // The name itself does occur, in the list of command words; the closing parenthesis is what
  // marks a case branch.
  EXPECT_EQ(bash.find("help)"), std::string::npos);

  const std::string zsh = Script("zsh").value();
  // Each option gives two lines, one per dash form, and both exclude the same pair. A backslash
  // continues every line but the last, --force, where it would draw the ";;" into the _arguments
  // call.
  for (const char* piece : {
           "        'put:Put things'\n"
           "        'shell:Pick a shell'\n"
           "        'help:Show help'\n",
           "                put)\n"
           "                    _arguments \\\n"
           "                        '(-in --in)-in=[Input file]:file:_files' \\\n"
           "                        '(-in --in)--in=[Input file]:file:_files' \\\n"
           "                        '(-dir --dir)-dir=[Work directory]:directory:_directories' \\\n"
           "                        '(-dir --dir)--dir=[Work directory]:directory:_directories' "
           "\\\n"
           "                        '(-force --force)-force[Force it]' \\\n"
           "                        '(-force --force)--force[Force it]'\n"
           "                    ;;\n",
           "                shell)\n"
           "                    _arguments '1: :(ash ksh)'\n",
       }) {
    EXPECT_NE(zsh.find(piece), std::string::npos) << piece;
  }
  EXPECT_EQ(zsh.find("help)"), std::string::npos);
}

TEST(CompletionScript, RefusesOtherNamesQuotingTheArgumentAsGiven) {
  // The message repeats the argument before trimming, so "  tcsh " keeps its spaces, and a control
  // byte is shown escaped. "bash5" and "zsh extra" show that the whole name has to match, not just
  // its start.
  const struct {
    const char* shell;
    const char* message;
  } cases[] = {
      {"fish", "unsupported shell \"fish\" (use bash or zsh)"},
      {"sh", "unsupported shell \"sh\" (use bash or zsh)"},
      {"", "unsupported shell \"\" (use bash or zsh)"},
      {"  tcsh ", "unsupported shell \"  tcsh \" (use bash or zsh)"},
      {"bash5", "unsupported shell \"bash5\" (use bash or zsh)"},
      {"zsh extra", "unsupported shell \"zsh extra\" (use bash or zsh)"},
      {"zsh\x01", "unsupported shell \"zsh\\x01\" (use bash or zsh)"},
  };
  for (const auto& c : cases) {
    const auto script = Script(c.shell);
    // Leaves the test when a script comes back, because the next line reads an error that would
    // not be there.
    ASSERT_FALSE(script.has_value()) << c.shell;
    EXPECT_EQ(script.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace chronoset::completion
