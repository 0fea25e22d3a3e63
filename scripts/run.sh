#!/usr/bin/env bash
# The try-out: installs what is missing, builds Tessel, starts a private XMPP server on loopback with
# two accounts and opens one window for each, in working directories of their own. Closing both
# windows stops the server. Everything is kept in one folder (printed at start), so running it again
# continues the same negotiation; --fresh starts over with a new server, accounts and folders.
# Usage: scripts/run.sh [--fresh]
set -euo pipefail
cd "$(dirname "$0")/.."

fresh=false
for arg in "$@"; do
  case "$arg" in
  --fresh) fresh=true ;;
  *) echo "usage: scripts/run.sh [--fresh]" >&2; exit 2 ;;
  esac
done

bash scripts/install_deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build tessel

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: run this from a desktop session (DISPLAY or WAYLAND_DISPLAY must be set)." >&2
  exit 1
fi

state=${TESSEL_TRYOUT_STATE:-${XDG_STATE_HOME:-$HOME/.local/state}/tessel-tryout}
mkdir -p "$state"
# One try-out at a time per folder: two servers on one store would corrupt it. The lock is held
# until every process of this run has ended.
exec 9>"$state/.lock"
if ! flock -n 9; then
  echo "A try-out already runs on $state; close its windows first." >&2
  exit 1
fi
if $fresh; then
  find "$state" -mindepth 1 -maxdepth 1 ! -name .lock -exec rm -rf {} +
  echo "Starting over in $state."
elif [ -f "$state/server/registered" ]; then
  echo "Continuing the try-out kept in $state (scripts/run.sh --fresh starts over)."
else
  echo "The try-out is kept in $state (scripts/run.sh --fresh starts over)."
fi

export TESSEL_PROSODY_STATE="$state/server" TESSEL_TRYOUT_DIR="$state"
exec tests/with_prosody.sh scripts/open_tryout_windows.sh
