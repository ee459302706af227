#!/usr/bin/env python3
"""Measures apply's check for a spreadsheet's damage on exports.

Usage: spreadsheet_changes.py TOOL EXPORT.csv...

TOOL is the built spreadsheet_changes program. For each export it checks that no ordinary edit
trips the check (every distinct name and email replaced by each other distinct value of its
column), then, as a control, that the damage a spreadsheet does to the export's own values is
caught: each non-ASCII value's UTF-8 read as Windows-1252 and as Latin-1, each value that a
spreadsheet takes for a number written back as that number. Exits 1 if an edit trips or damage
goes unseen.
"""
import csv
import re
import subprocess
import sys
import tempfile

NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")


def windows_1252(value):
    # Python leaves five bytes undefined; a spreadsheet reads them as the C1 controls.
    return "".join(bytes([b]).decode("cp1252", errors="ignore") or chr(b)
                   for b in value.encode("utf-8"))


def damaged(value):
    if not value.isascii():
        yield windows_1252(value).strip()
        yield value.encode("utf-8").decode("latin-1").strip()
    elif NUMBER.fullmatch(value):
        number = float(value)
        if number == int(number) and abs(number) < 1e15:
            yield str(int(number))
        yield f"{number:.14E}"
        yield f"{number:.2E}"


def main():
    tool, exports = sys.argv[1], sys.argv[2:]
    failed = False
    for path in exports:
        print(f"== {path}")
        failed |= subprocess.run([tool, path]).returncode != 0
        with open(path, newline="", encoding="utf-8") as f:
            rows = list(csv.DictReader(f))
        values = {v.strip() for row in rows for v in (row["author_name"], row["author_email"])}
        pairs = {(v, d) for v in values for d in damaged(v) if d != v}
        with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".tsv") as out:
            for old, new in sorted(pairs):
                out.write(f"{old}\t{new}\n")
            out.flush()
            failed |= subprocess.run([tool, "--pairs", out.name]).returncode != 0
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
