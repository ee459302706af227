#!/usr/bin/env bash
# What -tags costs on a history shaped like git/git's: N commits (bench/gen_real_history.py) with
# T annotated tags spread over them, every tenth signed and every second one tagged by the author
# whose email is replaced everywhere. Each round applies the same edited file with
# `-committer` and with `-committer -tags`, each on a fresh copy, in alternating order, and the
# ratio is taken within the round. The git processes of each run are counted with GIT_TRACE.
#
# Usage: bench/tags.sh [N] [T]          (default: 100000 1000)
# Needs: GNU time (/usr/bin/time), Debian's /usr/bin/python3, the bench preset built.
# Environment: ROUNDS (default 3), BUILD_DIR, RESULTS_DIR (see common.sh).
source "$(dirname "$0")/common.sh"
n=${1:-100000}
t=${2:-1000}
rounds=${ROUNDS:-3}
require /usr/bin/time "$py" "$chronoset"
mkdir -p "$results"

"$py" "$here/gen_real_history.py" "$n" "$work/pristine" >/dev/null
cd "$work/pristine"
git gc -q
step=$(($(git rev-list --first-parent --count main) / t))
signature='-----BEGIN PGP SIGNATURE-----

iQEzBAABCAAdFiEEexampleexampleexampleexampleexampleFAmV0ZXN0
=abcd
-----END PGP SIGNATURE-----'
# The tag objects through one hash-object, the references through one update-ref.
git rev-list --first-parent --reverse main | awk -v s="$step" 'NR % s == 0' | head -n "$t" >"$work/tagged"
i=0
while read -r commit; do
  i=$((i + 1))
  tagger="Release Bot <bot@example.com>"
  [ $((i % 2)) -eq 0 ] && tagger="Jane Doe <jane@example.com>"
  sig=
  [ $((i % 10)) -eq 0 ] && sig=$signature
  printf 'object %s\ntype commit\ntag v%d\ntagger %s %d +0000\n\nrelease %d\n%s' \
    "$commit" "$i" "$tagger" $((1262304000 + i)) "$i" "${sig:+$sig
}" >"$work/tag-$i"
  echo "$work/tag-$i"
done <"$work/tagged" | git hash-object -t tag -w --stdin-paths | awk '{print "create refs/tags/v" NR " " $1}' |
  git update-ref --stdin
git gc -q
"$chronoset" export -o "$work/commits.csv" 2>/dev/null
sed 's/"jane@example.com"/"jane@example.org"/' "$work/commits.csv" >"$work/edited.csv"
cd "$work"

# Runs one apply on a fresh copy; prints its wall-clock seconds.
run() {  # options...
  rm -rf "$work/repo" && cp -a "$work/pristine" "$work/repo"
  /usr/bin/time -f %e -o "$work/time" "$chronoset" apply -repo "$work/repo" -committer "$@" \
    -file "$work/edited.csv" 2>"$work/log" >/dev/null || { cat "$work/log" >&2; exit 1; }
  cp "$work/log" "$work/log.${1:-plain}"
  cat "$work/time"
}
# The git processes one apply starts.
processes() {  # options...
  rm -rf "$work/repo" && cp -a "$work/pristine" "$work/repo"
  GIT_TRACE="$work/trace" "$chronoset" apply -repo "$work/repo" -committer "$@" \
    -file "$work/edited.csv" 2>/dev/null
  grep -c 'built-in: git' "$work/trace"
  rm -f "$work/trace"
}

out=$results/tags.md
{
  echo "# -tags on $n commits with $t annotated tags"
  echo
  echo "$(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores, $(git --version), load at start" \
    "$(cut -d' ' -f1-3 /proc/loadavg)."
  echo "One author's email replaced in every row; \`apply -committer\` against"
  echo "\`apply -committer -tags\` (which also rewrites the tagger lines of that author's tags)."
  echo
  echo "git processes: $(processes) without -tags, $(processes -tags) with -tags."
  echo
  echo "| round | without -tags (s) | with -tags (s) | ratio |"
  echo "|---|---|---|---|"
  for r in $(seq "$rounds"); do
    if [ $((r % 2)) -eq 1 ]; then
      a=$(run); b=$(run -tags)
    else
      b=$(run -tags); a=$(run)
    fi
    echo "| $r | $a | $b | $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.3f", b / a}') |"
  done
  echo
  echo "Closing line of the last run with -tags:"
  echo
  echo '```'
  grep 'rewrote commit history' "$work/log.-tags" | sed 's/^[^ ]* [^ ]* //'
  echo '```'
} >"$out"
cat "$out"
