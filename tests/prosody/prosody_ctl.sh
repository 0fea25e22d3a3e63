#!/bin/bash
# Stops or starts the test server of one with_prosody.sh run, keeping its data: prosody_ctl.sh DIR stop|start
set -e
dir=${1:?usage: prosody_ctl.sh DIR stop|start}
cfg="$dir/prosody.cfg.lua"

port_open() { (exec 3<>/dev/tcp/127.0.0.1/5222) 2>/dev/null; }

case "$2" in
start)
    if [ -s "$dir/server.pid" ] && kill -0 "$(cat "$dir/server.pid")" 2>/dev/null; then
        exit 0
    fi
    prosody --config "$cfg" </dev/null >>"$dir/prosody.out" 2>&1 &
    echo $! >"$dir/server.pid"
    deadline=$((SECONDS + 20))
    until port_open; do
        if ! kill -0 "$(cat "$dir/server.pid")" 2>/dev/null; then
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
stop)
    [ -s "$dir/server.pid" ] || exit 0
    pid=$(cat "$dir/server.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 250); do
        kill -0 "$pid" 2>/dev/null || break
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
    echo "usage: prosody_ctl.sh DIR stop|start" >&2
    exit 2
    ;;
esac
