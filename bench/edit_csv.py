#!/usr/bin/python3
"""Makes one of the benchmark's edits from an exported CSV: a new author for some commits.

Usage: edit_csv.py EXPORTED.csv EDITED.csv FLOOR_EDITS ENV_FILTER.sh [ROWS]

ROWS picks the edited rows: "tenth" (the default) every tenth one from the first, "first" the
first row only (the oldest commit: every commit after it is recreated), "last" the last row only
(the newest: every other commit is kept).

Writes the same edit three ways: the CSV that `chronoset apply` reads; the per-commit fields the
apply floor hands to git (author name, email, both dates in git's "@seconds +hhmm" form, and "1"
or "0" for whether the row was edited, each NUL-terminated); and a shell snippet for
`git filter-branch --env-filter` that renames the same authors. All three rewrites create the
same commits, which run.sh checks.
"""

import csv
import sys
from datetime import datetime

NEW_NAME = "Renée Renamed"
NEW_EMAIL = "renee.renamed@example.org"
ROWS = {
    "tenth": lambda i, n: i % 10 == 0,
    "first": lambda i, n: i == 0,
    "last": lambda i, n: i == n - 1,
}


def git_date(text):
    t = datetime.fromisoformat(text)
    offset = int(t.utcoffset().total_seconds())
    sign = "-" if offset < 0 else "+"
    a = abs(offset)
    return "@%d %s%02d%02d" % (int(t.timestamp()), sign, a // 3600, a % 3600 // 60)


def main():
    if len(sys.argv) not in (5, 6) or (len(sys.argv) == 6 and sys.argv[5] not in ROWS):
        sys.exit("usage: edit_csv.py EXPORTED.csv EDITED.csv FLOOR_EDITS ENV_FILTER.sh "
                 "[tenth|first|last]")
    exported, edited, floor_edits, env_filter = sys.argv[1:5]
    pick = ROWS[sys.argv[5] if len(sys.argv) == 6 else "tenth"]
    with open(exported, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    header, rows = rows[0], rows[1:]
    picked = [pick(i, len(rows)) for i in range(len(rows))]
    changed = []
    for i, row in enumerate(rows):
        if picked[i]:
            if (row[1], row[2]) == (NEW_NAME, NEW_EMAIL):
                sys.exit(f"edit_csv.py: line {i + 2} already holds the new author")
            row[1], row[2] = NEW_NAME, NEW_EMAIL
            changed.append(row[0])
    with open(edited, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f, quoting=csv.QUOTE_ALL, lineterminator="\n")
        writer.writerow(header)
        writer.writerows(rows)
    with open(floor_edits, "wb") as f:
        for row, edit in zip(rows, picked):
            for field in (row[1], row[2], git_date(row[3]), git_date(row[4]), "01"[edit]):
                f.write(field.encode() + b"\0")
    with open(env_filter, "w", encoding="utf-8") as f:
        f.write('case "$GIT_COMMIT" in\n')
        f.write("|".join(changed) + ")\n")
        f.write(f"  GIT_AUTHOR_NAME='{NEW_NAME}'\n  GIT_AUTHOR_EMAIL='{NEW_EMAIL}'\n")
        f.write("  export GIT_AUTHOR_NAME GIT_AUTHOR_EMAIL ;;\nesac\n")


if __name__ == "__main__":
    main()
