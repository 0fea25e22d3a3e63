#!/usr/bin/env bash
# Opens two Tessel windows, alice@localhost and bob@localhost, against the server that
# tests/with_prosody.sh started, each in its own working directory with a filled-in .tesselrc: under
# TESSEL_TRYOUT_DIR when set (kept across runs by scripts/run.sh), else in a new temporary folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
: "${TESSEL_TEST_PASSWORD:?run me through tests/with_prosody.sh}"

base=${TESSEL_TRYOUT_DIR:-$(mktemp -d /tmp/tessel-tryout.XXXXXX)}
pids=()
for user in alice bob; do
  mkdir -p "$base/$user"
  (umask 077 && printf 'bare_jid = %s@localhost\npassword = %s\n' "$user" "$TESSEL_TEST_PASSWORD" \
    >"$base/$user/.tesselrc")
  # The console log grows across runs; each run starts with a line of its own.
  echo "==== $(date -u '+%Y-%m-%d %H:%M:%S UTC'): try-out started" >>"$base/$user/console.log"
  # Each window is its own process: no session bus, so the two don't merge into one application.
  (cd "$base/$user" && DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1 \
    exec "$root/build/tessel" >>"$base/$user/console.log" 2>&1) &
  pids+=($!)
done
echo "Two windows are open: alice@localhost and bob@localhost (press Login in each)."
echo "Their databases and console logs are in $base. Close both windows to stop the server."
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=$?; done
exit $status
