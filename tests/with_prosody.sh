#!/bin/bash
# Runs a command beside a private test Prosody on 127.0.0.1:5222 in a network namespace of its own.
# Accounts alice, bob, carol and mallory @localhost, and bob@evil.localhost, share the password in TESSEL_TEST_PASSWORD; TESSEL_CA_FILE
# names the CA of the server certificate; "$TESSEL_PROSODY_CTL stop|kill|start" restarts the same server.
# PROSODY_NO_REGISTRATION=1 turns in-band registration off. Exits with the command's status.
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

dir=$(mktemp -d /tmp/tessel-prosody.XXXXXX)
chmod 755 "$dir"
cleanup() {
    "$dir/ctl" kill || true
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$here/prosody/make_certs.sh" "$dir/certs"
mkdir -p "$dir/data"
registration=true
[ "${PROSODY_NO_REGISTRATION:-0}" = 1 ] && registration=false
sed -e "s|@DIR@|$dir|g" -e "s|@ALLOW_REGISTRATION@|$registration|g" \
    "$here/prosody/prosody.cfg.lua.in" >"$dir/prosody.cfg.lua"
printf '#!/bin/bash\nexec "%s" "%s" "$@"\n' "$here/prosody/prosody_ctl.sh" "$dir" >"$dir/ctl"
chmod +x "$dir/ctl"

TESSEL_TEST_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
export TESSEL_TEST_PASSWORD

# The accounts go straight into the store, in parallel with the server's start-up.
pids=()
for jid in alice@localhost bob@localhost carol@localhost mallory@localhost bob@evil.localhost; do
    prosodyctl --config "$dir/prosody.cfg.lua" register "${jid%@*}" "${jid#*@}" "$TESSEL_TEST_PASSWORD" \
        </dev/null >>"$dir/register.out" 2>&1 &
    pids+=($!)
done
"$dir/ctl" start
for pid in "${pids[@]}"; do
    if ! wait "$pid"; then
        echo "with_prosody.sh: registering the test accounts failed:" >&2
        cat "$dir/register.out" >&2
        exit 1
    fi
done

export TESSEL_CA_FILE="$dir/certs/ca.pem"
export TESSEL_PROSODY_CTL="$dir/ctl"
export TESSEL_PROSODY_DIR="$dir"
status=0
"$@" || status=$?
exit $status
