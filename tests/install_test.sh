#!/usr/bin/env bash
# Installs the build into a temporary prefix and packs it as a .deb, then checks what a user
# gets: a program that runs, completion scripts equal to what it prints, a manual page that
# renders without warnings.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d /tmp/chronoset-install-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

check_tree() {  # root prefix zsh_dir
  local root=$1 zsh_dir=$2
  local bin="$root/bin/chronoset"
  [ -x "$bin" ] || fail "$bin missing"
  "$bin" completion bash | cmp - "$root/share/bash-completion/completions/chronoset" ||
    fail "bash completion differs from what the program prints"
  "$bin" completion zsh | cmp - "$root/share/zsh/$zsh_dir/_chronoset" ||
    fail "zsh completion differs from what the program prints"
  local man="$root/share/man/man1/chronoset.1"
  warnings=$(groff -man -ww -z "$man" 2>&1) || fail "groff failed: $warnings"
  [ -z "$warnings" ] || fail "groff warnings: $warnings"
  MANWIDTH=80 man -l "$man" 2>"$tmp/man.err" | grep -q '^NAME' || fail "man -l did not render"
  [ ! -s "$tmp/man.err" ] || fail "man -l warned: $(cat "$tmp/man.err")"
  # The installed program works on a real repository.
  local repo="$tmp/repo-$zsh_dir"
  git init -q "$repo"
  GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C "$repo" -c user.name=A \
    -c user.email=a@example.com commit -q --allow-empty -m first
  out=$("$bin" export -repo "$repo" 2>/dev/null)
  [ "$(printf '%s\n' "$out" | wc -l)" -eq 2 ] || fail "export from the installed program: $out"
}

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
check_tree "$tmp/prefix" site-functions
[ "$(cd "$tmp/prefix" && find . -type f | sort | tr '\n' ' ')" = \
  "./bin/chronoset ./share/bash-completion/completions/chronoset ./share/man/man1/chronoset.1 ./share/zsh/site-functions/_chronoset " ] ||
  fail "unexpected installed files: $(cd "$tmp/prefix" && find . -type f | sort)"

cpack --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >/dev/null
deb=$(ls "$tmp"/pkg/chronoset_*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort > "$tmp/contents"
printf '%s\n' ./usr/bin/chronoset ./usr/share/bash-completion/completions/chronoset \
  ./usr/share/man/man1/chronoset.1 ./usr/share/zsh/vendor-completions/_chronoset |
  cmp - "$tmp/contents" || fail "package holds: $(cat "$tmp/contents")"
dpkg-deb -f "$deb" Depends | grep -q 'git' || fail "package does not depend on git"
dpkg-deb -x "$deb" "$tmp/deb"
check_tree "$tmp/deb/usr" vendor-completions
echo "install and package: ok"
