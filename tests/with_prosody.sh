#!/bin/bash
# Runs a command beside a private test Prosody on 127.0.0.1:5222 in a network namespace of its own.
# Accounts alice, bob, carol and mallory @localhost, and bob@evil.localhost, share the password in TESSEL_TEST_PASSWORD; TESSEL_CA_FILE
# names the CA of the server certificate; "$TESSEL_PROSODY_CTL stop|kill|start" restarts the same server.
# PROSODY_NO_REGISTRATION=1 turns in-band registration off. PROSODY_AUTHENTICATION=internal_plain keeps
# the passwords in plain text, with which the server offers SCRAM-SHA-256 beside SCRAM-SHA-1 (its
# default, internal_hashed, stores SCRAM-SHA-1 keys only). TESSEL_PROSODY_STATE=DIR keeps the server
# in DIR across runs (its data, certificates, accounts and password), for the try-out; tests leave it
# unset and get a throwaway server. PROSODY_EXTRA_MODULES="smacks mam" enables more modules (stream
# management, the message archive) for the suites that test them. Exits with the command's status.
set -e
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -z "$TESSEL_IN_NETNS" ]; then
    exec "$here/in_netns.sh" "$0" "$@"
fi
if [ $# -eq 0 ]; then
    echo "usage: with_prosody.sh CMD [ARGS...]" >&2
    exit 2
fi
if (exec 3<>/dev/tcp/127.0.0.1/5222) 2>/dev/null; then
    echo "with_prosody.sh: 127.0.0.1:5222 is already taken in this namespace" >&2
    exit 1
fi

if [ -n "${TESSEL_PROSODY_STATE:-}" ]; then
    dir=$TESSEL_PROSODY_STATE
    mkdir -p "$dir"
    # The caller holds the folder's lock: a server.pid left by an ended run names no server of ours.
    rm -f "$dir/server.pid"
    cleanup() { "$dir/ctl" stop || true; }
else
    dir=$(mktemp -d /tmp/tessel-prosody.XXXXXX)
    cleanup() {
        "$dir/ctl" kill || true
        rm -rf "$dir"
    }
fi
chmod 755 "$dir"
trap cleanup EXIT
trap 'exit 130' INT TERM

# A kept server keeps its certificates until they near their 30 days.
if [ -z "${TESSEL_PROSODY_STATE:-}" ] || [ ! -f "$dir/certs/ca.pem" ] ||
    [ -n "$(find "$dir/certs/ca.pem" -mtime +25)" ]; then
    rm -rf "$dir/certs"
    "$here/prosody/make_certs.sh" "$dir/certs"
fi
mkdir -p "$dir/data"
registration=true
[ "${PROSODY_NO_REGISTRATION:-0}" = 1 ] && registration=false
authentication=${PROSODY_AUTHENTICATION:-internal_hashed}
extra_modules=""
for module in ${PROSODY_EXTRA_MODULES:-}; do extra_modules="$extra_modules; \"$module\""; done
sed -e "s|@DIR@|$dir|g" -e "s|@ALLOW_REGISTRATION@|$registration|g" -e "s|@AUTHENTICATION@|$authentication|g" \
    -e "s|@EXTRA_MODULES@|$extra_modules|g" \
    "$here/prosody/prosody.cfg.lua.in" >"$dir/prosody.cfg.lua"
printf '#!/bin/bash\nexec "%s" "%s" "$@"\n' "$here/prosody/prosody_ctl.sh" "$dir" >"$dir/ctl"
chmod +x "$dir/ctl"

registered=false
if [ -n "${TESSEL_PROSODY_STATE:-}" ] && [ -s "$dir/password" ] && [ -f "$dir/registered" ]; then
    TESSEL_TEST_PASSWORD=$(cat "$dir/password")
    registered=true
else
    TESSEL_TEST_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    [ -n "${TESSEL_PROSODY_STATE:-}" ] && (umask 077 && printf '%s' "$TESSEL_TEST_PASSWORD" >"$dir/password")
fi
export TESSEL_TEST_PASSWORD

# The accounts go straight into the store, in parallel with the server's start-up.
pids=()
$registered || for jid in alice@localhost bob@localhost carol@localhost mallory@localhost bob@evil.localhost; do
    prosodyctl --config "$dir/prosody.cfg.lua" register "${jid%@*}" "${jid#*@}" "$TESSEL_TEST_PASSWORD" \
        </dev/null >>"$dir/register.out" 2>&1 &
    pids+=($!)
done
"$dir/ctl" start
for pid in ${pids[@]+"${pids[@]}"}; do
    if ! wait "$pid"; then
        echo "with_prosody.sh: registering the test accounts failed:" >&2
        cat "$dir/register.out" >&2
        exit 1
    fi
done

[ -n "${TESSEL_PROSODY_STATE:-}" ] && touch "$dir/registered"
export TESSEL_CA_FILE="$dir/certs/ca.pem"
export TESSEL_PROSODY_CTL="$dir/ctl"
export TESSEL_PROSODY_DIR="$dir"
status=0
"$@" || status=$?
exit $status
