#include "internal/completion/completion.h"

#include "internal/platform/format.h"
#include "internal/platform/unicode.h"

namespace chronoset::completion {
namespace {

// mapfile keeps file names with spaces or glob characters as single candidates.
constexpr std::string_view kBashScript = R"(# bash completion for chronoset

_chronoset() {
    local cur prev
    COMPREPLY=()
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD-1]}"

    if [[ ${COMP_CWORD} -eq 1 ]]; then
        mapfile -t COMPREPLY < <(compgen -W "export apply completion help" -- "${cur}")
        return 0
    fi

    case "${COMP_WORDS[1]}" in
        export)
            case "${prev}" in
                -o|-repo)
                    mapfile -t COMPREPLY < <(compgen -f -- "${cur}")
                    ;;
                *)
                    mapfile -t COMPREPLY < <(compgen -W "-o -repo" -- "${cur}")
                    ;;
            esac
            ;;
        apply)
            case "${prev}" in
                -file|-repo)
                    mapfile -t COMPREPLY < <(compgen -f -- "${cur}")
                    ;;
                *)
                    mapfile -t COMPREPLY < <(compgen -W "-file -repo -allow-dirty" -- "${cur}")
                    ;;
            esac
            ;;
        completion)
            if [[ ${COMP_CWORD} -eq 2 ]]; then
                mapfile -t COMPREPLY < <(compgen -W "bash zsh" -- "${cur}")
            fi
            ;;
    esac
}

complete -F _chronoset chronoset
)";

constexpr std::string_view kZshScript = R"(#compdef chronoset

_chronoset() {
    local context state state_descr line
    typeset -A opt_args
    local -a commands
    commands=(
        'export:Export HEAD commit history to CSV'
        'apply:Rewrite commit metadata from edited CSV'
        'completion:Generate shell completion script'
        'help:Show help'
    )

    _arguments -C \
        '1: :->command' \
        '*:: :->args'

    case $state in
        command)
            _describe 'command' commands
            ;;
        args)
            case $words[1] in
                export)
                    _arguments \
                        '-o[Output CSV file]:file:_files' \
                        '-repo[Path to git repository]:directory:_directories'
                    ;;
                apply)
                    _arguments \
                        '-file[Path to edited CSV file]:file:_files' \
                        '-repo[Path to git repository]:directory:_directories' \
                        '-allow-dirty[Allow dirty working tree]'
                    ;;
                completion)
                    _arguments '1: :(bash zsh)'
                    ;;
            esac
            ;;
    esac
}

_chronoset "$@"
)";

}  // namespace

platform::Result<std::string> Script(std::string_view shell) {
  const std::string name = platform::ToLower(platform::TrimSpace(shell));
  if (name == "zsh")
    return std::string(kZshScript);
  if (name == "bash")
    return std::string(kBashScript);
  return platform::Fail(platform::Errorf("unsupported shell %q (use bash or zsh)", shell));
}

}  // namespace chronoset::completion
