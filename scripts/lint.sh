#!/bin/sh
# The formatter's check over every C++ file of the tree, then clang-tidy
# (the checks of .clang-tidy, warnings as errors) over the product, platform
# and tool sources with the compile database of a build folder (the default
# build's unless one is given). Run after a build; CI runs it.
set -eu
cd "$(dirname "$0")/.."
build="${1:-build/default}"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: no $build/compile_commands.json; build first (./scripts/test.sh)" >&2
  exit 1
fi
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "lint: formatting holds"
run-clang-tidy -p "$build" -j "$(nproc)" -quiet "$(pwd)/(src|tools)/.*\.cc\$" >"$build/clang-tidy.log" 2>&1 || {
  grep -v '^clang-tidy\|warnings generated\|^Suppressed\|^Use -header-filter' "$build/clang-tidy.log" >&2
  echo "lint: clang-tidy found the above (whole log: $build/clang-tidy.log)" >&2
  exit 1
}
echo "lint: clang-tidy holds"
