#!/usr/bin/env bash
# Builds the libFuzzer targets (the `fuzz` preset, clang-14) and runs each one for N seconds
# (default 60), one after another:
#   bash scripts/fuzz.sh [seconds] [target...]
# Every directory fuzz/corpus/<target> seeds the target of the same name. New inputs go to a
# scratch directory under build/fuzz/runs/<target>, so the committed corpus stays small;
# crash reproducers are written there too (crash-*), and the script fails if a target fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${FUZZ_JOBS:-6}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do
    targets+=("$(basename "$dir")")
  done
fi

status=0
for t in "${targets[@]}"; do
  bin=build/fuzz/fuzz/$t
  if [ ! -x "$bin" ]; then
    echo "fuzz: no target $t (expected $bin)" >&2
    status=1
    continue
  fi
  scratch=build/fuzz/runs/$t
  mkdir -p "$scratch"
  echo "== $t for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$scratch/" \
      "$scratch" "fuzz/corpus/$t"; then
    echo "fuzz: $t failed; reproducers in $scratch" >&2
    status=1
  fi
done
exit $status
