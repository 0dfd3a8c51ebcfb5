#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds corvane and runs every test:
#   release and asan builds, all tests in both; concurrency tests again under tsan;
#   formatting checked with clang-format-14.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)

echo "== format check"
bash scripts/format.sh --check

for preset in release asan; do
  echo "== build ($preset)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== test ($preset)"
  ctest --preset "$preset" -j "$jobs"
done

echo "== build (tsan: concurrency tests)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
echo "== test (tsan)"
ctest --preset tsan -j "$jobs"
