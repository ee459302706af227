#!/usr/bin/env bash
# Measures what chronoset adds to its git processes without timing anything: the instructions
# its own process executes (callgrind, which follows no child) and the system calls it makes
# (strace -c, parent only), each next to the floor program doing the same git work. On a shared
# machine wall-time ratios carry several percent of noise; these counts carry none.
#
# Usage: bench/overhead.sh [N]          (default 1000)
# Writes results/overhead.md; needs valgrind and strace besides what run.sh needs.
source "$(dirname "$0")/common.sh"
n=${1:-1000}
require valgrind strace "$py" "$chronoset" "$floor"

fresh() { rm -rf "$work/repo"; cp -a "$work/pristine" "$work/repo"; }

"$py" "$here/gen_repo.py" "$n" "$work/pristine"
fresh
"$chronoset" export -repo "$work/repo" -o "$work/export.csv" 2>/dev/null
"$py" "$here/edit_csv.py" "$work/export.csv" "$work/edited.csv" "$work/floor-edits" tenth

instructions() {  # name command... ; the instructions of the command's own process
  valgrind --tool=callgrind --callgrind-out-file="$work/$1.cg" "${@:2}" >/dev/null 2>"$work/$1.vg"
  awk '/^summary:/ {print $2}' "$work/$1.cg"
}
syscalls() {  # name command... ; the system calls of the command's own process
  strace -c -o "$work/$1.st" "${@:2}" >/dev/null 2>&1
  awk '$NF == "total" {print $4}' "$work/$1.st"
}

echo "== N=$n: instructions" >&2
fresh; i_export=$(instructions export "$chronoset" export -repo "$work/repo" -o "$work/out.csv")
fresh; i_export_floor=$(instructions export_floor "$floor" export "$work/repo")
fresh; i_apply=$(instructions apply "$chronoset" apply -repo "$work/repo" -file "$work/edited.csv")
tip_apply=$(git -C "$work/repo" rev-parse main)
fresh; i_apply_floor=$(instructions apply_floor "$floor" apply "$work/repo" "$work/floor-edits")
tip_floor=$(git -C "$work/repo" rev-parse main)
[ "$tip_apply" = "$tip_floor" ] ||
  { echo "overhead.sh: apply made $tip_apply, the floor $tip_floor" >&2; exit 1; }

echo "== N=$n: system calls" >&2
fresh; s_export=$(syscalls export "$chronoset" export -repo "$work/repo" -o "$work/out.csv")
fresh; s_export_floor=$(syscalls export_floor "$floor" export "$work/repo")
fresh; s_apply=$(syscalls apply "$chronoset" apply -repo "$work/repo" -file "$work/edited.csv")
fresh; s_apply_floor=$(syscalls apply_floor "$floor" apply "$work/repo" "$work/floor-edits")

mkdir -p "$results"
"$py" - "$n" "$work" "$results/overhead.md" <<EOF
import sys
n, work, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
rows = [
    ("export", $i_export, $i_export_floor, $s_export, $s_export_floor),
    ("apply", $i_apply, $i_apply_floor, $s_apply, $s_apply_floor),
]
def calls(name):
    table = {}
    for line in open(f"{work}/{name}.st"):
        parts = line.split()
        if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
            table[parts[-1]] = int(parts[3])
    return table
lines = [f"# What chronoset adds to its git processes (N = {n})", "",
         "Counted, not timed: instructions of the process itself (callgrind; git children are "
         "not followed) and its system calls (strace -c, parent only).", "",
         "| command | chronoset instructions | floor instructions | extra per commit | "
         "chronoset syscalls | floor syscalls |", "|---|---|---|---|---|---|"]
for name, ic, fc, sc, sf in rows:
    lines.append(f"| {name} | {ic:,} | {fc:,} | {(ic - fc) / n:,.0f} | {sc:,} | {sf:,} |")
lines += ["", "System calls that differ in count:", ""]
for name in ("export", "apply"):
    a, b = calls(name), calls(name + "_floor")
    diff = [f"{k} {a.get(k, 0)} vs {b.get(k, 0)}" for k in sorted(set(a) | set(b))
            if a.get(k, 0) != b.get(k, 0)]
    lines.append(f"- {name}: " + ("; ".join(diff) if diff else "none"))
open(out, "w").write("\n".join(lines) + "\n")
print("\n".join(lines))
EOF
