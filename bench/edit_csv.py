#!/usr/bin/python3
"""Makes one of the benchmark's edits from an exported CSV.

Usage: edit_csv.py EXPORTED.csv EDITED.csv FLOOR_EDITS EDIT [CALLBACK]

EDIT is one of:
  none   nothing changes: the file as exported (apply reads every commit and keeps them all)
  email  every row of one author (Alice, whose commits run from the root commit to the tip) gets a
         new email: the full rewrite, every commit recreated
  last   the last row (the newest commit) gets a new author: every other commit is kept
  first  the first row (the oldest commit) gets a new author: every commit is recreated
  tenth  every tenth row from the first gets a new author

Writes the edit up to three ways: the CSV that `chronoset apply` reads; the per-commit fields the
apply floor builds each commit object from (author name, author email, the author and committer
dates in a commit object's "<seconds> <+hhmm>" form, and "1" or "0" for whether the row was edited,
each NUL-terminated); and, for "email", the body of a `git filter-repo --email-callback` that
makes the same change. All of them create the same commits, which run.sh checks.
"""

import csv
import sys
from datetime import datetime

NEW_NAME = "Renée Renamed"
NEW_EMAIL = "renee.renamed@example.org"
# gen_repo.py's first author: the root commit is hers, and so is every eighth commit or so after it.
# No committer has this email, so filter-repo, which hands committer emails to the callback too,
# changes the same lines as apply.
REWRITTEN_EMAIL = "alice@example.com"
ROWS = {
    "none": lambda i, n: False,
    "tenth": lambda i, n: i % 10 == 0,
    "first": lambda i, n: i == 0,
    "last": lambda i, n: i == n - 1,
}
EDITS = [*ROWS, "email"]


def git_date(text):
    t = datetime.fromisoformat(text)
    offset = int(t.utcoffset().total_seconds())
    sign = "-" if offset < 0 else "+"
    a = abs(offset)
    return "%d %s%02d%02d" % (int(t.timestamp()), sign, a // 3600, a % 3600 // 60)


def main():
    if len(sys.argv) not in (5, 6) or sys.argv[4] not in EDITS or \
            (len(sys.argv) == 6) != (sys.argv[4] == "email"):
        sys.exit("usage: edit_csv.py EXPORTED.csv EDITED.csv FLOOR_EDITS "
                 "none|tenth|first|last|email [CALLBACK, for email only]")
    exported, edited, floor_edits, edit = sys.argv[1:5]
    with open(exported, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    header, rows = rows[0], rows[1:]
    if edit == "email":
        picked = [row[2] == REWRITTEN_EMAIL for row in rows]
        if not picked[0] or not picked[-1] and not any(picked[len(rows) * 9 // 10:]):
            sys.exit(f"edit_csv.py: {REWRITTEN_EMAIL} does not run through the whole history")
    else:
        picked = [ROWS[edit](i, len(rows)) for i in range(len(rows))]
    for i, row in enumerate(rows):
        if not picked[i]:
            continue
        if edit == "email":
            row[2] = NEW_EMAIL
            continue
        if (row[1], row[2]) == (NEW_NAME, NEW_EMAIL):
            sys.exit(f"edit_csv.py: line {i + 2} already holds the new author")
        row[1], row[2] = NEW_NAME, NEW_EMAIL
    with open(edited, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f, quoting=csv.QUOTE_ALL, lineterminator="\n")
        writer.writerow(header)
        writer.writerows(rows)
    with open(floor_edits, "wb") as f:
        for row, edit_row in zip(rows, picked):
            for field in (row[1], row[2], git_date(row[3]), git_date(row[4]), "01"[edit_row]):
                f.write(field.encode() + b"\0")
    if edit == "email":
        with open(sys.argv[5], "w", encoding="utf-8") as f:
            f.write(f"return {NEW_EMAIL.encode()!r} if email == {REWRITTEN_EMAIL.encode()!r} "
                    "else email\n")


if __name__ == "__main__":
    main()
