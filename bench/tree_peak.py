#!/usr/bin/python3
"""Samples the memory of a process and all its descendants together until it ends.

Usage: tree_peak.py PID

Every 0.1 s it adds up the resident memory (VmRSS) of the process tree rooted at PID, and its
proportional share (Pss, from smaps_rollup: a page mapped by two processes counts half in each,
so pack files that git processes share count once), and prints the largest sums seen, in KiB:
"rss_kib=N" and "pss_kib=N". GNU time's peak is the largest single process; this is what the
processes hold at the same moment.
"""

import os
import sys
import time


def field(path, name):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(name):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def main():
    root = int(sys.argv[1])
    rss_peak = pss_peak = 0
    while True:
        try:
            with open(f"/proc/{root}/stat") as f:
                if f.read().rsplit(") ", 1)[1].startswith("Z"):
                    break  # ended, not yet waited for
        except OSError:
            break
        pids = tree(root)
        rss = sum(field(f"/proc/{p}/status", "VmRSS:") for p in pids)
        pss = sum(field(f"/proc/{p}/smaps_rollup", "Pss:") for p in pids)
        rss_peak, pss_peak = max(rss_peak, rss), max(pss_peak, pss)
        time.sleep(0.1)
    print(f"rss_kib={rss_peak}")
    print(f"pss_kib={pss_peak}")


if __name__ == "__main__":
    main()
