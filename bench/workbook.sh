#!/usr/bin/env bash
# Times export to a workbook (.xlsx) and an unedited apply from it against the same with the CSV
# file, on gen_repo.py's N commits, and measures chronoset's own peak memory in each.
#
# Usage: bench/workbook.sh [N]            (default: 100000)
#
# Every round runs the four commands in turn (the CSV one first in odd rounds, the workbook one
# first in even ones, so that the machine's load falls on both alike); each ratio (workbook over
# CSV) is taken within a round and the median over the rounds reported with the smallest and the
# largest. The peaks come from one more run of each apply with libpeak.so preloaded. Targets:
# export at most 2.0x, apply at most 1.3x, apply's own peak within 300 bytes a commit and 16 MiB.
#
# Needs: Debian's /usr/bin/python3, GNU time, a built chronoset and libpeak.so (the bench preset).
#
# Environment knobs:
#   ROUNDS         rounds                  (default 3)
#   BUILD_DIR                              (see common.sh)
source "$(dirname "$0")/common.sh"
n=${1:-100000}
rounds=${ROUNDS:-3}
peak=$build/bench/libpeak.so
require "$py" /usr/bin/time "$chronoset" "$peak"
cache=${BENCH_CACHE:-$HOME/.cache/chronoset-bench}
repo=$cache/gen_repo-$(sha256sum "$here/gen_repo.py" | cut -c1-12)-$n
if [ ! -d "$repo" ]; then
  mkdir -p "$cache"
  "$py" "$here/gen_repo.py" "$n" "$repo.tmp" >/dev/null && mv "$repo.tmp" "$repo"
fi
# gen_repo.py writes a bare-like directory of the repository: its work tree is src.
[ -d "$repo/src" ] && repo=$repo/src

seconds() {  # command... : prints the elapsed seconds
  /usr/bin/time -f %e -o "$work/time" "$@" >/dev/null 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; exit 1; }
  cat "$work/time"
}
run() {  # format: one export and one apply, their seconds
  local file=$work/commits.$1
  echo "$(seconds "$chronoset" export -repo "$repo" -o "$file")" \
    "$(seconds "$chronoset" apply -allow-dirty -repo "$repo" -file="$file")"
}
declare -a export_ratio apply_ratio
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then read -r ce ca <<<"$(run csv)"; read -r xe xa <<<"$(run xlsx)"
  else read -r xe xa <<<"$(run xlsx)"; read -r ce ca <<<"$(run csv)"; fi
  echo "round $r: export csv ${ce}s xlsx ${xe}s; apply csv ${ca}s xlsx ${xa}s"
  export_ratio+=("$(awk -v a="$xe" -v b="$ce" 'BEGIN { printf "%.3f", a / b }')")
  apply_ratio+=("$(awk -v a="$xa" -v b="$ca" 'BEGIN { printf "%.3f", a / b }')")
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "%s (%s-%s)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
echo "export xlsx / csv: $(median "${export_ratio[@]}") (target <= 2.0)"
echo "apply xlsx / csv: $(median "${apply_ratio[@]}") (target <= 1.3)"
for format in csv xlsx; do
  rm -f "$work/peak"
  LD_PRELOAD=$peak PEAK_LOG=$work/peak "$chronoset" apply -allow-dirty -repo "$repo" \
    -file="$work/commits.$format" >/dev/null 2>&1
  kib=$(awk -F'\t' '$NF ~ /chronoset apply/ { print $1; exit }' "$work/peak")
  echo "apply from $format: chronoset's own peak $((kib / 1024)) MiB," \
    "$(( (kib * 1024 - 16 * 1048576) / n )) bytes a commit beyond 16 MiB (budget 300)"
done
