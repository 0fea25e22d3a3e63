#!/bin/bash
# Runs a command in a private network namespace with only loopback up, so servers on fixed ports clash with nothing.
set -e
if [ -z "$TESSEL_IN_NETNS" ]; then
    export TESSEL_IN_NETNS=1
    exec unshare -n "$0" "$@"
fi
ip link set lo up
exec "$@"
