#!/usr/bin/python3
"""Turns the rounds that run.sh recorded into bench/results: tables, the targets, and a plot.

Usage: report.py WORK_DIR RESULTS_DIR

A ratio is taken within each round, where both commands ran under the same load, and the tables
show the median of those ratios, with their smallest and largest, next to the median times.
"""

import glob
import json
import os
import re
import statistics
import subprocess
import sys

MIB = 1 << 20
COMMANDS = ["export", "export_floor", "git_log", "apply", "apply_floor", "rewrite",
            "rewrite_floor", "filter_repo", "filter_repo_partial", "apply_last"]
# What the plot shows, and what peak memory and the git processes are reported for.
PLOTTED = ["export", "git_log", "apply", "rewrite", "filter_repo", "filter_repo_partial"]
MEASURED = ["export", "apply", "rewrite"]
SPAWNED = ["export", "export_floor", "git_log", "apply", "apply_floor", "rewrite", "rewrite_floor",
           "filter_repo", "filter_repo_partial", "apply_last"]
# (label, numerator, denominator, target or None)
RATIOS = [
    ("export / git log", "export", "git_log", 1.3),
    ("unedited apply / git log", "apply", "git_log", 1.5),
    ("rewrite / filter-repo --partial", "rewrite", "filter_repo_partial", 1.0),
    ("rewrite / filter-repo", "rewrite", "filter_repo", 0.5),
    ("last-row edit / unedited apply", "apply_last", "apply", 1.2),
    ("export / its floor", "export", "export_floor", None),
    ("unedited apply / its floor", "apply", "apply_floor", None),
    ("rewrite / its floor", "rewrite", "rewrite_floor", None),
]


# chronoset's own peak memory, per commit: what it may hold beyond the file's bytes (export keeps
# the whole file, turned round, before it writes any of it) and a fixed 16 MiB.
BUDGET = {"export": (1, 32), "apply": (0, 300), "rewrite": (0, 300)}  # (file bytes, per commit)


def own_per_commit(s, base, name):
    """What a commit adds to chronoset's own peak, beyond the file bytes its budget allows: the
    growth from the smallest size, so that the fixed cost does not count."""
    own, own_base = s["memory"]["own"].get(name), base["memory"]["own"].get(name)
    if own is None or own_base is None or s["n"] == base["n"]:
        return None
    grown = own - own_base - BUDGET[name][0] * (s["csv_bytes"] - base["csv_bytes"])
    return grown / (s["n"] - base["n"])


def load_size(d):
    facts = dict(line.rstrip("\n").split("=", 1) for line in open(os.path.join(d, "facts.txt")))
    rounds = []
    cpu = []  # user + system time of the command and the processes it waited for
    for path in sorted(glob.glob(os.path.join(d, "round*.json")),
                       key=lambda p: int(re.search(r"round(\d+)", p).group(1))):
        results = json.load(open(path))["results"]
        rounds.append({r["command"]: r["times"][0] for r in results})
        cpu.append({r["command"]: r["user"] + r["system"] for r in results})
    return {
        "n": int(facts["n"]),
        "csv_bytes": int(facts["csv_bytes"]),
        "rss": {k[len("rss_kib_"):]: int(v) * 1024 for k, v in facts.items()
                if k.startswith("rss_kib_")},
        "spawns": {k[len("spawns_"):]: int(v) for k, v in facts.items()
                   if k.startswith("spawns_") and not k.startswith("spawns_by_")},
        "spawns_by": {k[len("spawns_by_"):]: v for k, v in facts.items()
                      if k.startswith("spawns_by_")},
        "tips": {k[len("tip_"):]: v for k, v in facts.items() if k.startswith("tip_")},
        # Per process (libpeak.so) and the whole tree at one moment (tree_peak.py), in bytes.
        "memory": {kind: {k[len(kind) + 5:]: int(v) * 1024 for k, v in facts.items()
                          if k.startswith(kind + "_kib_")}
                   for kind in ("own", "git_max", "git_sum", "together_rss", "together_pss")},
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
    return "—" if r is None else f"{r[0]:.3f} ({r[1]:.3f}–{r[2]:.3f}, {r[3]})"


def mib(b):
    return "—" if b is None else f"{b / MIB:.1f} MiB"


def main():
    work, results = sys.argv[1], sys.argv[2]
    sizes = sorted((load_size(d) for d in glob.glob(os.path.join(work, "n*"))),
                   key=lambda s: s["n"])
    machine = open(os.path.join(work, "machine.txt")).read().strip()
    base = sizes[0]["n"]
    out = ["# chronoset benchmark results", "", "```", machine, "```", ""]

    out += ["## Ratios within a round", "",
            "Median of the per-round ratios (smallest–largest, number of rounds); wall time, "
            "then CPU time (user + system, the git processes waited for included). The targets "
            "are on the median wall-time ratio.", ""]
    header = "| N | time | " + " | ".join(
        label + ("" if target is None else f" (≤ {target})") for label, _, _, target in RATIOS)
    out += [header + " |", "|---|---|" + "---|" * len(RATIOS)]
    for s in sizes:
        for label, key in (("wall", "rounds"), ("cpu", "cpu")):
            out.append(f"| {s['n']} | {label} | " + " | ".join(
                fmt_ratio(paired_ratio(s, num, den, key)) for _, num, den, _ in RATIOS) + " |")
    out.append("")

    out += ["## Median wall time", "",
            "One run of each command per round; ms/commit is the median divided by N.", "",
            "| N | command | runs | median s | ms/commit |", "|---|---|---|---|---|"]
    plot = []
    for s in sizes:
        names = COMMANDS + ([f"export_n{base}"] if s["n"] != base else [])
        for name in names:
            t, runs = median_time(s, name)
            if t is None:
                continue
            n = base if name == f"export_n{base}" else s["n"]
            out.append(f"| {s['n']} | {name} | {runs} | {t:.3f} | {t * 1000 / n:.4f} |")
            if name in PLOTTED:
                plot.append((name, s["n"], t * 1000 / n))
    out.append("")

    out += ["## Peak memory", "",
            "Maximum resident set size from GNU time: the largest of the command's process and "
            "the processes it waited for, git's included (so the limits, meant for chronoset's "
            "own memory, are checked against git's too: compare the git log column). One run "
            "each, before the rounds.", "",
            "| N | CSV size | export | limit 2×CSV+16 MiB | unedited apply | rewrite | "
            "limit 3×CSV+16 MiB | git log | filter-repo |", "|---|---|---|---|---|---|---|---|---|"]
    for s in sizes:
        csv, rss = s["csv_bytes"], s["rss"]
        out.append(f"| {s['n']} | {mib(csv)} | {mib(rss.get('export'))} | "
                   f"{mib(2 * csv + 16 * MIB)} | {mib(rss.get('apply'))} | "
                   f"{mib(rss.get('rewrite'))} | {mib(3 * csv + 16 * MIB)} | "
                   f"{mib(rss.get('git_log'))} | {mib(rss.get('filter_repo'))} |")
    out.append("")

    out += ["## Memory by process", "",
            "One run each, before the rounds. Own: the peak of the command's own process "
            "(chronoset, the floor, or filter-repo's python); git: the largest git process and "
            "all of them added up, each at its own peak (a preloaded library reads VmHWM as each "
            "process exits); together: the largest sum over the whole process tree at one moment, "
            "sampled every 0.1 s, as resident memory and as proportional set size (pages that "
            "processes share, such as a pack file two git processes map, counted once).", "",
            "| N | command | own | largest git | all git | together (RSS) | together (PSS) |",
            "|---|---|---|---|---|---|---|"]
    for s in sizes:
        m = s["memory"]
        for name in COMMANDS:
            if name in m["own"] or name in m["together_rss"]:
                out.append(f"| {s['n']} | {name} | {mib(m['own'].get(name))} | "
                           f"{mib(m['git_max'].get(name))} | {mib(m['git_sum'].get(name))} | "
                           f"{mib(m['together_rss'].get(name))} | "
                           f"{mib(m['together_pss'].get(name))} |")
    out.append("")

    out += ["## git processes", "",
            "Counted from GIT_TRACE, one run each: every git process traces one `built-in` line, "
            "or one `exec` line when it hands over to a `git-*` program (git-filter-repo).", "",
            "| command | " + " | ".join(f"N={s['n']}" for s in sizes) + " | by subcommand, "
            f"N={sizes[-1]['n']} |", "|---|" + "---|" * (len(sizes) + 1)]
    for name in SPAWNED:
        if not any(name in s["spawns"] for s in sizes):
            continue
        out.append(f"| {name} | " + " | ".join(str(s["spawns"].get(name, "—")) for s in sizes) +
                   f" | {sizes[-1]['spawns_by'].get(name, '')} |")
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

    for s in sizes:
        for label, num, den, target in RATIOS:
            r = paired_ratio(s, num, den)
            if r and target is not None:
                check(f"{label} <= {target} at N={s['n']}",
                      f"{r[0]:.3f} ({r[1]:.3f}–{r[2]:.3f})", r[0] <= target)
        if s["n"] != base:
            r = paired_ratio(s, "export", f"export_n{base}")
            if r:
                per_commit = r[0] * base / s["n"]
                # The fixed cost of a few git processes weighs most on the smallest history, so
                # the cost per commit may fall with N; it must not rise.
                check(f"export ms/commit at N={s['n']} at most 10% above N={base}'s (same rounds)",
                      f"{per_commit:.3f}x", per_commit <= 1.10)
        csv = s["csv_bytes"]
        for name, factor in (("export", 2), ("apply", 3), ("rewrite", 3)):
            if name in s["rss"]:
                limit = factor * csv + 16 * MIB
                check(f"{name} peak RSS <= {factor}x CSV + 16 MiB at N={s['n']}",
                      f"{mib(s['rss'][name])} of {mib(limit)}", s["rss"][name] <= limit)
        for name, (file_share, per_commit) in BUDGET.items():
            own = s["memory"]["own"].get(name)
            if own is not None:
                limit = file_share * csv + per_commit * s["n"] + 16 * MIB
                what = ("the file's bytes + " if file_share else "") + f"{per_commit} B a commit"
                grown = own_per_commit(s, sizes[0], name)
                each = "" if grown is None else f" ({grown:.0f} B a commit more than at N={base})"
                check(f"{name}: chronoset's own peak <= {what} + 16 MiB at N={s['n']}",
                      f"{mib(own)} of {mib(limit)}{each}", own <= limit)
    # From 100,000 commits up, the time per commit of every command stays within 1.2x (medians of
    # separate rounds); at a million, chronoset and its git processes together stay below 1 GB.
    big = [s for s in sizes if s["n"] >= 100000]
    if len(big) > 1:
        low, high = big[0], big[-1]
        for name in ("export", "apply", "rewrite"):
            a, b = median_time(low, name)[0], median_time(high, name)[0]
            if a and b:
                growth = (b / high["n"]) / (a / low["n"])
                check(f"{name} ms/commit at N={high['n']} within 1.2x of N={low['n']}'s",
                      f"{growth:.3f}x", growth <= 1.2)
    for s in sizes:
        if s["n"] < 1000000:
            continue
        for name in ("export", "rewrite"):
            for kind in ("together_rss", "together_pss"):
                value = s["memory"][kind].get(name)
                if value is not None:
                    check(f"{name} chronoset and git together ({kind[9:].upper()}) < 1 GB at "
                          f"N={s['n']}", mib(value), value < 1e9)
    if len(sizes) > 1:
        first, last = sizes[0], sizes[-1]
        for name in MEASURED:
            if name in first["spawns"] and name in last["spawns"]:
                a, b = first["spawns"][name], last["spawns"][name]
                check(f"{name}: git processes at N={last['n']} no more than at N={first['n']}",
                      f"{b} and {a}", b <= a)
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
    series = [name for name in PLOTTED if any(c == name for c, _, _ in plot)]
    with open(data, "w") as f:
        for name in series:
            f.write(f"# {name}\n" + "".join(f"{n} {v:.5f}\n" for c, n, v in plot if c == name) +
                    "\n\n")
    tics = ", ".join(str(s["n"]) for s in sizes)
    script = "\n".join([
        "set terminal pngcairo noenhanced size 900,560 font ',11'",
        f"set output '{os.path.join(results, 'ms_per_commit.png')}'",
        "set title 'chronoset: wall time per commit (median of the rounds)'",
        "set xlabel 'commits (N)'", "set ylabel 'ms per commit'",
        "set logscale x", "set logscale y", "set grid", "set key outside right",
        f"set xtics ({tics})",
        "plot " + ", ".join(f"'{data}' index {i} with linespoints lw 2 title '{name}'"
                            for i, name in enumerate(series)),
    ])
    if series:  # a run of some cases alone may have nothing to plot
        subprocess.run(["gnuplot"], input=script.encode(), check=True)
    print("\n".join(out))


if __name__ == "__main__":
    main()
