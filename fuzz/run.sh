#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz") and runs each one for a bounded time, default 20
# seconds, on a scratch copy of its seed corpus, so the committed corpus never changes. Prints one
# line per target; exits non-zero if the build fails or any target finds a crash, a timeout or a
# broken invariant. Inputs that fail are kept in build/fuzz/artifacts/.
#   usage: fuzz/run.sh [seconds]
set -uo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-20}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: fuzz/run.sh [seconds]" >&2
  exit 2
fi

cmake --preset fuzz >/dev/null && cmake --build --preset fuzz || exit 1

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
artifacts="$PWD/build/fuzz/artifacts"
mkdir -p "$artifacts"

declare -A max_len=([csv_read]=4096 [rfc3339]=64 [flags]=256 [quote]=256 [xlsx_read]=8192)
status=0
for target in csv_read rfc3339 flags quote xlsx_read; do
  corpus="$scratch/corpus/$target"
  mkdir -p "$corpus" && cp -R "fuzz/corpus/$target/." "$corpus/" || exit 1
  log="$scratch/$target.log"
  if "build/fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len="${max_len[$target]}" -artifact_prefix="$artifacts/$target-" "$corpus" \
      >"$log" 2>&1; then
    runs="$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | tail -n 1)"
    echo "fuzz_$target: ok (${runs#Done }s)"
  else
    status=1
    echo "fuzz_$target: FAILED; log follows, failing input in $artifacts/"
    tail -n 40 "$log" | sed 's/^/    /'
  fi
done
exit "$status"
