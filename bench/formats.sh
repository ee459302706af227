#!/usr/bin/env bash
# Times chronoset in a SHA-256 repository against the same history in a SHA-1 one.
#
# Usage: bench/formats.sh [N]            (default: 20000)
#
# gen_repo.py writes the same N commits twice, once in each object format. Every round times, on
# fresh copies, in both repositories: `chronoset export`, and a full rewrite (`chronoset apply`
# with every row of one author given a new email, the root commit among them: every commit
# recreated, as edit_csv.py's "email" edit). The four runs go in reversed order every other round,
# so that the machine's load falls on both formats alike; each ratio (SHA-256 over SHA-1) is taken
# within a round, and the median over the rounds is reported with the smallest and the largest,
# for the elapsed time and for the processor time (user and system, chronoset and the git
# processes it waited for), which the load of a shared machine disturbs less.
# Before the rounds, both rewrites must recreate every commit and the SHA-256 one must leave
# `git fsck --strict` clean.
#
# Needs: Debian's /usr/bin/python3, GNU time (/usr/bin/time) and a built chronoset (BUILD_DIR, default build/bench; the
# release preset's build/release serves as well).
#
# Environment knobs:
#   ROUNDS         rounds                  (default 5)
#   BUILD_DIR                              (see common.sh)
source "$(dirname "$0")/common.sh"
n=${1:-20000}
rounds=${ROUNDS:-5}
require "$py" /usr/bin/time "$chronoset"

cat >"$work/reset.sh" <<'EOF'
#!/bin/sh
set -e
rm -rf "$1/repo"
cp -a "$1/pristine" "$1/repo"
EOF
chmod +x "$work/reset.sh"

fail() { echo "formats.sh: $*" >&2; exit 1; }

for format in sha1 sha256; do
  d=$work/$format
  mkdir -p "$d"
  echo "== $format: generating $n commits" >&2
  "$py" "$here/gen_repo.py" "$n" "$d/pristine" "$format"
  [ "$(git -C "$d/pristine" rev-parse --show-object-format)" = "$format" ] ||
    fail "$d/pristine is not a $format repository"
  "$work/reset.sh" "$d"
  "$chronoset" export -repo "$d/repo" -o "$d/export.csv" 2>/dev/null
  "$py" "$here/edit_csv.py" "$d/export.csv" "$d/email.csv" "$d/email-edits" email "$d/callback.py"
  "$chronoset" apply -repo "$d/repo" -file "$d/email.csv" 2>"$d/stderr.txt" ||
    { cat "$d/stderr.txt" >&2; exit 1; }
  grep -q " commits=$n changed=" "$d/stderr.txt" || fail "$format: $(cat "$d/stderr.txt")"
  [ "$(git -C "$d/repo" rev-list --count main)" = "$n" ] || fail "$format: the rewrite lost commits"
  [ "$(git -C "$d/repo" rev-list --max-parents=0 main)" != \
    "$(git -C "$d/pristine" rev-list --max-parents=0 main)" ] || fail "$format: the root was kept"
  git -C "$d/repo" fsck --strict --no-progress >/dev/null || fail "$format: fsck after the rewrite"
done

# The seconds that one run of a command takes on a fresh copy, elapsed and of processor time
# (user and system, its own and its waited-for children's), as "elapsed/processor".
timed() {  # dir command...
  local d=$1
  shift
  "$work/reset.sh" "$d"
  /usr/bin/time -f '%e %U %S' -o "$d/time.txt" "$@" >/dev/null 2>"$d/stderr.txt" ||
    { cat "$d/stderr.txt" >&2; exit 1; }
  awk '{printf "%.2f/%.2f", $1, $2 + $3}' "$d/time.txt"
}

names=(export_sha1 export_sha256 rewrite_sha1 rewrite_sha256)
run() {  # name
  local format=${1#*_} d
  d=$work/$format
  case $1 in
    export_*) timed "$d" "$chronoset" export -repo "$d/repo" -o "$d/out.csv" ;;
    rewrite_*) timed "$d" "$chronoset" apply -repo "$d/repo" -file "$d/email.csv" ;;
  esac
}

echo "round ${names[*]}" >"$work/times.txt"
for ((r = 1; r <= rounds; r++)); do
  declare -A t=()
  for ((i = 0; i < ${#names[@]}; i++)); do
    name=${names[$(( r % 2 == 1 ? i : ${#names[@]} - 1 - i ))]}
    t[$name]=$(run "$name")
  done
  echo "$r ${t[export_sha1]} ${t[export_sha256]} ${t[rewrite_sha1]} ${t[rewrite_sha256]}" |
    tee -a "$work/times.txt" >&2
  unset t
done

echo "N=$n, $rounds rounds, $(git --version), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "seconds per round, elapsed/processor: ${names[*]}"
tail -n +2 "$work/times.txt"
"$py" - "$work/times.txt" <<'EOF'
import statistics
import sys

rows = [line.split() for line in open(sys.argv[1]).read().splitlines()[1:]]
for name, sha1, sha256 in (("export", 1, 2), ("rewrite", 3, 4)):
    for kind, k in (("elapsed", 0), ("processor", 1)):
        seconds = lambda r, column: float(r[column].split("/")[k])
        ratios = sorted(seconds(r, sha256) / seconds(r, sha1) for r in rows)
        print(f"{name} {kind}: sha256/sha1 median {statistics.median(ratios):.3f} "
              f"(min {ratios[0]:.3f}, max {ratios[-1]:.3f}); median seconds "
              f"sha1 {statistics.median(seconds(r, sha1) for r in rows):.2f}, "
              f"sha256 {statistics.median(seconds(r, sha256) for r in rows):.2f}")
EOF
