#!/usr/bin/env python3
"""Writes a history shaped like a real project's into a new repository, fast.

Usage: gen_real_history.py N DIR [sha1|sha256] [names]

N commits on main, with side branches merged back every few commits. The side branches' clocks
are behind (git lists such a commit before its parent), every 7th commit is signed (a gpgsig
header), every merge of a side branch carries a mergetag, and the authors are what old tools
left behind: root@localhost, a bare user name, "name@", an empty email, a Latin-1 name under an
encoding header. Every 5th message has no final line feed. Objects are written as loose objects
directly, so that tens of thousands of commits take seconds; nothing is signed for real. The
third argument is the repository's object format (default sha1); in a SHA-256 repository the
signature header is gpgsig-sha256, as a signing git writes it there. With "names", every tenth
message reverts the main commit before it by its full name ("This reverts commit <name>.") and
every tenth, five later, fixes one by twelve digits ("Fixes: <name> (...)").
"""
import hashlib
import os
import subprocess
import sys
import zlib

SIG = (b" -----BEGIN PGP SIGNATURE-----\n \n"
       b" iQEzBAABCAAdFiEEexampleexampleexampleexampleexampleFAmV0ZXN0\n"
       b" =abcd\n -----END PGP SIGNATURE-----\n")

AUTHORS = [
    (b"root", b"root@localhost", b""),
    (b"builder", b"builder", b""),
    (b"Ann Lee", b"name@", b""),
    (b"Nobody", b"", b""),
    (b"Jane Doe", b"jane@example.com", b""),
    (b"Ren\xe9 Dupont", b"rene@example.fr", b"encoding ISO-8859-1\n"),
    (b"Jos\xc3\xa9 Garc\xc3\xada", b"jose@example.es", b""),
]


def write(git_dir, kind, body, algorithm):
    data = kind + b" " + str(len(body)).encode() + b"\0" + body
    sha = hashlib.new(algorithm, data).hexdigest()
    path = os.path.join(git_dir, "objects", sha[:2], sha[2:])
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(zlib.compress(data, 1))
    return sha


def main():
    names = sys.argv[-1] == "names" and len(sys.argv) > 3
    args = sys.argv[:-1] if names else sys.argv
    if len(args) not in (3, 4) or args[3:] not in ([], ["sha1"], ["sha256"]):
        sys.exit("usage: gen_real_history.py N DIR [sha1|sha256] [names]")
    n, repo = int(args[1]), args[2]
    algorithm = args[3] if len(args) == 4 else "sha1"
    signature = (b"gpgsig-sha256" if algorithm == "sha256" else b"gpgsig") + SIG
    env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null")
    subprocess.run(["git", "init", "-q", "-b", "main", f"--object-format={algorithm}", repo],
                   check=True, env=env)
    git_dir = os.path.join(repo, ".git")
    write_object = lambda kind, body: write(git_dir, kind, body, algorithm)

    base = 1262304000  # 2010-01-01
    main_tip, side_tip = None, None
    for i in range(n):
        blob = write_object(b"blob", b"commit %d\n" % i)
        tree = write_object(b"tree", b"100644 f\0" + bytes.fromhex(blob))
        name, email, extra = AUTHORS[i % len(AUTHORS)]
        when = base + i * 3600
        merging = side_tip is not None and i % 10 == 9
        on_side = not merging and i % 10 in (3, 5, 7) and main_tip is not None
        if on_side:
            # The side branch's machine was a day behind.
            parents = [side_tip or main_tip]
            committed = when - 86400
        elif merging:
            parents = [main_tip, side_tip]
            committed = when
        else:
            parents = [main_tip] if main_tip else []
            committed = when
        headers = b"".join(b"parent %s\n" % p.encode() for p in parents)
        offset = [b"+0000", b"+0200", b"-0500", b"+0530", b"-0330"][i % 5]
        body = (b"tree " + tree.encode() + b"\n" + headers +
                b"author %s <%s> %d %s\n" % (name, email, when, offset) +
                b"committer Builder <builder@example.com> %d %s\n" % (committed, offset) + extra)
        if merging:
            body += (b"mergetag object " + side_tip.encode() + b"\n type commit\n tag side-%d\n"
                     b" tagger Tagger <t@example.com> %d +0000\n \n side\n" % (i, when))
        if i % 7 == 0:
            body += signature
        message = b"commit %d\n\nbody of %d" % (i, i)
        if names and main_tip and not on_side and not merging and i % 10 == 2:
            message = b"Revert %d\n\nThis reverts commit %s." % (i, main_tip.encode())
        elif names and main_tip and not on_side and not merging and i % 10 == 6:
            message = b"commit %d\n\nFixes: %s (\"commit %d\")" % (i, main_tip[:12].encode(), i)
        if extra:
            message = b"caf\xe9 %d" % i
        body += b"\n" + message + (b"" if i % 5 == 0 else b"\n")
        sha = write_object(b"commit", body)
        if on_side:
            side_tip = sha
        else:
            main_tip = sha
            if merging:
                side_tip = None
    subprocess.run(["git", "update-ref", "refs/heads/main", main_tip], cwd=repo, check=True,
                   env=env)
    subprocess.run(["git", "reset", "-q", "--hard", "main"], cwd=repo, check=True, env=env)


if __name__ == "__main__":
    main()
