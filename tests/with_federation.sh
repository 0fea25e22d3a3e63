#!/bin/bash
# Runs a command beside two federated test Prosody servers in a network and mount namespace of their
# own: a.test on 127.0.0.2 and b.test on 127.0.0.3, each with c2s on 5222 and s2s on 5269, server
# certificates from one CA and s2s_secure_auth (a peer server is accepted only with a certificate for
# its name). Names resolve through dnsmasq on 127.0.0.1:53 (Prosody asks the DNS server itself) and a
# private /etc/hosts (for clients). Accounts alice@a.test, carol@a.test and bob@b.test share the
# password in TESSEL_TEST_PASSWORD; TESSEL_CA_FILE names the CA; TESSEL_TEST_ALICE and TESSEL_TEST_BOB
# name the two accounts of a two-window test. TESSEL_FEDERATION_UNTRUSTED=1 gives b.test a certificate
# from another CA, which its clients trust (TESSEL_CA_FILE holds both CAs) and a.test does not: the
# servers then refuse each other. Exits with the command's status.
set -e
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -z "$TESSEL_IN_FEDERATION_NETNS" ]; then
    export TESSEL_IN_FEDERATION_NETNS=1
    exec unshare -m -n "$0" "$@"
fi
if [ $# -eq 0 ]; then
    echo "usage: with_federation.sh CMD [ARGS...]" >&2
    exit 2
fi
for program in prosody prosodyctl dnsmasq certtool; do
    if ! command -v "$program" >/dev/null && [ ! -x "/usr/sbin/$program" ]; then
        echo "with_federation.sh: $program is not installed (bash scripts/install_deps.sh)" >&2
        exit 1
    fi
done
ip link set lo up

dir=$(mktemp -d /tmp/tessel-federation.XXXXXX)
chmod 755 "$dir"
pids=()
alive() {
    local state
    state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}
cleanup() {
    local pid
    for pid in ${pids[@]+"${pids[@]}"}; do kill "$pid" 2>/dev/null || true; done
    for pid in ${pids[@]+"${pids[@]}"}; do
        for _ in $(seq 250); do
            alive "$pid" || break
            sleep 0.02
        done
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ -n "${TESSEL_KEEP_TEST_DIRS:-}" ]; then
        echo "with_federation.sh: the servers' folder is kept: $dir" >&2
    else
        rm -rf "$dir"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Name resolution of the namespace: its own hosts file and resolver configuration.
cat >"$dir/hosts" <<'H'
127.0.0.1 localhost
::1 localhost
127.0.0.2 a.test
127.0.0.3 b.test
H
echo "nameserver 127.0.0.1" >"$dir/resolv.conf"
chmod 644 "$dir/hosts" "$dir/resolv.conf"
mount --bind "$dir/hosts" /etc/hosts
mount --bind "$dir/resolv.conf" /etc/resolv.conf
/usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --user=root \
    --listen-address=127.0.0.1 --bind-interfaces --port=53 --pid-file= \
    --address=/a.test/127.0.0.2 --address=/b.test/127.0.0.3 --log-facility="$dir/dnsmasq.log" \
    </dev/null >>"$dir/dnsmasq.out" 2>&1 &
pids+=($!)

"$here/federation/make_certs.sh" "$dir/certs" a.test b.test
client_cas="$dir/certs/ca.pem"
if [ "${TESSEL_FEDERATION_UNTRUSTED:-0}" = 1 ]; then
    "$here/federation/make_certs.sh" "$dir/other-certs" b.test
    cp "$dir/other-certs/b.test.pem" "$dir/other-certs/b.test.key" "$dir/certs/"
    cat "$dir/certs/ca.pem" "$dir/other-certs/ca.pem" >"$dir/certs/clients-ca.pem"
    client_cas="$dir/certs/clients-ca.pem"
fi
TESSEL_TEST_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
export TESSEL_TEST_PASSWORD
registering=()
for server in a.test:127.0.0.2 b.test:127.0.0.3; do
    domain=${server%%:*}
    address=${server#*:}
    mkdir -p "$dir/$domain/data"
    sed -e "s|@DIR@|$dir/$domain|g" -e "s|@DOMAIN@|$domain|g" -e "s|@ADDRESS@|$address|g" \
        -e "s|@CERTS@|$dir/certs|g" "$here/federation/prosody.cfg.lua.in" >"$dir/$domain/prosody.cfg.lua"
done
# The accounts go straight into the stores, in parallel with the servers' start-up.
for jid in alice@a.test carol@a.test bob@b.test; do
    prosodyctl --config "$dir/${jid#*@}/prosody.cfg.lua" register "${jid%@*}" "${jid#*@}" "$TESSEL_TEST_PASSWORD" \
        </dev/null >>"$dir/register.out" 2>&1 &
    registering+=($!)
done
for domain in a.test b.test; do
    prosody --config "$dir/$domain/prosody.cfg.lua" </dev/null >>"$dir/$domain/prosody.out" 2>&1 &
    pids+=($!)
done

port_open() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }
deadline=$((SECONDS + 30))
until port_open 127.0.0.2 5222 && port_open 127.0.0.3 5222 && port_open 127.0.0.2 5269 &&
    port_open 127.0.0.3 5269 && port_open 127.0.0.1 53; do
    for pid in "${pids[@]}"; do
        if ! alive "$pid"; then
            echo "with_federation.sh: a server exited at start-up; the logs:" >&2
            tail -n 20 "$dir"/*/prosody.out "$dir"/*/prosody.log "$dir/dnsmasq.out" >&2 2>/dev/null || true
            exit 1
        fi
    done
    if [ $SECONDS -ge $deadline ]; then
        echo "with_federation.sh: the servers did not open their ports in time" >&2
        exit 1
    fi
    sleep 0.02
done
for pid in "${registering[@]}"; do
    if ! wait "$pid"; then
        echo "with_federation.sh: registering the test accounts failed:" >&2
        cat "$dir/register.out" >&2
        exit 1
    fi
done

export TESSEL_CA_FILE="$client_cas"
export TESSEL_TEST_ALICE=alice@a.test TESSEL_TEST_BOB=bob@b.test
export TESSEL_FEDERATION_DIR="$dir"
status=0
"$@" || status=$?
exit $status
