#!/bin/sh
# Builds the fuzz preset (libFuzzer under ASan and UBSan) and runs each
# fuzzer from its seed corpus: the network sink's for two fifths of the
# time, then the type library's, the registry's and the module resources'
# for a fifth each. The time is SECONDS (default 60) plus two thirds of it,
# 100 s in CI's `./scripts/fuzz.sh 60`. The corpora grow in scratch copies,
# so the tree is not written; a finding (a crash, a sanitizer report, an
# input taking over 5 s, a broken property of the fuzzed part) is kept in
# build/fuzz/findings/ and the script fails.
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-60}"
cmake --preset fuzz
cmake --build --preset fuzz

total=$((seconds + 2 * (seconds / 3)))
[ "$total" -ge 5 ] || total=5
short=$((total / 5))
long=$((total - 3 * short))

scratch="$(mktemp -d "${TMPDIR:-/tmp}/kestrova-fuzz-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
cp -R tests/fuzz/corpus/network_sink "$scratch/corpus"
findings="build/fuzz/findings"
mkdir -p "$findings"

status=0
build/fuzz/bin/kp_network_sink_fuzz \
  -max_total_time="$long" -timeout=5 -print_final_stats=1 \
  -dict=tests/fuzz/network_sink.dict -artifact_prefix="$findings/" \
  "$scratch/corpus" || status=$?
if [ "$status" -ne 0 ]; then
  echo "fuzz: the network sink's fuzzer found a fault (exit $status); the input is in $findings/" >&2
  exit 1
fi

for fuzzer in type_library registry resource; do
  cp -R "tests/fuzz/corpus/$fuzzer" "$scratch/$fuzzer"
  # A dictionary of the format's words, and seeds the build made (the
  # resource fuzzer's module as the build links one), where there are any.
  dict=""
  [ ! -f "tests/fuzz/$fuzzer.dict" ] || dict="-dict=tests/fuzz/$fuzzer.dict"
  built=""
  [ ! -d "build/fuzz/tests/fuzz/${fuzzer}_seeds" ] || built="build/fuzz/tests/fuzz/${fuzzer}_seeds"
  status=0
  # shellcheck disable=SC2086 # dict and built are one word or none
  "build/fuzz/bin/kp_${fuzzer}_fuzz" \
    -max_total_time="$short" -timeout=5 -print_final_stats=1 $dict \
    -artifact_prefix="$findings/" "$scratch/$fuzzer" $built || status=$?
  if [ "$status" -ne 0 ]; then
    echo "fuzz: the $fuzzer fuzzer found a fault (exit $status); the input is in $findings/" >&2
    exit 1
  fi
done
