#!/usr/bin/env bash
# Builds Tessel's Debian package: a Release build of its own, for the prefix /usr, packed by CPack's DEB
# generator with its dependencies from dpkg-shlibdeps. Prints the package's path on its last line.
# Usage: scripts/package.sh [BUILD_DIR]   (default build-package/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-package}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DTESSEL_TESTS=OFF -DTESSEL_SANITIZE=OFF -DTESSEL_BENCH=OFF >/dev/null
ninja -C "$build" >/dev/null
rm -f "$build"/tessel_*.deb
(cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
ls "$build"/tessel_*.deb
