/*
 * Turns the command line into a call of one of the program's commands and its result into an exit
 * status. A single table describes the commands and their options; the usage text, the completion
 * script and the option parser are all built from it, so an option added to a command's list
 * reaches all three. Dispatch looks up the first argument by name or alias. A command with a run
 * function gets the remaining arguments as they are; for the others runWithOptions parses them
 * into a fresh Values and passes that to the command's action.
 */
#include "cmd/api/commands.h"

#include <unistd.h>

#include <cstdlib>
#include <stop_token>

#include "internal/apply/apply.h"
#include "internal/apply/undo.h"
#include "internal/export/export.h"
#include "internal/platform/flags.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/platform/sys.h"
#include "internal/platform/unicode.h"

namespace chronoset::api {
namespace {

using completion::Value;

// Usage texts and scripts are best effort: a failed write does not change the status.
void writeOut(int fd, std::string_view text) {
  (void)platform::WriteAll(fd, text, fd == STDOUT_FILENO ? "/dev/stdout" : "/dev/stderr");
}

// Turns the outcome of a command into its exit status, logging the message of a failure. A caller
// that holds a Result rather than a Status wraps its error with platform::Fail first, as
// runCompletion does.
int report(const platform::Status& status) {
  if (status)
    return 0;
  platform::log::Error(status.error().Message());
  return 1;
}

// A default stop_token has no stop state, so the run can never be asked to stop through it. The
// -identities flag of export lives in identityRows, because Values::identities holds the path that
// apply's option of the same name takes.
platform::Status runExport(const Values& values) {
  return export_::Run(std::stop_token(), values.repo, values.output,
                      {.subject = values.subject,
                       .branches = values.branches,
                       .all = values.all,
                       .identities = values.identityRows});
}

// Passes the options on as parsed, without checking which of them go together. -all travels as its
// own flag and is not turned into -branches and -tags here.
platform::Status runApply(const Values& values) {
  return apply::Run(std::stop_token(), values.repo, values.file,
                    {.allowDirty = values.allowDirty,
                     .dryRun = values.dryRun,
                     .committer = values.committer,
                     .tags = values.tags,
                     .branches = values.branches,
                     .all = values.all,
                     .sign = values.sign,
                     .allowSpreadsheetChanges = values.allowSpreadsheetChanges,
                     .keepMessages = values.keepMessages,
                     .map = values.map,
                     .identities = values.identities,
                     .mailmap = values.mailmap});
}

// Takes no file: which refs move back is left to apply::Undo, and the command line supplies only
// the repository and whether to move anything.
platform::Status runUndo(const Values& values) {
  return apply::Undo(std::stop_token(), values.repo, values.dryRun);
}

// Declared ahead because kCommands takes its address before the body appears.
int runCompletion(const Command& command, const std::vector<std::string>& args);

// Help that was asked for is a success and returns 0, while Dispatch prints the same text and
// returns 1 when no command is given. Further arguments are ignored.
int runHelp(const Command&, const std::vector<std::string>&) {
  writeOut(STDERR_FILENO, UsageText());
  return 0;
}

// Both commands take the repository the same way.
constexpr Option kRepoOption = {.name = "repo",
                                .text = &Values::repo,
                                .defaultValue = ".",
                                .help = "Path to git repository",
                                .zshHelp = "Path to git repository",
                                .completes = Value::Directory,
                                .placeholder = "path"};

// Each entry points at one member of Values, through text for an option that takes a value or
// through flag for a switch. The code tests text first and otherwise uses flag, so an entry must
// set one of the two. The order here is the order in the usage text.
constexpr Option kExportOptions[] = {
    {.name = "o",
     .text = &Values::output,
     .help = "Output file: an .xlsx name writes a workbook, any other CSV (default: CSV to stdout)",
     .zshHelp = "Output file (.xlsx: a workbook; else CSV)",
     .completes = Value::File,
     .placeholder = "commits.csv"},
    kRepoOption,
    {.name = "branches",
     .flag = &Values::branches,
     .help = "Export the commits of every local branch, not only HEAD",
     .zshHelp = "Export every local branch"},
    {.name = "all",
     .flag = &Values::all,
     .help = "Export the commits of every local branch and every tag",
     .zshHelp = "Export every local branch and tag"},
    {.name = "subject",
     .flag = &Values::subject,
     .help = "Write only the first line of each message",
     .zshHelp = "Write only the first line of each message"},
    {.name = "identities",
     .flag = &Values::identityRows,
     .help = "Write one row per identity (name and email) instead of one per commit",
     .zshHelp = "Write one row per identity"},
};

// -file is not marked as required because -identities or -mailmap can take its place. A command
// line with none of the three therefore passes the check in runWithOptions and reaches apply::Run.
constexpr Option kApplyOptions[] = {
    {.name = "file",
     .text = &Values::file,
     .help = "Path to the edited file (CSV or .xlsx workbook); or give -identities or -mailmap",
     .zshHelp = "Path to the edited CSV or .xlsx file",
     .completes = Value::File,
     .placeholder = "commits.csv"},
    kRepoOption,
    {.name = "allow-dirty",
     .flag = &Values::allowDirty,
     .help = "Allow apply with uncommitted changes to tracked files",
     .zshHelp = "Allow dirty working tree"},
    {.name = "dry-run",
     .flag = &Values::dryRun,
     .help = "Report what would change without writing anything",
     .zshHelp = "Show what would change, write nothing"},
    {.name = "committer",
     .flag = &Values::committer,
     .help = "Replace an edited author identity in the committer lines too",
     .zshHelp = "Replace edited identities as committer too"},
    {.name = "tags",
     .flag = &Values::tags,
     .help = "Move tags that point at recreated commits to their replacements",
     .zshHelp = "Move tags of recreated commits"},
    {.name = "branches",
     .flag = &Values::branches,
     .help = "Apply a file of every local branch and move each branch that changes",
     .zshHelp = "Apply to every local branch"},
    {.name = "all",
     .flag = &Values::all,
     .help =
         "Apply a file of every local branch and tag, moving branches and tags (-branches -tags)",
     .zshHelp = "Apply to every local branch and tag"},
    {.name = "sign",
     .flag = &Values::sign,
     .help = "Sign the commits and tags written, as git commit -S and git tag -s would",
     .zshHelp = "Sign the commits and tags written"},
    {.name = "allow-spreadsheet-changes",
     .flag = &Values::allowSpreadsheetChanges,
     .help = "Write edited names and emails that look like a spreadsheet's damage to the old ones",
     .zshHelp = "Write names and emails that look damaged by a spreadsheet"},
    {.name = "keep-messages",
     .flag = &Values::keepMessages,
     .help = "Keep every message as it is, names of replaced commits in it included",
     .zshHelp = "Keep messages as they are"},
    {.name = "map",
     .text = &Values::map,
     .help =
         "Write the old and new name of every listed commit to this file (a forge's commit-map)",
     .zshHelp = "Write the old and new commit names to a file",
     .completes = Value::File,
     .placeholder = "commit-map"},
    {.name = "identities",
     .text = &Values::identities,
     .help = "Replace each identity this file (export -identities) replaces, wherever it appears",
     .zshHelp = "Replace identities everywhere from an identities file",
     .completes = Value::File,
     .placeholder = "identities.csv"},
    {.name = "mailmap",
     .text = &Values::mailmap,
     .help = "Replace each identity this mailmap (gitmailmap(5)) maps, wherever it appears",
     .zshHelp = "Replace identities everywhere from a mailmap",
     .completes = Value::File,
     .placeholder = ".mailmap"},
};

// Shares Values::dryRun with apply. The two cannot mix, since a process runs one command and each
// parse starts from its own Values.
constexpr Option kUndoOptions[] = {
    kRepoOption,
    {.name = "dry-run",
     .flag = &Values::dryRun,
     .help = "Report what would move back without moving anything",
     .zshHelp = "Show what would move back, move nothing"},
};

// Shown in the usage text as the words that may follow the command. The argument is not compared
// with this list: completion::Script decides which shells it accepts, so a new shell has to be
// added in both places.
constexpr std::string_view kShells[] = {"bash", "zsh"};
// Matched only as the first argument, in place of a command name. After a command with options, as
// in "export -h", they go to the option parser instead.
constexpr std::string_view kHelpAliases[] = {"-h", "--help"};

// In the order the usage text lists them and the completion scripts offer them.
constexpr Command kCommands[] = {
    {.name = "export",
     .summary = "Export HEAD commit history to CSV or an .xlsx workbook",
     .zshSummary = "Export HEAD commit history to CSV or .xlsx",
     .options = kExportOptions,
     .action = runExport},
    {.name = "apply",
     .summary = "Rewrite commit metadata from an edited CSV or .xlsx file",
     .zshSummary = "Rewrite commit metadata from an edited file",
     .options = kApplyOptions,
     .action = runApply},
    {.name = "undo",
     .summary = "Move every ref the last apply moved back",
     .zshSummary = "Undo the last apply",
     .options = kUndoOptions,
     .action = runUndo},
    {.name = "completion",
     .summary = "Print shell completion script",
     .zshSummary = "Generate shell completion script",
     .words = kShells,
     .run = runCompletion},
    {.name = "help", .aliases = kHelpAliases, .zshSummary = "Show help", .run = runHelp},
};

// "export [-o commits.csv] [-repo path]": the command as the usage text shows it.
std::string synopsis(const Command& command) {
  // For undo this builds "undo [-repo path] [-dry-run]".
  std::string out(command.name);
  for (const Option& option : command.options) {
    out += ' ';
    // Brackets mark what may be left out, so a required option is shown without them.
    if (option.required) {
      out += platform::Sprintf("-%s=%s", option.name, option.placeholder);
    } else if (option.text != nullptr) {
      out += platform::Sprintf("[-%s %s]", option.name, option.placeholder);
    } else {
      out += platform::Sprintf("[-%s]", option.name);
    }
  }
  // The first word follows a space and the others a bar, which gives "completion bash|zsh".
  for (std::size_t i = 0; i < command.words.size(); ++i) {
    out += i == 0 ? ' ' : '|';
    out += command.words[i];
  }
  return out;
}

// Compares whole names, without prefixes or case folding, and gives nullptr when nothing matches.
// The first match in table order wins, so a name or alias used twice would hide the later command.
// The result points into the commands passed in and stays valid as long as they do.
const Command* find(std::span<const Command> commands, std::string_view name) {
  for (const Command& command : commands) {
    if (command.name == name)
      return &command;
    for (const std::string_view alias : command.aliases) {
      if (alias == name)
        return &command;
    }
  }
  return nullptr;
}

int runCompletion(const Command& command, const std::vector<std::string>& args) {
  // Exactly one shell must be named; none or several print this command's own usage line, built
  // from the table.
  if (args.size() != 1) {
    writeOut(STDERR_FILENO, platform::Sprintf("usage: chronoset %s\n", synopsis(command)));
    return 1;
  }
  auto script = CompletionScript(args.front());
  if (!script)
    return report(platform::Fail(script.error()));
  // Standard output gets nothing but the script, so a shell can read it directly. The usage line
  // above goes to standard error for the same reason.
  writeOut(STDOUT_FILENO, *script);
  return 0;
}

// A rejected option or a help request ends the process inside the option parser's caller.
int runWithOptions(const Command& command, const std::vector<std::string>& args) {
  // The parser is given pointers to the members of values, so values has to outlive the parsing.
  Values values;
  platform::FlagSet flags(std::string(command.name));
  // Registers the options of this command alone, so one that belongs to another command, such as
  // -sign after export, is unknown to the parser. Switches start as false and text options at the
  // default from the table.
  for (const Option& option : command.options) {
    if (option.text != nullptr) {
      flags.String(&(values.*option.text), std::string(option.name),
                   std::string(option.defaultValue), std::string(option.help));
    } else {
      flags.Bool(&(values.*option.flag), std::string(option.name), false, std::string(option.help));
    }
  }
  // Leftover arguments are looked at only after the options parsed well, so the outcome of a
  // failed parse is not replaced by a second one.
  platform::FlagSet::Outcome outcome = flags.Parse(args);
  if (outcome == platform::FlagSet::Outcome::Ok)
    outcome = flags.RefuseRest();
  // A help request ends here too, and ExitStatus picks the status from the outcome. std::exit does
  // not run the destructors of local objects, so nothing that needs cleaning up may be held at
  // this point.
  if (outcome != platform::FlagSet::Outcome::Ok)
    std::exit(platform::ExitStatus(outcome));
  // Runs after parsing, when defaults are already in place. A value of nothing but white space
  // counts as missing, so it is refused just like an option that was left out.
  for (const Option& option : command.options) {
    if (option.required && option.text != nullptr &&
        platform::TrimSpace(values.*option.text).empty()) {
      platform::log::Error(platform::Sprintf("%s requires -%s", command.name, option.name));
      flags.PrintUsage();
      return 1;
    }
  }
  return report(command.action(values));
}

}  // namespace

// Goes through the table twice, for the synopses and then for the summaries. A command without a
// summary, such as help, is left out of both lists but still works.
std::string UsageText() {
  std::string out = "Usage:\n";
  for (const Command& command : kCommands) {
    if (!command.summary.empty())
      out += "  chronoset " + synopsis(command) + "\n";
  }
  out += "\nCommands:\n";
  for (const Command& command : kCommands) {
    if (command.summary.empty())
      continue;
    // Two spaces and a name padded to twelve put the summary at the fifteenth column: "completion"
    // has ten letters and gets two more spaces. A longer name is never cut, but from twelve
    // letters on no space would be left before its summary.
    std::string name(command.name);
    // Descriptions start in one column, the fifteenth.
    if (name.size() < 12)
      name.resize(12, ' ');
    out += "  " + name + std::string(command.summary) + "\n";
  }
  return out;
}

// Copies the table into the form completion::Script takes. Unlike the usage text it includes
// commands without a summary, so help is offered as well. An unknown shell comes back as the error
// of completion::Script.
platform::Result<std::string> CompletionScript(std::string_view shell) {
  std::vector<completion::Command> commands;
  for (const Command& command : kCommands) {
    completion::Command& out = commands.emplace_back();
    out.name = command.name;
    out.description = command.zshSummary;
    // The words are carried over but the aliases are not, so -h and --help are not passed on for
    // completion.
    out.words.assign(command.words.begin(), command.words.end());
    for (const Option& option : command.options)
      out.options.push_back({option.name, option.zshHelp, option.completes});
  }
  return completion::Script(shell, commands);
}

// Returns the exit status of the process. The first element of argv is the program's own name and
// the second the command.
int Dispatch(const std::vector<std::string>& argv) {
  // This check must come first: argv[1] and the start of args at begin() + 2 are valid only with
  // at least two elements. With exactly two, args is empty.
  if (argv.size() < 2) {
    writeOut(STDERR_FILENO, UsageText());
    return 1;
  }
  const std::string& name = argv[1];
  const std::vector<std::string> args(argv.begin() + 2, argv.end());
  const Command* command = find(kCommands, name);
  if (command == nullptr) {
    // An unknown command gets its own message followed by the full usage text, both on standard
    // error, so standard output stays empty.
    writeOut(STDERR_FILENO, platform::Sprintf("chronoset: unknown command %q\n\n", name));
    writeOut(STDERR_FILENO, UsageText());
    return 1;
  }
  // A command with a run function parses its own arguments, and any action it also had would be
  // passed over. A command without one must have an action, since runWithOptions calls it without
  // a check.
  if (command->run != nullptr)
    return command->run(*command, args);
  return runWithOptions(*command, args);
}

}  // namespace chronoset::api
