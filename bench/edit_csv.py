#!/usr/bin/python3
"""Makes the benchmark's edit from an exported CSV: a new author for every tenth commit.

Usage: edit_csv.py EXPORTED.csv EDITED.csv FLOOR_EDITS ENV_FILTER.sh

Writes the same edit three ways: the CSV that `chronoset apply` reads; the per-commit fields the
apply floor hands to git (author name, email, and both dates in git's "@seconds +hhmm" form, each
NUL-terminated); and a shell snippet for `git filter-branch --env-filter` that renames the same
authors. All three rewrites create the same commits, which run.sh checks.
"""

import csv
import sys
from datetime import datetime

NEW_NAME = "Renée Renamed"
NEW_EMAIL = "renee.renamed@example.org"


def git_date(text):
    t = datetime.fromisoformat(text)
    offset = int(t.utcoffset().total_seconds())
    sign = "-" if offset < 0 else "+"
    a = abs(offset)
    return "@%d %s%02d%02d" % (int(t.timestamp()), sign, a // 3600, a % 3600 // 60)


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: edit_csv.py EXPORTED.csv EDITED.csv FLOOR_EDITS ENV_FILTER.sh")
    exported, edited, floor_edits, env_filter = sys.argv[1:]
    with open(exported, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    header, rows = rows[0], rows[1:]
    changed = []
    for i, row in enumerate(rows):
        if i % 10 == 0:
            row[1], row[2] = NEW_NAME, NEW_EMAIL
            changed.append(row[0])
    with open(edited, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f, quoting=csv.QUOTE_ALL, lineterminator="\n")
        writer.writerow(header)
        writer.writerows(rows)
    with open(floor_edits, "wb") as f:
        for row in rows:
            for field in (row[1], row[2], git_date(row[3]), git_date(row[4])):
                f.write(field.encode() + b"\0")
    with open(env_filter, "w", encoding="utf-8") as f:
        f.write('case "$GIT_COMMIT" in\n')
        f.write("|".join(changed) + ")\n")
        f.write(f"  GIT_AUTHOR_NAME='{NEW_NAME}'\n  GIT_AUTHOR_EMAIL='{NEW_EMAIL}'\n")
        f.write("  export GIT_AUTHOR_NAME GIT_AUTHOR_EMAIL ;;\nesac\n")


if __name__ == "__main__":
    main()
