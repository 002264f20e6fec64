#!/bin/sh
# Builds the fuzz preset (libFuzzer under ASan and UBSan) and runs the
# network sink's fuzzer for SECONDS (default 60) from its seed corpus, then
# the type library's and the registry's for a third of that each. The
# corpora grow in scratch copies, so the tree is not written; a finding (a
# crash, a sanitizer report, an input taking over 5 s, a broken property of
# the fuzzed part) is kept in build/fuzz/findings/ and the script fails.
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-60}"
cmake --preset fuzz
cmake --build --preset fuzz

scratch="$(mktemp -d "${TMPDIR:-/tmp}/kestrova-fuzz-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
cp -R tests/fuzz/corpus/network_sink "$scratch/corpus"
findings="build/fuzz/findings"
mkdir -p "$findings"

status=0
build/fuzz/bin/kp_network_sink_fuzz \
  -max_total_time="$seconds" -timeout=5 -print_final_stats=1 \
  -dict=tests/fuzz/network_sink.dict -artifact_prefix="$findings/" \
  "$scratch/corpus" || status=$?
if [ "$status" -ne 0 ]; then
  echo "fuzz: the network sink's fuzzer found a fault (exit $status); the input is in $findings/" >&2
  exit 1
fi

short=$((seconds / 3))
[ "$short" -ge 1 ] || short=1
for fuzzer in type_library registry; do
  cp -R "tests/fuzz/corpus/$fuzzer" "$scratch/$fuzzer"
  status=0
  "build/fuzz/bin/kp_${fuzzer}_fuzz" \
    -max_total_time="$short" -timeout=5 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$scratch/$fuzzer" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "fuzz: the $fuzzer fuzzer found a fault (exit $status); the input is in $findings/" >&2
    exit 1
  fi
done
