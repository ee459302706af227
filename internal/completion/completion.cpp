#include "internal/completion/completion.h"

#include "internal/platform/format.h"
#include "internal/platform/unicode.h"

namespace chronoset::completion {
namespace {

// Lines are appended with their indent given in steps of four spaces.
void line(std::string& out, int depth, std::string_view text) {
  if (!text.empty())
    out.append(static_cast<std::size_t>(depth) * 4, ' ');
  out += text;
  out += '\n';
}

template <class Text>
std::string join(const std::vector<Text>& items, std::string_view separator) {
  std::string out;
  for (const Text& item : items) {
    if (!out.empty())
      out += separator;
    out += item;
  }
  return out;
}

std::vector<std::string_view> commandNames(std::span<const Command> commands) {
  std::vector<std::string_view> names;
  for (const Command& command : commands)
    names.push_back(command.name);
  return names;
}

// The head of the bash function: the command word, then the option whose value is under the
// cursor, in every form the option parser takes. COMP_WORDBREAKS holds "=" by default, so
// "-file=x" arrives as the words "-file" "=" "x", and as "-file" "=" with the cursor on "="
// while nothing follows it yet. A user who took "=" out of COMP_WORDBREAKS gets "-file=x" as
// one word, and the candidates must then carry the "-file=" back.
constexpr std::string_view kBashHead = R"(# bash completion for chronoset

_chronoset() {
    local cur prev
    COMPREPLY=()
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD-1]}"

    if [[ ${COMP_CWORD} -eq 1 ]]; then
        mapfile -t COMPREPLY < <(compgen -W "@COMMANDS@" -- "${cur}")
        return 0
    fi

    local option="${prev}" value="${cur}" attached="" prefix=""
    if [[ ${cur} == "=" ]]; then
        attached=1
        value=""
    elif [[ ${prev} == "=" && ${COMP_CWORD} -gt 2 ]]; then
        attached=1
        option="${COMP_WORDS[COMP_CWORD-2]}"
    elif [[ ${cur} == -*=* ]]; then
        attached=1
        option="${cur%%=*}"
        value="${cur#*=}"
        prefix="${option}="
    fi
    if [[ ${option} == --?* ]]; then
        option="${option#-}"
    fi

    local words="" files=""
)";

// compopt makes readline treat the candidates as file names: it escapes special characters and
// ends a directory with "/" instead of a space. Outside a completion (a test driving the
// function) compopt fails, and the candidates are the same. Behind a "-file=" prefix readline
// no longer sees the directories, so they are marked here.
constexpr std::string_view kBashTail = R"(
    if [[ -n ${files} ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "${value}")
        if [[ -n ${prefix} ]]; then
            local i
            for i in "${!COMPREPLY[@]}"; do
                if [[ -d ${COMPREPLY[i]} ]]; then
                    COMPREPLY[i]+=/
                fi
                COMPREPLY[i]="${prefix}${COMPREPLY[i]}"
            done
            if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == */ ]]; then
                compopt -o nospace 2>/dev/null || true
            fi
        fi
    elif [[ -n ${attached} ]]; then
        return 0
    elif [[ ${cur} == --* ]]; then
        mapfile -t COMPREPLY < <(compgen -P - -W "${words}" -- "${cur#-}")
    else
        mapfile -t COMPREPLY < <(compgen -W "${words}" -- "${cur}")
    fi
}

complete -F _chronoset chronoset
)";

std::string bashScript(std::span<const Command> commands) {
  std::string out(kBashHead);
  out.replace(out.find("@COMMANDS@"), 10, join(commandNames(commands), " "));
  line(out, 1, "case \"${COMP_WORDS[1]}\" in");
  for (const Command& command : commands) {
    if (command.options.empty() && command.words.empty())
      continue;
    line(out, 2, std::string(command.name) + ")");
    if (!command.options.empty()) {
      std::vector<std::string> words;
      std::vector<std::string> paths;
      for (const Option& option : command.options) {
        words.push_back(std::string("-").append(option.name));
        if (option.value != Value::None)
          paths.push_back(words.back());
      }
      line(out, 3, "case \"${option}\" in");
      if (!paths.empty()) {
        line(out, 4, join(paths, "|") + ")");
        line(out, 5, "files=1");
        line(out, 5, ";;");
      }
      line(out, 4, "*)");
      line(out, 5, "words=\"" + join(words, " ") + "\"");
      line(out, 5, ";;");
      line(out, 3, "esac");
    } else {
      line(out, 3, "if [[ ${COMP_CWORD} -eq 2 ]]; then");
      line(out, 4, "words=\"" + join(command.words, " ") + "\"");
      line(out, 3, "fi");
    }
    line(out, 3, ";;");
  }
  line(out, 1, "esac");
  out += kBashTail;
  return out;
}

// One option as _arguments specifications, in the single- and the double-dash form, each
// excluding the other once one is on the line. "=" after the name takes the value either after
// "=" in the same word or as the next word.
void zshOption(std::string& out, const Option& option, bool last) {
  const std::string name(option.name);
  const std::string exclusion = "(-" + name + " --" + name + ")";
  std::string tail = std::string("[").append(option.description) + "]";
  if (option.value == Value::File)
    tail = "=" + tail + ":file:_files";
  else if (option.value == Value::Directory)
    tail = "=" + tail + ":directory:_directories";
  line(out, 6, "'" + exclusion + "-" + name + tail + "' \\");
  line(out, 6, "'" + exclusion + "--" + name + tail + "'" + (last ? "" : " \\"));
}

constexpr std::string_view kZshHead = R"(#compdef chronoset

_chronoset() {
    local context state state_descr line
    typeset -A opt_args
    local -a commands
    commands=(
)";

constexpr std::string_view kZshMiddle = R"(    )

    _arguments -C \
        '1: :->command' \
        '*:: :->args'

    case $state in
        command)
            _describe 'command' commands
            ;;
        args)
            case $words[1] in
)";

constexpr std::string_view kZshTail = R"(            esac
            ;;
    esac
}

_chronoset "$@"
)";

std::string zshScript(std::span<const Command> commands) {
  std::string out(kZshHead);
  for (const Command& command : commands)
    line(out, 2,
         std::string("'").append(command.name) + ":" + std::string(command.description) + "'");
  out += kZshMiddle;
  for (const Command& command : commands) {
    if (command.options.empty() && command.words.empty())
      continue;
    line(out, 4, std::string(command.name) + ")");
    if (!command.options.empty()) {
      line(out, 5, "_arguments \\");
      for (std::size_t i = 0; i < command.options.size(); ++i)
        zshOption(out, command.options[i], i + 1 == command.options.size());
    } else {
      line(out, 5, "_arguments '1: :(" + join(command.words, " ") + ")'");
    }
    line(out, 5, ";;");
  }
  out += kZshTail;
  return out;
}

}  // namespace

platform::Result<std::string> Script(std::string_view shell, std::span<const Command> commands) {
  const std::string name = platform::ToLower(platform::TrimSpace(shell));
  if (name == "zsh")
    return zshScript(commands);
  if (name == "bash")
    return bashScript(commands);
  return platform::Fail(platform::Errorf("unsupported shell %q (use bash or zsh)", shell));
}

}  // namespace chronoset::completion
