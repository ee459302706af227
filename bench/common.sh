# Sourced by run.sh and overhead.sh: where things are, what git may see, and a scratch folder.
#   BUILD_DIR      where the bench preset built        (default build/bench)
#   RESULTS_DIR    where the report goes               (default bench/results)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build/bench}
results=${RESULTS_DIR:-$here/results}
chronoset=$build/chronoset
floor=$build/bench/floor
py=/usr/bin/python3

require() {  # tool... ; stops the script when one is missing
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$(basename "$0"): $tool is missing" >&2; exit 1; }
  done
}

# Neither the user's nor the system's git configuration may change what git does or prints.
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 FILTER_BRANCH_SQUELCH_WARNING=1
export LC_ALL=C.UTF-8 TZ=UTC

# The scratch folder, removed when the script ends however it ends.
work=$(mktemp -d "${TMPDIR:-/tmp}/chronoset-$(basename "$0" .sh).XXXXXX")
trap 'rm -rf "$work"' EXIT
