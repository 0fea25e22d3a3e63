#!/bin/bash
# Runs a command beside a private test ejabberd (Debian's package) on 127.0.0.1:5222 in a network
# namespace of its own, as tests/with_prosody.sh does with Prosody, so that the same test binaries run
# under either. Accounts alice, bob, carol and mallory @localhost share the password in TESSEL_TEST_PASSWORD;
# TESSEL_CA_FILE names the CA of the server certificate; in-band registration is open. The server runs
# from a copy of ejabberdctl (no switch to the ejabberd user, a private HOME, its own config, spool
# and logs, Erlang distribution on a fixed port so that no epmd runs) and is ended with the script.
# Exits with the command's status.
set -e
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -z "$TESSEL_IN_NETNS" ]; then
    exec "$here/in_netns.sh" "$0" "$@"
fi
if [ $# -eq 0 ]; then
    echo "usage: with_ejabberd.sh CMD [ARGS...]" >&2
    exit 2
fi
if [ ! -x /usr/sbin/ejabberdctl ]; then
    echo "with_ejabberd.sh: ejabberd is not installed (bash scripts/install_deps.sh)" >&2
    exit 1
fi
if (exec 3<>/dev/tcp/127.0.0.1/5222) 2>/dev/null; then
    echo "with_ejabberd.sh: 127.0.0.1:5222 is already taken in this namespace" >&2
    exit 1
fi

dir=$(mktemp -d /tmp/tessel-ejabberd.XXXXXX)
server_pid=""
alive() {
    local state
    state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}
cleanup() {
    if [ -n "$server_pid" ]; then
        # The VM shuts down on TERM; one that hangs is killed.
        kill "$server_pid" 2>/dev/null || true
        for _ in $(seq 250); do
            alive "$server_pid" || break
            sleep 0.02
        done
        kill -9 "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    if [ -n "${TESSEL_KEEP_TEST_DIRS:-}" ]; then
        echo "with_ejabberd.sh: the server's folder is kept: $dir" >&2
    else
        rm -rf "$dir"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$here/prosody/make_certs.sh" "$dir/certs"
cat "$dir/certs/server.key" "$dir/certs/server.pem" "$dir/certs/ca.pem" >"$dir/certs/ejabberd.pem"
mkdir -p "$dir/home" "$dir/spool" "$dir/logs"
sed -e "s|@DIR@|$dir|g" "$here/ejabberd/ejabberd.yml.in" >"$dir/ejabberd.yml"
# EJABBERD_MAM=1 turns the message archive on (every message kept) for the suites that test the
# catch-up; without it the config stays as it is, since other suites compare exact stanzas.
if [ "${EJABBERD_MAM:-}" = 1 ]; then
    sed -i -e 's|^  mod_stream_mgmt: {}$|  mod_stream_mgmt: {}\n  mod_mam: {default: always}|' "$dir/ejabberd.yml"
    grep -q '^  mod_mam:' "$dir/ejabberd.yml" || { echo "with_ejabberd.sh: can't enable mod_mam" >&2; exit 1; }
fi
cp "$here/ejabberd/ejabberdctl.cfg.in" "$dir/ejabberdctl.cfg"
# The packaged script su's to the ejabberd user when run as root; the copy runs as the caller, and
# execs the VM so that the pid started here is the server's.
sed -e 's/^INSTALLUSER=.*/INSTALLUSER=/' -e 's/as_current_user) "\$@" ;;/as_current_user) exec "$@" ;;/' \
    /usr/sbin/ejabberdctl >"$dir/ejabberdctl"
chmod +x "$dir/ejabberdctl"
ctl() {
    exec env HOME="$dir/home" ERL_EPMD_ADDRESS=127.0.0.1 "$dir/ejabberdctl" --config "$dir/ejabberd.yml" \
        --ctl-config "$dir/ejabberdctl.cfg" --spool "$dir/spool" --logs "$dir/logs" "$@"
}

# Each step execs the next (subshell, ejabberdctl, erl, erlexec): the pid here is the VM's.
(ctl foreground) </dev/null >>"$dir/ejabberd.out" 2>&1 &
server_pid=$!
# The listener may open before the account tables exist: ready is the log's "started" line and the port.
ready() {
    grep -q "is started in the node" "$dir/logs/ejabberd.log" 2>/dev/null &&
        (exec 3<>/dev/tcp/127.0.0.1/5222) 2>/dev/null
}
deadline=$((SECONDS + 60))
until ready; do
    if ! alive "$server_pid"; then
        echo "with_ejabberd.sh: ejabberd exited at start-up; its output and log:" >&2
        cat "$dir/ejabberd.out" "$dir/logs/ejabberd.log" >&2 2>/dev/null || true
        exit 1
    fi
    if [ $SECONDS -ge $deadline ]; then
        echo "with_ejabberd.sh: ejabberd did not open 127.0.0.1:5222 in time; its log:" >&2
        cat "$dir/logs/ejabberd.log" >&2 2>/dev/null || true
        exit 1
    fi
    sleep 0.05
done

TESSEL_TEST_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
export TESSEL_TEST_PASSWORD
# Each ejabberdctl call starts a VM of its own: the accounts are registered in parallel. On a loaded
# machine a call's RPC to the node now and then fails ("nodedown") although the node runs: each call
# is tried again a few times before the set-up gives up.
register() {
    local attempt
    for attempt in 1 2 3 4 5; do
        local out
        out=$(ctl register "$1" localhost "$TESSEL_TEST_PASSWORD" 2>&1) && { echo "$out"; return 0; }
        echo "$out"
        # An attempt whose answer was lost may have registered the account all the same.
        case "$out" in *"already registered"*|*"already exists"*) return 0 ;; esac
        sleep 1
    done
    return 1
}
pids=()
for user in alice bob carol mallory; do
    (register "$user") </dev/null >>"$dir/register.out" 2>&1 &
    pids+=($!)
done
for pid in "${pids[@]}"; do
    if ! wait "$pid"; then
        echo "with_ejabberd.sh: registering the test accounts failed:" >&2
        cat "$dir/register.out" >&2
        exit 1
    fi
done

export TESSEL_CA_FILE="$dir/certs/ca.pem"
export TESSEL_EJABBERD_DIR="$dir"
status=0
"$@" || status=$?
exit $status
