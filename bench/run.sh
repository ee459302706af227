#!/usr/bin/env bash
# Times chronoset against bare git and against git filter-repo, on synthetic repositories.
#
# Usage: bench/run.sh [N...]            (default: 1000 100000 1000000)
#
# For each N, on fresh copies of one generated repository, side by side in every round:
#   export          `chronoset export`                  against git_log: one `git log -z`
#   export_floor    the git commands of export alone      with export's fields, output dropped
#   apply           `chronoset apply` of the file as exported (nothing changes), against git_log
#   apply_floor     the git commands of that apply alone
#   rewrite         `chronoset apply` giving one author (every eighth commit or so, the root commit
#                   among them) a new email: every commit recreated
#   rewrite_floor   the git commands of that rewrite alone
#   filter_repo     `git filter-repo --force --email-callback` making the same change; it also
#                   writes a replace ref per commit, expires the reflogs and repacks
#   filter_repo_partial   the same with --partial, which skips those three: the same work as apply
#   apply_last      `chronoset apply` with only the last row edited, against apply
# Before anything is timed, each of export, apply and rewrite (and their floors, git_log and both
# filter-repo runs) runs once under GNU time with GIT_TRACE set: its peak memory and its number of
# git processes; besides, each process's own peak (libpeak.so preloaded) and the memory of the
# whole process tree at the same moment (tree_peak.py); the rewrites must all make the same new
# tip, and the unedited apply must keep the old one. Each generated history is kept in BENCH_CACHE
# (default ~/.cache/chronoset-bench), under the generator's own hash, and generated only once: the
# million-commit one takes about three minutes. Every round runs each command once under hyperfine, the order reversed from round to
# round, so that the machine's load falls on both sides of a comparison alike; ratios are taken
# within a round. Later sizes also time the first size's export in each of their rounds, so that
# the cost per commit at two sizes is compared within one round too. The microbenchmarks run at
# the end.
#
# Needs: hyperfine, gnuplot, GNU time (/usr/bin/time), git-filter-repo, Debian's /usr/bin/python3,
# and the `bench` preset built (cmake --preset bench && cmake --build --preset bench).
#
# Environment knobs:
#   ROUNDS         rounds per N            (default 7 for N <= 1000, 5 for N <= 20000, 3 for
#                                           N <= 100000, else 1)
#   FR_ROUNDS      rounds that include the two filter-repo runs   (default: every round)
#   CASES          which comparisons run: any of export, apply, rewrite, last (default all four)
#   MICRO          0 skips the microbenchmarks
#   BUILD_DIR, RESULTS_DIR                             (see common.sh)
source "$(dirname "$0")/common.sh"
cases=" ${CASES:-export apply rewrite last} "
has_case() { [[ $cases == *" $1 "* ]]; }
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 100000 1000000)
peak=$build/bench/libpeak.so
require hyperfine gnuplot /usr/bin/time git-filter-repo "$py" "$chronoset" "$floor" "$peak"
cache=${BENCH_CACHE:-$HOME/.cache/chronoset-bench}
[ "${MICRO:-1}" = 0 ] || require "$build/bench/micro_bench"

mkdir -p "$results"

# Replaces the working copy with a fresh one before every timed run.
cat >"$work/reset.sh" <<'EOF'
#!/bin/sh
set -e
rm -rf "$1/repo"
cp -a "$1/pristine" "$1/repo"
EOF
chmod +x "$work/reset.sh"

{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "nproc: $(nproc)"
  echo "cpu: $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)"
  echo "memory: $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
  echo "kernel: $(uname -sr)"
  echo "git: $(git --version)"
  echo "git-filter-repo: $(dpkg-query -W -f='${Version}' git-filter-repo 2>/dev/null || echo '?')"
  echo "hyperfine: $(hyperfine --version)"
  echo "compiler: $(awk -F= '/CMAKE_CXX_COMPILER:/ {print $2}' "$build/CMakeCache.txt")" \
    "($(awk -F= '/CMAKE_BUILD_TYPE:/ {print $2}' "$build/CMakeCache.txt"))"
  echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$work/machine.txt"

# export's fields in one git log, with the settings chronoset pins on every git command.
log_format='--format=%H%n%ad%n%cd%n%an%n%ae%n%cn%n%ce%n%P%n%T%n%e%n%at%n%ct%n%<(1,trunc)%s%n%B'
pinned='-c log.showSignature=false -c i18n.logOutputEncoding=UTF-8 -c log.mailmap=false
  -c color.ui=never -c color.diff=never -c core.quotePath=true -c diff.relative=false
  -c core.packedGitWindowSize=8m -c core.packedGitLimit=32m'

# Runs one command on a fresh copy under GNU time, with GIT_TRACE appending to a file, and writes
# to the size's facts its peak memory (KiB), its number of git processes (each git process traces
# one "built-in" line, or one "exec" line when it hands over to a git-* program such as
# git-filter-repo) and those processes by subcommand.
measure() {  # name command...
  local name=$1 trace=$d/trace-$1.txt
  shift
  "$work/reset.sh" "$d"
  rm -f "$trace"
  rm -f "$d/peak-$name.txt"
  GIT_TRACE=$trace LD_PRELOAD=$peak PEAK_LOG=$d/peak-$name.txt \
    /usr/bin/time -v -o "$d/time-$name.txt" "$@" >/dev/null 2>"$d/stderr.txt" &
  local pid=$!
  "$py" "$here/tree_peak.py" "$pid" >"$d/together-$name.txt" &
  local sampler=$!
  wait "$pid" || { cat "$d/stderr.txt" >&2; exit 1; }
  wait "$sampler"
  {
    # Each process's own peak (KiB): the command's own process (chronoset, the floor or
    # filter-repo's python), the largest git process, and all git processes added up.
    awk -F'\t' -v name="$name" '
      { n = split($NF, argv, " "); prog = argv[1]; sub(/.*\//, "", prog) }
      prog == "time" { next }
      prog == "git" { if ($1 > git) git = $1; sum += $1; next }
      { if ($1 > own) own = $1 }
      END { printf "own_kib_%s=%d\ngit_max_kib_%s=%d\ngit_sum_kib_%s=%d\n", name, own, name, git, name, sum }
    ' "$d/peak-$name.txt"
    sed "s/^/together_/; s/_kib=/_kib_$name=/" "$d/together-$name.txt"
    echo "rss_kib_$name=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$d/time-$name.txt")"
    echo "spawns_$name=$(grep -c -E ' trace: (built-in|exec): ' "$trace")"
    echo "spawns_by_$name=$(grep -o -E ' trace: (built-in|exec): git[ -][a-z-]+' "$trace" |
      sed -E 's/.*git[ -]//' | sort | uniq -c | awk '{printf "%s%s %s", (NR > 1 ? ", " : ""), $2, $1}')"
  } >>"$d/facts.txt"
}

base=${sizes[0]}
for n in "${sizes[@]}"; do
  d=$work/n$n
  mkdir -p "$d"
  cached=$cache/gen_repo-$(sha256sum "$here/gen_repo.py" | cut -c1-12)-$n
  if [ ! -d "$cached" ]; then
    echo "== N=$n: generating into $cached" >&2
    mkdir -p "$cache"
    rm -rf "$cached.tmp"
    "$py" "$here/gen_repo.py" "$n" "$cached.tmp"
    mv "$cached.tmp" "$cached"
  fi
  rm -rf "$d/pristine"
  cp -a "$cached" "$d/pristine"
  listed=$(git -C "$d/pristine" rev-list --count HEAD)
  [ "$listed" -eq "$n" ] || { echo "run.sh: generated $listed commits, not $n" >&2; exit 1; }
  old_tip=$(git -C "$d/pristine" rev-parse HEAD)
  echo "n=$n" >"$d/facts.txt"

  declare -A cmd=(
    [export]="$chronoset export -repo $d/repo -o $d/out.csv"
    [export_floor]="$floor export $d/repo"
    [git_log]="git -C $d/repo $(echo $pinned) log -z --date=raw $log_format HEAD"
    [export_n$base]="$chronoset export -repo $work/n$base/pristine -o $d/out-n$base.csv"
    [apply]="$chronoset apply -repo $d/repo -file $d/export.csv"
    [apply_floor]="$floor apply $d/repo $d/none-edits"
    [rewrite]="$chronoset apply -repo $d/repo -file $d/email.csv"
    [rewrite_floor]="$floor apply $d/repo $d/email-edits"
    [filter_repo]="git -C $d/repo filter-repo --quiet --force --email-callback $d/callback.py"
    [filter_repo_partial]="git -C $d/repo filter-repo --quiet --force --partial
      --email-callback $d/callback.py"
    [apply_last]="$chronoset apply -repo $d/repo -file $d/last.csv"
  )
  run_once() {  # name ; measure with the command of that name, split at white space
    local -a argv
    read -r -d '' -a argv <<<"${cmd[$1]}" || true
    measure "$1" "${argv[@]}"
  }
  tip() { git -C "$d/repo" rev-parse main; }
  disagree() { echo "run.sh: N=$n: $*" >&2; exit 1; }

  echo "== N=$n: peak memory, git processes, and whether the rewrites agree" >&2
  run_once export
  cp "$d/out.csv" "$d/export.csv"
  csv_bytes=$(stat -c %s "$d/export.csv")
  echo "csv_bytes=$csv_bytes" >>"$d/facts.txt"
  "$py" "$here/edit_csv.py" "$d/export.csv" "$d/none.csv" "$d/none-edits" none
  "$py" "$here/edit_csv.py" "$d/export.csv" "$d/email.csv" "$d/email-edits" email "$d/callback.py"
  "$py" "$here/edit_csv.py" "$d/export.csv" "$d/last.csv" "$d/last-edits" last
  run_once export_floor
  run_once git_log
  for name in apply apply_floor; do
    run_once $name
    [ "$(tip)" = "$old_tip" ] || disagree "$name of the unedited file moved main to $(tip)"
  done
  if has_case rewrite; then
    run_once rewrite
    new_tip=$(tip)
    [ "$new_tip" != "$old_tip" ] || disagree "the rewrite left main at $old_tip"
    for name in rewrite_floor filter_repo filter_repo_partial; do
      run_once $name
      [ "$(tip)" = "$new_tip" ] || disagree "$name made $(tip), apply made $new_tip"
    done
    echo "tip_rewrite=$new_tip" >>"$d/facts.txt"
  fi
  if has_case last; then
    run_once apply_last
    last_tip=$(tip)
    "$work/reset.sh" "$d"
    "$floor" apply "$d/repo" "$d/last-edits"
    [ "$(tip)" = "$last_tip" ] || disagree "the last-row floor made $(tip), apply made $last_tip"
    [ "$(git -C "$d/repo" rev-parse main~1)" = "$(git -C "$d/pristine" rev-parse main~1)" ] ||
      disagree "the last-row edit recreated more than the last commit"
  fi
  echo "tip_old=$old_tip" >>"$d/facts.txt"

  names=()
  if has_case export; then
    names+=(export export_floor git_log)
    [ "$n" = "$base" ] || names+=("export_n$base")
  fi
  if has_case apply; then
    names+=(apply apply_floor)
    has_case export || names+=(git_log)
  fi
  has_case rewrite && names+=(rewrite rewrite_floor filter_repo filter_repo_partial)
  if has_case last; then
    names+=(apply_last)
    has_case apply || names+=(apply)
  fi
  rounds=${ROUNDS:-$(if [ "$n" -le 1000 ]; then echo 7; elif [ "$n" -le 20000 ]; then echo 5;
    elif [ "$n" -le 100000 ]; then echo 3; else echo 1; fi)}
  fr_rounds=${FR_ROUNDS:-$rounds}
  count=${#names[@]}
  for ((r = 1; r <= rounds && count > 0; r++)); do
    args=()
    for ((i = 0; i < count; i++)); do
      # Odd rounds run the list forwards, even rounds backwards.
      name=${names[$(( r % 2 == 1 ? i : count - 1 - i ))]}
      [[ $name != filter_repo* ]] || [ "$r" -le "$fr_rounds" ] || continue
      args+=(-n "$name" "$(echo ${cmd[$name]})")
    done
    echo "== N=$n: round $r of $rounds (load $(cut -d' ' -f1 /proc/loadavg))" >&2
    hyperfine -N --runs 1 --style basic --prepare "$work/reset.sh $d" \
      --export-json "$d/round$r.json" "${args[@]}" >"$d/round$r.log" 2>&1 ||
      { cat "$d/round$r.log" >&2; exit 1; }
  done
  unset cmd
done

if [ "${MICRO:-1}" != 0 ]; then
  echo "== microbenchmarks" >&2
  "$build/bench/micro_bench" --benchmark_format=json --benchmark_out="$work/micro.json" \
    --benchmark_out_format=json >/dev/null
fi

echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$work/machine.txt"
"$py" "$here/report.py" "$work" "$results"
echo "== report: $results/results.md" >&2
