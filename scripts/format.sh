#!/usr/bin/env bash
# Formats every C and C++ source the tree tracks with the style in .clang-format.
#   scripts/format.sh          rewrite the files in place
#   scripts/format.sh --check  change nothing; list the files that differ and fail when any does
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/install_missing.sh
install_missing clang-format

mode="${1:-}"
case "$mode" in
  --check) args=(--dry-run --Werror) ;;
  "") args=(-i) ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 -P "$(nproc)" -n 32 clang-format --style=file "${args[@]}"
