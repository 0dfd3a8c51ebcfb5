#!/usr/bin/env bash
# Formats the C++ sources with clang-format-14, or with --check reports files that differ.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(-i)
if [ "${1:-}" = "--check" ]; then
  mode=(--dry-run --Werror)
fi
mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cpp' '*.h')
if [ ${#files[@]} -gt 0 ]; then
  clang-format-14 "${mode[@]}" "${files[@]}"
fi
