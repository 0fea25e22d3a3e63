#!/bin/bash
# Runs a command in a private network namespace with only loopback up, so servers on fixed ports clash
# with nothing. A private mount namespace gives it an /etc/hosts of its own, in which the test server's
# second domain (evil.localhost) is loopback too.
set -e
if [ -z "$TESSEL_IN_NETNS" ]; then
    export TESSEL_IN_NETNS=1
    exec unshare -n -m "$0" "$@"
fi
ip link set lo up
hosts=$(mktemp /tmp/tessel-hosts.XXXXXX)
{ cat /etc/hosts 2>/dev/null; echo "127.0.0.1 evil.localhost"; } >"$hosts"
chmod 644 "$hosts"
mount --bind "$hosts" /etc/hosts
rm -f "$hosts"
exec "$@"
