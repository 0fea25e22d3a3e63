#!/usr/bin/env bash
# Runs every test: installs what is missing, builds with the sanitizers, fuzzes the XML reader for a
# minute, then runs all suites with ctest (unit, window tests under Xvfb, network tests against a
# private Prosody). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install_deps.sh

jobs=$(nproc)

# The window tests need an X server; start a private Xvfb unless one is given.
xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 120); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
      xvfb_pid=$!
      export DISPLAY=":$n"
      for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
      break
    fi
  done
fi

cmake -S . -B build-test -G Ninja -DTESSEL_TESTS=ON -DTESSEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
ninja -C build-test

if [ -x scripts/run_fuzz.sh ] || [ -f scripts/run_fuzz.sh ]; then
  bash scripts/run_fuzz.sh "${TESSEL_FUZZ_SECONDS:-60}"
fi

ctest --test-dir build-test -j "$jobs" --output-on-failure
