#!/bin/bash
# Stops or starts the test server of one with_prosody.sh run, keeping its data:
#   prosody_ctl.sh DIR start|stop|kill   (stop shuts it down cleanly, ~2 s; kill ends it at once)
set -e
dir=${1:?usage: prosody_ctl.sh DIR start|stop|kill}
cfg="$dir/prosody.cfg.lua"

port_open() { (exec 3<>/dev/tcp/127.0.0.1/5222) 2>/dev/null; }
# A server that ended but is not reaped yet (its parent may be init) counts as gone.
alive() {
    local state
    state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

case "$2" in
start)
    if [ -s "$dir/server.pid" ] && alive "$(cat "$dir/server.pid")"; then
        exit 0
    fi
    prosody --config "$cfg" </dev/null >>"$dir/prosody.out" 2>&1 &
    echo $! >"$dir/server.pid"
    deadline=$((SECONDS + 20))
    until port_open; do
        if ! alive "$(cat "$dir/server.pid")"; then
            echo "prosody exited at start-up; its log:" >&2
            cat "$dir/prosody.out" "$dir/prosody.log" >&2 2>/dev/null || true
            exit 1
        fi
        if [ $SECONDS -ge $deadline ]; then
            echo "prosody did not open 127.0.0.1:5222 in time" >&2
            exit 1
        fi
        sleep 0.02
    done
    ;;
stop|kill)
    [ -s "$dir/server.pid" ] || exit 0
    pid=$(cat "$dir/server.pid")
    if [ "$2" = kill ]; then
        kill -9 "$pid" 2>/dev/null || true
    else
        kill "$pid" 2>/dev/null || true
    fi
    for _ in $(seq 250); do
        alive "$pid" || break
        sleep 0.02
    done
    kill -9 "$pid" 2>/dev/null || true
    # A killed server is reaped by whoever started it; wait until the port is free again.
    for _ in $(seq 250); do
        port_open || break
        sleep 0.02
    done
    rm -f "$dir/server.pid"
    ;;
*)
    echo "usage: prosody_ctl.sh DIR start|stop|kill" >&2
    exit 2
    ;;
esac
