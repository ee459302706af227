#!/usr/bin/python3
"""Writes a synthetic repository of N commits for the benchmarks, the same bytes every time.

Usage: gen_repo.py N DIR [sha1|sha256]

The history is fed to `git fast-import`: a main line with a short side branch merged back every
twenty-five commits, eight authors (several with non-ASCII names), UTC offsets from -08:00 to
+13:45, multi-line messages holding commas and quotes. Identities and dates are pinned, and the
user's and the system's git configuration are kept out, so that N alone decides every hash. The
third argument is the repository's object format (default sha1).
"""

import os
import subprocess
import sys

AUTHORS = [
    ("Alice Example", "alice@example.com"),
    ("Zoë Ångström", "zoe@example.se"),
    ("José Müller-Núñez", "jose.mueller@example.de"),
    ("Δημήτρης Παπαδόπουλος", "dimitris@example.gr"),
    ("山田 太郎", "taro.yamada@example.jp"),
    ("Bob O'Neil", "bob.oneil@example.ie"),
    ("Chloé \"CJ\" Durand", "cj@example.fr"),
    ("Søren Kierkegaard", "soren@example.dk"),
]
# No name or email begins or ends with what git strips from an identity it is handed ("crud":
# ".", ",", quotes and the like): apply writes recreated commits as git would, so a name such as
# "Jr." would lose its dot where git filter-repo, which copies identities as they are, keeps it,
# and the two rewrites the benchmarks compare would differ in more than the edit.
COMMITTERS = [
    ("CI Bot", "ci@example.org"),
    ("Maintainer Person", "maint@example.org"),
]
OFFSETS = ["+0000", "-0330", "+0530", "+0900", "-0800", "+0545", "+1345", "+0100", "-0500"]
SUBJECTS = [
    "Fix off-by-one in parser",
    "Add \"quoted\" option, with commas",
    "Refactor: split module into parts",
    "Update documentation for release",
    "Handle empty input gracefully",
]
BODY = [
    "The old code read one byte past the end when the buffer was full, which",
    "only showed up with inputs of exactly 4096 bytes. This change checks the",
    "length first, adds a test, and keeps the \"fast path\" for short inputs.",
    "",
    "Reviewed-by: Someone Else <someone@example.net>",
]
BASE_TIME = 1_500_000_000
FILES = 64


def message(i):
    lines = [f"{SUBJECTS[i % len(SUBJECTS)]} (#{i})", ""]
    lines += BODY[: 1 + i % len(BODY)]
    # Cleaned up as `git commit` would: one closing line feed, no trailing blank lines.
    return "\n".join(lines).rstrip("\n") + "\n"


def ident(person, when, offset):
    return f"{person[0]} <{person[1]}> {when} {offset}"


def stream(n):
    """Yields the fast-import commands of a history with exactly n commits reachable from main."""
    out = []
    mark = 0
    main_mark = None
    made = 0

    def commit(ref, parents, i):
        nonlocal mark
        mark += 1
        author = AUTHORS[(i * 7 + i // 3) % len(AUTHORS)]
        committer = COMMITTERS[i % len(COMMITTERS)]
        when = BASE_TIME + i * 3_600 + (i * 37) % 900
        msg = message(i).encode()
        path = f"src/dir{i % 8}/file{i % FILES}.txt"
        blob = f"content of {path} at commit {i}\n".encode()
        out.append(f"commit {ref}\nmark :{mark}\n".encode())
        out.append(f"author {ident(author, when, OFFSETS[i % len(OFFSETS)])}\n".encode())
        out.append(
            f"committer {ident(committer, when + 60 + i % 600, OFFSETS[(i + 3) % len(OFFSETS)])}\n"
            .encode())
        out.append(b"data %d\n" % len(msg) + msg)
        if parents:
            out.append(f"from :{parents[0]}\n".encode())
            for p in parents[1:]:
                out.append(f"merge :{p}\n".encode())
        out.append(b"M 100644 inline " + path.encode() + b"\n")
        out.append(b"data %d\n" % len(blob) + blob + b"\n")
        return mark

    while made < n:
        # A side branch of two commits, merged back: three commits in all.
        if main_mark is not None and made % 25 == 24 and n - made >= 3:
            side = commit("refs/heads/side", [main_mark], made)
            side = commit("refs/heads/side", [side], made + 1)
            main_mark = commit("refs/heads/main", [main_mark, side], made + 2)
            made += 3
            continue
        main_mark = commit("refs/heads/main", [main_mark] if main_mark else [], made)
        made += 1
    return b"".join(out)


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[3:] not in ([], ["sha1"], ["sha256"]):
        sys.exit("usage: gen_repo.py N DIR [sha1|sha256]")
    n = int(sys.argv[1])
    target = sys.argv[2]
    object_format = sys.argv[3] if len(sys.argv) == 4 else "sha1"
    if n < 1:
        sys.exit("N must be at least 1")
    env = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1", LC_ALL="C")
    git = lambda *args, **kw: subprocess.run(["git", "-C", target, *args], check=True,
                                             **{"env": env, **kw})
    os.makedirs(target)
    git("init", "-q", "-b", "main", f"--object-format={object_format}")
    # fast-import grows and shrinks its heap for every object, one brk call each; at 100k commits
    # that took more than a minute of system time. A pad and a trim threshold keep the heap.
    pad = 1 << 28
    git("fast-import", "--quiet", input=stream(n), env=dict(
        env, GLIBC_TUNABLES=f"glibc.malloc.top_pad={pad}:glibc.malloc.trim_threshold={pad}"))
    git("update-ref", "-d", "refs/heads/side")
    # Fill the index and working tree, so that apply finds a clean tree.
    git("reset", "-q", "--hard", "main")


if __name__ == "__main__":
    main()
