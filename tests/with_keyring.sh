#!/bin/bash
# Runs a command in a private D-Bus session beside a private Secret Service: gnome-keyring-daemon with a
# login keyring of its own, created unlocked in a throwaway home, so that no test reaches the user's
# keyring. TESSEL_TEST_KEYRING=1 tells the command that the service is there. Exits with its status.
set -e
if [ -z "$TESSEL_IN_KEYRING_SESSION" ]; then
    export TESSEL_IN_KEYRING_SESSION=1
    # dbus-daemon complains that it may not raise its descriptor limit as root in a namespace: harmless.
    exec dbus-run-session -- "$0" "$@" 2> >(grep -v 'Failed to set fd limit' >&2)
fi
home=$(mktemp -d /tmp/tessel-keyring.XXXXXX)
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

printf 'tessel-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$home/daemon.out" 2>&1 &
pid=$!
has_service() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 200); do
    has_service && break
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "with_keyring.sh: gnome-keyring-daemon ended at start-up:" >&2
        cat "$home/daemon.out" >&2
        exit 1
    fi
    sleep 0.05
done
if ! has_service; then
    echo "with_keyring.sh: no Secret Service on the private bus" >&2
    exit 1
fi

export TESSEL_TEST_KEYRING=1
status=0
"$@" || status=$?
exit $status
