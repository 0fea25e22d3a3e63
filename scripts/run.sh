#!/usr/bin/env bash
# The try-out: installs what is missing, builds Tessel, starts a private XMPP server on loopback with
# two accounts and opens one window for each, in working directories of their own. Closing both
# windows stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build tessel

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: run this from a desktop session (DISPLAY or WAYLAND_DISPLAY must be set)." >&2
  exit 1
fi

exec tests/with_prosody.sh scripts/open_tryout_windows.sh
