#!/usr/bin/env bash
# The cost of a signature: `chronoset apply -sign` recreating every commit of a history against
# `git commit-tree -S` run once per commit on the same history (parents first, each with its
# tree, its recreated parents and its message), for an openpgp key and an ssh key made here
# without a passphrase. Both sides run one signer process per commit; the figure is milliseconds
# per signed commit, the best of ROUNDS runs.
#
# Usage: bench/sign.sh [N]          (default 300)
source "$(dirname "$0")/common.sh"
n=${1:-300}
rounds=${ROUNDS:-3}
require gpg ssh-keygen "$py" "$chronoset"

export GNUPGHOME=$work/gnupg GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.com
export GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.com
mkdir -m 700 "$GNUPGHOME"
gpg --batch --passphrase '' --quick-gen-key 'Bench <bench@example.com>' ed25519 sign never 2>/dev/null
ssh-keygen -q -t ed25519 -N '' -C '' -f "$work/ssh_key"
echo "bench@example.com $(cat "$work/ssh_key.pub")" >"$work/allowed_signers"
trap 'gpgconf --kill gpg-agent; rm -rf "$work"' EXIT

"$py" "$here/gen_repo.py" "$n" "$work/pristine" >/dev/null
"$chronoset" export -repo "$work/pristine" -o "$work/export.csv" 2>/dev/null
# Alice made the root commit: every commit is recreated.
"$py" "$here/edit_csv.py" "$work/export.csv" "$work/edited.csv" "$work/floor-edits" email "$work/callback"

fresh() {  # format ; a fresh copy set up to sign in that format
  rm -rf "$work/repo"
  cp -a "$work/pristine" "$work/repo"
  if [ "$1" = ssh ]; then
    git -C "$work/repo" config gpg.format ssh
    git -C "$work/repo" config user.signingKey "$work/ssh_key"
    git -C "$work/repo" config gpg.ssh.allowedSignersFile "$work/allowed_signers"
  fi
}

# git commit-tree -S once per commit, parents first, through one small driver that reads every
# commit's tree, parents and message first and times only the commit-tree processes. Prints
# the seconds they took.
commit_tree() {
  "$py" - "$work/repo" <<'EOF2'
import subprocess, sys, time
repo = sys.argv[1]
def git(*a, **k):
    r = subprocess.run(["git", "-C", repo, *a], capture_output=True, **k)
    if r.returncode:
        sys.exit(r.stderr.decode())
    return r.stdout
commits = []
for line in git("log", "--reverse", "--topo-order", "--format=%H %T %P", "main").decode().splitlines():
    commit, tree, *parents = line.split()
    commits.append((commit, tree, parents, git("cat-file", "commit", commit).split(b"\n\n", 1)[1]))
new = {}
start = time.monotonic()
for commit, tree, parents, message in commits:
    args = ["commit-tree", "-S", tree]
    for p in parents:
        args += ["-p", new[p]]
    new[commit] = git(*args, input=message).decode().strip()
print(time.monotonic() - start)
EOF2
}

seconds() {  # command... ; wall time in seconds
  local start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "sign.sh: $* failed" >&2; exit 1; }
  echo "$(date +%s.%N) - $start" | bc
}

best() {  # format kind ; the best time of ROUNDS runs, in seconds
  local fastest= t
  for _ in $(seq "$rounds"); do
    fresh "$1"
    if [ "$2" = chronoset ]; then
      t=$(seconds "$chronoset" apply -sign -repo "$work/repo" -file "$work/edited.csv")
    else
      t=$(commit_tree)
    fi
    if [ -z "$fastest" ] || [ "$(echo "$t < $fastest" | bc)" = 1 ]; then fastest=$t; fi
  done
  echo "$fastest"
}

echo "signed commits per run: $n (best of $rounds)"
printf '%-8s %-28s %10s\n' format command ms/commit
for format in openpgp ssh; do
  fresh "$format"
  "$chronoset" apply -sign -repo "$work/repo" -file "$work/edited.csv" 2>/dev/null
  git -C "$work/repo" verify-commit main main~1 >/dev/null 2>&1 ||
    { echo "sign.sh: $format: the recreated commits do not verify" >&2; exit 1; }
  chronoset_s=$(best "$format" chronoset)
  git_s=$(best "$format" git)
  printf '%-8s %-28s %10.2f\n' "$format" "chronoset apply -sign" "$(echo "$chronoset_s * 1000 / $n" | bc -l)"
  printf '%-8s %-28s %10.2f\n' "$format" "git commit-tree -S (each)" "$(echo "$git_s * 1000 / $n" | bc -l)"
done
