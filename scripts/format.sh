#!/usr/bin/env bash
# Formats the C++ sources with clang-format-14, or with --check reports files that differ.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(-i)
if [ "${1:-}" = "--check" ]; then
  mode=(--dry-run --Werror)
fi
# The sources git knows (tracked or new, not ignored). Without a usable git (not installed, a
# tree unpacked from an archive, a checkout owned by another user) every source outside the
# build trees, so that the check never passes by seeing no files.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t listed < <(git ls-files -co --exclude-standard -- '*.cpp' '*.h')
else
  mapfile -t listed < <(find . \( -path ./.git -o -path './build*' -o -path ./out \
    -o -path './cmake-build-*' -o -path ./.cache \) -prune \
    -o -type f \( -name '*.cpp' -o -name '*.h' \) -print)
fi
files=()
for f in "${listed[@]}"; do
  [ -f "$f" ] && files+=("$f")  # a tracked file deleted from the tree is not an error
done
if [ ${#files[@]} -eq 0 ]; then
  echo "format: no C++ sources found" >&2
  exit 1
fi
clang-format-14 "${mode[@]}" "${files[@]}"
