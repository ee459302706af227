#!/usr/bin/python3
"""Turns the rounds that run.sh recorded into bench/results: a table, the targets, and a plot.

Usage: report.py WORK_DIR RESULTS_DIR

A ratio is taken within each round, where both commands ran under the same load, and the table
shows the median of those ratios next to the median times.
"""

import glob
import json
import os
import re
import statistics
import subprocess
import sys

MIB = 1 << 20
COMMANDS = ["export", "export_floor", "apply", "apply_floor", "filter_branch"]
# Apply with one row edited: the first (every commit recreated) or the last (every other kept).
ONE_ROW = ["apply_first", "apply_floor_first", "apply_last", "apply_floor_last"]
ONE_ROW_TARGET = 0.40


def load_size(d):
    facts = dict(line.strip().split("=", 1) for line in open(os.path.join(d, "facts.txt")))
    rounds = []
    cpu = []  # user + system time of the command and the git processes it waited for
    for path in sorted(glob.glob(os.path.join(d, "round*.json")),
                       key=lambda p: int(re.search(r"round(\d+)", p).group(1))):
        results = json.load(open(path))["results"]
        rounds.append({r["command"]: r["times"][0] for r in results})
        cpu.append({r["command"]: r["user"] + r["system"] for r in results})
    return {
        "n": int(facts["n"]),
        "csv_bytes": int(facts["csv_bytes"]),
        "export_rss": int(facts["export_rss_kib"]) * 1024,
        "apply_rss": int(facts["apply_rss_kib"]) * 1024 if facts["apply_rss_kib"] else None,
        "rounds": rounds,
        "cpu": cpu,
    }


def median_time(size, name):
    times = [r[name] for r in size["rounds"] if name in r]
    return (statistics.median(times), len(times)) if times else (None, 0)


def paired_ratio(size, num, den, key="rounds"):
    ratios = [r[num] / r[den] for r in size[key] if num in r and den in r]
    return (statistics.median(ratios), min(ratios), max(ratios), len(ratios)) if ratios else None


def fmt_ratio(r):
    return "—" if r is None else f"{r[0]:.3f} ({r[1]:.3f}–{r[2]:.3f}, {r[3]} rounds)"


def main():
    work, results = sys.argv[1], sys.argv[2]
    sizes = sorted((load_size(d) for d in glob.glob(os.path.join(work, "n*"))),
                   key=lambda s: s["n"])
    machine = open(os.path.join(work, "machine.txt")).read().strip()
    base = sizes[0]["n"]
    out = ["# chronoset benchmark results", "", "```", machine, "```", ""]

    out += ["## Median wall time", "",
            "One run of each command per round; ms/commit is the median divided by N.", "",
            "| N | command | runs | median s | ms/commit |", "|---|---|---|---|---|"]
    plot = []
    for s in sizes:
        names = COMMANDS + ONE_ROW + ([f"export_n{base}"] if s["n"] != base else [])
        for name in names:
            t, runs = median_time(s, name)
            if t is None:
                continue
            n = base if name == f"export_n{base}" else s["n"]
            out.append(f"| {s['n']} | {name} | {runs} | {t:.2f} | {t * 1000 / n:.3f} |")
            if name in COMMANDS:
                plot.append((name, s["n"], t * 1000 / n))
    out.append("")

    out += ["## Ratios within a round", "",
            "Median of the per-round ratios (minimum–maximum, rounds); wall time, then CPU time "
            "(user + system, git children included).", "",
            "| N | time | export / floor | apply / floor | filter-branch / apply |",
            "|---|---|---|---|---|"]
    for s in sizes:
        for label, key in (("wall", "rounds"), ("cpu", "cpu")):
            out.append(f"| {s['n']} | {label} | "
                       f"{fmt_ratio(paired_ratio(s, 'export', 'export_floor', key))} | "
                       f"{fmt_ratio(paired_ratio(s, 'apply', 'apply_floor', key))} | "
                       f"{fmt_ratio(paired_ratio(s, 'filter_branch', 'apply', key))} |")
    out.append("")

    one_row = [s for s in sizes if any(name in r for r in s["rounds"] for name in ONE_ROW)]
    if one_row:
        out += ["## One row edited", "",
                "Apply with only the last row edited (every other commit kept) against only the "
                "first row edited (every commit recreated), paired within a round; target "
                f"last / first <= {ONE_ROW_TARGET:.2f}. Median of the per-round ratios "
                "(minimum–maximum, rounds).", "",
                "| N | time | apply last / first | floor last / first | apply / floor, first | "
                "apply / floor, last |", "|---|---|---|---|---|---|"]
        for s in one_row:
            for label, key in (("wall", "rounds"), ("cpu", "cpu")):
                out.append(
                    f"| {s['n']} | {label} | "
                    f"{fmt_ratio(paired_ratio(s, 'apply_last', 'apply_first', key))} | "
                    f"{fmt_ratio(paired_ratio(s, 'apply_floor_last', 'apply_floor_first', key))} | "
                    f"{fmt_ratio(paired_ratio(s, 'apply_first', 'apply_floor_first', key))} | "
                    f"{fmt_ratio(paired_ratio(s, 'apply_last', 'apply_floor_last', key))} |")
        out.append("")

    out += ["## Peak memory", "",
            "Maximum resident set size from GNU time (the largest of chronoset and the git "
            "processes it waited for).", "",
            "| N | CSV size | export peak RSS | limit 2×CSV+16 MiB | apply peak RSS | "
            "limit 3×CSV+16 MiB |", "|---|---|---|---|---|---|"]
    for s in sizes:
        csv = s["csv_bytes"]
        apply_rss = "—" if s["apply_rss"] is None else f"{s['apply_rss'] / MIB:.1f} MiB"
        apply_lim = "—" if s["apply_rss"] is None else f"{(3 * csv + 16 * MIB) / MIB:.1f} MiB"
        out.append(f"| {s['n']} | {csv / MIB:.2f} MiB | {s['export_rss'] / MIB:.1f} MiB | "
                   f"{(2 * csv + 16 * MIB) / MIB:.1f} MiB | {apply_rss} | {apply_lim} |")
    out.append("")

    micro = {}
    micro_path = os.path.join(work, "micro.json")
    if os.path.exists(micro_path):
        out += ["## Microbenchmarks", "", "| benchmark | time | throughput |", "|---|---|---|"]
        for b in json.load(open(micro_path))["benchmarks"]:
            name = b["name"].split("/")[0]
            rate = b.get("bytes_per_second")
            micro[name] = rate
            out.append(f"| {name} | {b['real_time']:.4g} {b['time_unit']} | "
                       f"{'' if rate is None else f'{rate / 1e6:.0f} MB/s'} |")
        out.append("")

    # The targets.
    checks = []

    def check(what, value, ok):
        checks.append(f"| {what} | {value} | {'met' if ok else 'MISSED'} |")

    by_n = {s["n"]: s for s in sizes}
    for s in sizes:
        r = paired_ratio(s, "export", "export_floor")
        if r and s["n"] == 5000:
            check("export / export floor <= 1.03 at N=5000", f"{r[0]:.3f}", r[0] <= 1.03)
        r = paired_ratio(s, "apply", "apply_floor")
        if r:
            check(f"apply / apply floor <= 1.03 at N={s['n']}", f"{r[0]:.3f}", r[0] <= 1.03)
        r = paired_ratio(s, "filter_branch", "apply")
        if r:
            check(f"apply at least 2x faster than filter-branch at N={s['n']}", f"{r[0]:.2f}x",
                  r[0] >= 2)
        if s["n"] != base:
            r = paired_ratio(s, "export", f"export_n{base}")
            if r:
                per_commit = r[0] * base / s["n"]
                check(f"export ms/commit at N={s['n']} within 10% of N={base} (same rounds)",
                      f"{per_commit:.3f}", abs(per_commit - 1) <= 0.10)
        for name, num, den in (("apply", "apply_last", "apply_first"),
                               ("apply floor", "apply_floor_last", "apply_floor_first")):
            r = paired_ratio(s, num, den)
            if r:
                check(f"{name}, last row edited / first row edited <= {ONE_ROW_TARGET:.2f} "
                      f"at N={s['n']}", f"{r[0]:.3f}", r[0] <= ONE_ROW_TARGET)
        limit = 2 * s["csv_bytes"] + 16 * MIB
        check(f"export peak RSS <= 2x CSV + 16 MiB at N={s['n']}",
              f"{s['export_rss'] / MIB:.1f} of {limit / MIB:.1f} MiB", s["export_rss"] <= limit)
        if s["apply_rss"] is not None:
            limit = 3 * s["csv_bytes"] + 16 * MIB
            check(f"apply peak RSS <= 3x CSV + 16 MiB at N={s['n']}",
                  f"{s['apply_rss'] / MIB:.1f} of {limit / MIB:.1f} MiB", s["apply_rss"] <= limit)
    if micro.get("BM_CsvRead"):
        check("csvio::Read >= 200 MB/s", f"{micro['BM_CsvRead'] / 1e6:.0f} MB/s",
              micro["BM_CsvRead"] >= 200e6)
    if micro.get("BM_CsvWrite"):
        check("csvio::Write >= 400 MB/s", f"{micro['BM_CsvWrite'] / 1e6:.0f} MB/s",
              micro["BM_CsvWrite"] >= 400e6)
    out += ["## Targets", "", "| target | measured | |", "|---|---|---|"] + checks + [""]

    os.makedirs(results, exist_ok=True)
    with open(os.path.join(results, "results.md"), "w") as f:
        f.write("\n".join(out))
    with open(os.path.join(results, "results.json"), "w") as f:
        json.dump({"machine": machine, "sizes": sizes, "micro": micro}, f, indent=1)

    data = os.path.join(work, "plot.dat")
    with open(data, "w") as f:
        for name in COMMANDS:
            points = [(n, v) for c, n, v in plot if c == name]
            if points:
                f.write(f"# {name}\n" + "".join(f"{n} {v:.4f}\n" for n, v in points) + "\n\n")
    series = [name for name in COMMANDS if any(c == name for c, _, _ in plot)]
    script = "\n".join([
        "set terminal pngcairo noenhanced size 900,560 font ',11'",
        f"set output '{os.path.join(results, 'ms_per_commit.png')}'",
        "set title 'chronoset: wall time per commit (median)'",
        "set xlabel 'commits (N)'", "set ylabel 'ms per commit'",
        "set logscale x", "set logscale y", "set grid", "set key outside right",
        "set xtics (1000, 2000, 5000, 10000, 20000)",
        "plot " + ", ".join(f"'{data}' index {i} with linespoints lw 2 title '{name}'"
                            for i, name in enumerate(series)),
    ])
    if series:  # a run of the one-row edits alone has nothing to plot
        subprocess.run(["gnuplot"], input=script.encode(), check=True)
    print("\n".join(out))


if __name__ == "__main__":
    main()
