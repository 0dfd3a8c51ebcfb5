#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds corvane and runs every test:
#   release and asan builds, all tests in both; concurrency tests again under tsan;
#   formatting checked with clang-format-14.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)

# The failures of a preset's last ctest run, a few lines each, printed last so that they are
# found at the end of a long log.
summarize_failures() {
  local dir=build/$1
  local failed=$dir/Testing/Temporary/LastTestsFailed.log
  [[ -f $failed ]] || return 0
  echo "== failures ($1)"
  cut -d: -f2- "$failed" | while read -r name; do
    echo "-- $name"
    awk -v t="Test: $name" 'substr($0, length($0) - length(t) + 1) == t {on=1}
        on && /<end of output>/ {exit} on' \
      "$dir/Testing/Temporary/LastTest.log" |
      grep -E "Failure|Expected|Actual|Which is|Value of|FAIL|rror|problem|Sanitizer|SUMMARY" |
      head -n 25 || true
  done
}

# A preset's tests. Unit tests must pass on their first run. End-to-end tests run our programs
# and real peers as processes on loopback, sharing the machine with every other test: one that
# fails is run once more, and fails the run only if it fails again (its first failure stays in
# the log above).
run_tests() {
  local preset=$1
  local status=0
  ctest --preset "$preset" -j "$jobs" -LE e2e || { status=$?; summarize_failures "$preset"; }
  if [[ $status -eq 0 && $preset != tsan ]]; then
    ctest --preset "$preset" -j "$jobs" -L e2e --repeat until-pass:2 ||
      { status=$?; summarize_failures "$preset"; }
  fi
  return "$status"
}

echo "== format check"
bash scripts/format.sh --check

for preset in release asan; do
  echo "== build ($preset)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== test ($preset)"
  run_tests "$preset"
done

echo "== build (tsan: concurrency tests)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
echo "== test (tsan)"
run_tests tsan
