#!/bin/sh
# Sets up the machine, builds Kestrova and runs its test suite. This is the
# README's test command. Pass a preset name (default, asan, tsan) to build and
# test that configuration instead.
set -eu
cd "$(dirname "$0")/.."
preset="${1:-default}"
sh scripts/setup.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
