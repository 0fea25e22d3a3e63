#!/bin/sh
# Builds the XML fuzz target with clang and runs it on a copy of the seed stanzas.
# Usage: scripts/run_fuzz.sh [seconds]   (default 60). Exits non-zero when the fuzzer finds a crash.
set -eu

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DTESSEL_TESTS=ON -DTESSEL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" fuzz_xml

corpus=$(mktemp -d)
artifacts=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$root"/tests/data/stanzas/*.xml "$corpus"/

status=0
"$build/fuzz_xml" "$corpus" -max_total_time="$seconds" -max_len=1100000 -timeout=10 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 || status=$?

if [ "$status" -ne 0 ]; then
    echo "fuzz_xml: crash found (exit $status), inputs kept in $artifacts"
    exit "$status"
fi
rm -rf "$artifacts"
echo "fuzz_xml: no crash in $seconds s"
