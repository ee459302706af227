#!/usr/bin/env bash
# One person's address replaced everywhere, three ways, on gen_real_history.py's N commits (with
# a release tag by that person every 1,000 commits): chronoset's identities file
# (export -identities, one row edited, apply -identities -tags), chronoset's commit file (export,
# the same address replaced in every row, apply -committer -tags), and git filter-repo --partial
# --mailmap making the same change. Each runs on a fresh copy of the repository, ROUNDS times;
# the medians are reported, with the git processes of each chronoset command (GIT_TRACE) and
# whether both chronoset ways made the same new tip.
#
# Usage: bench/identities.sh [N]          (default: 100000)
#
# Target: export -identities and apply -identities together at most 0.3x filter-repo --partial.
#
# Needs: Debian's /usr/bin/python3, GNU time, git-filter-repo, a built chronoset (bench preset).
#
# Environment knobs:
#   ROUNDS         rounds                  (default 3)
#   BUILD_DIR                              (see common.sh)
source "$(dirname "$0")/common.sh"
n=${1:-100000}
rounds=${ROUNDS:-3}
require "$py" /usr/bin/time git-filter-repo "$chronoset"
cache=${BENCH_CACHE:-$HOME/.cache/chronoset-bench}
pristine=$cache/gen_real_history-$(sha256sum "$here/gen_real_history.py" | cut -c1-12)-$n-tagged
if [ ! -d "$pristine" ]; then
  mkdir -p "$cache"
  rm -rf "$pristine.tmp"
  "$py" "$here/gen_real_history.py" "$n" "$pristine.tmp" >/dev/null
  # Release tags by the person whose address changes, on every 1,000th commit of main.
  git -C "$pristine.tmp" rev-list --first-parent main | awk 'NR % 1000 == 0' |
    while read -r commit; do
      GIT_COMMITTER_NAME="Jane Doe" GIT_COMMITTER_EMAIL=jane@example.com \
        GIT_COMMITTER_DATE="2020-01-01T00:00:00Z" \
        git -C "$pristine.tmp" tag -a -m release "r-${commit:0:8}" "$commit"
    done
  git -C "$pristine.tmp" gc --quiet
  mv "$pristine.tmp" "$pristine"
fi

seconds() {  # command... : prints the elapsed seconds
  /usr/bin/time -f %e -o "$work/time" "$@" >/dev/null 2>"$work/stderr" ||
    { cat "$work/stderr" >&2; exit 1; }
  cat "$work/time"
}
fresh() {  # a new copy of the repository at $work/repo
  rm -rf "$work/repo"
  cp -a "$pristine" "$work/repo"
}
spawns() {  # trace file: git processes by subcommand
  grep -o -E ' trace: (built-in|exec): git[ -][a-z-]+' "$1" | sed -E 's/.*git[ -]//' | sort |
    uniq -c | awk '{printf "%s%s %s", (NR > 1 ? ", " : ""), $2, $1}'
}
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

printf 'Jane Doe <jane@new.example> <jane@example.com>\n' >"$work/mailmap"
: >"$work/t_export" >"$work/t_apply" >"$work/t_file" >"$work/t_fr"
for round in $(seq 1 "$rounds"); do
  fresh
  rm -f "$work/trace-export" "$work/trace-apply"
  GIT_TRACE=$work/trace-export seconds "$chronoset" export -identities -repo "$work/repo" \
    -o "$work/ids.csv" >>"$work/t_export"
  sed -i 's/^"Jane Doe","jane@example.com","Jane Doe","jane@example.com"/"Jane Doe","jane@example.com","Jane Doe","jane@new.example"/' \
    "$work/ids.csv"
  GIT_TRACE=$work/trace-apply seconds "$chronoset" apply -allow-dirty -repo "$work/repo" \
    -identities="$work/ids.csv" -tags >>"$work/t_apply"
  tip_identities=$(git -C "$work/repo" rev-parse main)
  old=$(git -C "$work/repo" log --format='%ae%n%ce' main | grep -c '^jane@example.com$' || true)

  fresh
  seconds bash -c "
    '$chronoset' export -repo '$work/repo' -o '$work/commits.csv' &&
    sed -i 's/\"Jane Doe\",\"jane@example.com\"/\"Jane Doe\",\"jane@new.example\"/' '$work/commits.csv' &&
    '$chronoset' apply -allow-dirty -repo '$work/repo' -file='$work/commits.csv' -committer -tags" \
    >>"$work/t_file"
  tip_file=$(git -C "$work/repo" rev-parse main)

  fresh
  seconds git -C "$work/repo" filter-repo --quiet --force --partial --mailmap "$work/mailmap" \
    >>"$work/t_fr"
done

export_s=$(median <"$work/t_export")
apply_s=$(median <"$work/t_apply")
file_s=$(median <"$work/t_file")
fr_s=$(median <"$work/t_fr")
echo "N=$n rounds=$rounds tags=$(git -C "$pristine" tag | wc -l)" \
  "identities=$(($(wc -l <"$work/ids.csv") - 1))"
echo "export -identities: ${export_s} s; git: $(spawns "$work/trace-export")"
echo "apply -identities -tags: ${apply_s} s; git: $(spawns "$work/trace-apply")"
echo "commit file (export, edit, apply -committer -tags): ${file_s} s"
echo "filter-repo --partial --mailmap: ${fr_s} s"
echo "identities way / filter-repo: $(echo "($export_s + $apply_s) / $fr_s" | bc -l | cut -c1-5)" \
  "(target <= 0.3)"
echo "old address left in main's author and committer lines: $old"
if [ "$tip_identities" = "$tip_file" ]; then
  echo "same new tip both ways: $tip_identities"
else
  echo "new tips differ: identities $tip_identities, commit file $tip_file"
fi
