#!/usr/bin/env bash
# Times chronoset against the floor of its git processes, on synthetic repositories.
#
# Usage: bench/run.sh [N...]            (default: 1000 5000 20000)
#
# For each N, on fresh copies of one generated repository: `chronoset export`, the export floor,
# `chronoset apply` of a CSV that gives every tenth commit a new author, the apply floor, and
# `git filter-branch --env-filter` making the same rewrite. The rewrites must produce the same
# new tip, which is checked before anything is timed (filter-branch's at the first size only).
# Every round runs each command once under hyperfine, the order reversed from round to round, so
# that the machine's load falls on both sides of a comparison alike; ratios are taken within a
# round.
#
# Later sizes also time the first size's export in each of their rounds, so that the cost per
# commit at two sizes is compared within one round too. At one size (5000) the rounds also time
# apply and its floor with only the first row edited (every commit recreated) and with only the
# last row edited (every other commit kept), each pair checked first to make the same new tip.
# The microbenchmarks run at the end.
#
# Needs: hyperfine, gnuplot, GNU time (/usr/bin/time), Debian's /usr/bin/python3, and the
# `bench` preset built (cmake --preset bench && cmake --build --preset bench).
#
# Environment knobs:
#   ROUNDS         rounds per N            (default 7 for N <= 1000, 5 for N <= 5000, else 3)
#   FB_ROUNDS      rounds that include filter-branch   (default 3 for N <= 1000, else 2)
#   APPLY_MAX_N    largest N for apply and filter-branch (default 5000)
#   ONE_ROW_N      the N at which the first-row and last-row edits are timed (default 5000)
#   CASES          which comparisons run: any of export, apply, one_row (default all three);
#                  e.g. CASES=one_row ROUNDS=2 bench/run.sh 5000 for the one-row edits alone
#   BUILD_DIR, RESULTS_DIR                             (see common.sh)
source "$(dirname "$0")/common.sh"
apply_max=${APPLY_MAX_N:-5000}
one_row_n=${ONE_ROW_N:-5000}
cases=" ${CASES:-export apply one_row} "
has_case() { [[ $cases == *" $1 "* ]]; }
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 5000 20000)
require hyperfine gnuplot /usr/bin/time "$py" "$chronoset" "$floor" "$build/bench/micro_bench"

mkdir -p "$results"

# Replaces the working copy with a fresh one before every timed run.
cat >"$work/reset.sh" <<'EOF'
#!/bin/sh
set -e
rm -rf "$1/repo"
cp -a "$1/pristine" "$1/repo"
EOF
chmod +x "$work/reset.sh"

peak_rss_kib() {  # command... ; prints the maximum resident set size in KiB
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" ||
    { cat "$work/stderr.txt" >&2; return 1; }
  awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt"
}

{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "nproc: $(nproc)"
  echo "cpu: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)"
  echo "memory: $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
  echo "kernel: $(uname -sr)"
  echo "git: $(git --version)"
  echo "hyperfine: $(hyperfine --version)"
  echo "compiler: $(awk -F= '/CMAKE_CXX_COMPILER:/ {print $2}' "$build/CMakeCache.txt")" \
    "($(awk -F= '/CMAKE_BUILD_TYPE:/ {print $2}' "$build/CMakeCache.txt"))"
  echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$work/machine.txt"

base=${sizes[0]}
for n in "${sizes[@]}"; do
  d=$work/n$n
  mkdir -p "$d"
  echo "== N=$n: generating" >&2
  "$py" "$here/gen_repo.py" "$n" "$d/pristine"
  listed=$(git -C "$d/pristine" rev-list --count HEAD)
  [ "$listed" -eq "$n" ] || { echo "run.sh: generated $listed commits, not $n" >&2; exit 1; }

  "$work/reset.sh" "$d"
  export_rss=$(peak_rss_kib "$chronoset" export -repo "$d/repo" -o "$d/export.csv")
  csv_bytes=$(stat -c %s "$d/export.csv")
  "$py" "$here/edit_csv.py" "$d/export.csv" "$d/edited.csv" "$d/floor-edits" "$d/env-filter.sh"

  apply_rss=
  do_apply=0
  if [ "$n" -le "$apply_max" ] && has_case apply; then
    do_apply=1
    echo "== N=$n: checking that the rewrites agree" >&2
    old_tip=$(git -C "$d/pristine" rev-parse HEAD)
    "$work/reset.sh" "$d"
    apply_rss=$(peak_rss_kib "$chronoset" apply -repo "$d/repo" -file "$d/edited.csv")
    tip_apply=$(git -C "$d/repo" rev-parse main)
    "$work/reset.sh" "$d"
    "$floor" apply "$d/repo" "$d/floor-edits"
    tip_floor=$(git -C "$d/repo" rev-parse main)
    # filter-branch is slow: its result is checked at the first size only.
    tip_fb=$tip_apply
    if [ "$n" = "$base" ]; then
      "$work/reset.sh" "$d"
      git -C "$d/repo" filter-branch -f --env-filter ". '$d/env-filter.sh'" main >/dev/null 2>&1
      tip_fb=$(git -C "$d/repo" rev-parse main)
    fi
    if [ "$tip_apply" = "$old_tip" ] || [ "$tip_apply" != "$tip_floor" ] ||
       [ "$tip_apply" != "$tip_fb" ]; then
      echo "run.sh: rewrites disagree: apply $tip_apply, floor $tip_floor," \
        "filter-branch $tip_fb (old $old_tip)" >&2
      exit 1
    fi
  fi

  do_one_row=0
  if [ "$n" = "$one_row_n" ] && has_case one_row; then
    do_one_row=1
    old_tip=$(git -C "$d/pristine" rev-parse HEAD)
    for rows in first last; do
      echo "== N=$n: checking that the rewrites agree, $rows row edited" >&2
      "$py" "$here/edit_csv.py" "$d/export.csv" "$d/$rows.csv" "$d/$rows-edits" \
        "$d/$rows-env-filter.sh" "$rows"
      "$work/reset.sh" "$d"
      "$chronoset" apply -repo "$d/repo" -file "$d/$rows.csv" 2>/dev/null
      tip_apply=$(git -C "$d/repo" rev-parse main)
      "$work/reset.sh" "$d"
      "$floor" apply "$d/repo" "$d/$rows-edits"
      tip_floor=$(git -C "$d/repo" rev-parse main)
      if [ "$tip_apply" = "$old_tip" ] || [ "$tip_apply" != "$tip_floor" ]; then
        echo "run.sh: $rows-row rewrites disagree: apply $tip_apply, floor $tip_floor" \
          "(old $old_tip)" >&2
        exit 1
      fi
    done
  fi

  rounds=${ROUNDS:-$([ "$n" -le 1000 ] && echo 7 || { [ "$n" -le 5000 ] && echo 5 || echo 3; })}
  fb_rounds=${FB_ROUNDS:-$([ "$n" -le 1000 ] && echo 3 || echo 2)}
  for ((r = 1; r <= rounds; r++)); do
    names=()
    cmds=()
    if has_case export; then
      names+=(export export_floor)
      cmds+=("$chronoset export -repo $d/repo -o $d/out.csv" "$floor export $d/repo")
    fi
    if [ "$n" != "$base" ] && has_case export; then
      # The first N's export again, so that the cost per commit compares within one round.
      names+=("export_n$base")
      cmds+=("$chronoset export -repo $work/n$base/pristine -o $d/out-n$base.csv")
    fi
    if [ "$do_apply" = 1 ]; then
      names+=(apply apply_floor)
      cmds+=("$chronoset apply -repo $d/repo -file $d/edited.csv"
             "$floor apply $d/repo $d/floor-edits")
      if [ "$r" -le "$fb_rounds" ]; then
        names+=(filter_branch)
        cmds+=("git -C $d/repo filter-branch -f --env-filter '. $d/env-filter.sh' main")
      fi
    fi
    if [ "$do_one_row" = 1 ]; then
      for rows in first last; do
        names+=("apply_$rows" "apply_floor_$rows")
        cmds+=("$chronoset apply -repo $d/repo -file $d/$rows.csv"
               "$floor apply $d/repo $d/$rows-edits")
      done
    fi
    args=()
    count=${#names[@]}
    [ "$count" -gt 0 ] || break
    for ((i = 0; i < count; i++)); do
      # Odd rounds run the list forwards, even rounds backwards.
      k=$(( r % 2 == 1 ? i : count - 1 - i ))
      args+=(-n "${names[k]}" "${cmds[k]}")
    done
    echo "== N=$n: round $r of $rounds (load $(cut -d' ' -f1 /proc/loadavg))" >&2
    hyperfine -N --runs 1 --style basic --prepare "$work/reset.sh $d" \
      --export-json "$d/round$r.json" "${args[@]}" >"$d/round$r.log" 2>&1 ||
      { cat "$d/round$r.log" >&2; exit 1; }
  done

  {
    echo "n=$n"
    echo "csv_bytes=$csv_bytes"
    echo "export_rss_kib=$export_rss"
    echo "apply_rss_kib=$apply_rss"
  } >"$d/facts.txt"
done

echo "== microbenchmarks" >&2
"$build/bench/micro_bench" --benchmark_format=json --benchmark_out="$work/micro.json" \
  --benchmark_out_format=json >/dev/null

echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$work/machine.txt"
"$py" "$here/report.py" "$work" "$results"
echo "== report: $results/results.md" >&2
