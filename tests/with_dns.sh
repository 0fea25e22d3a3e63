#!/bin/bash
# Runs a command in a private network namespace beside a DNS server (dnsmasq on 127.0.0.1:53, the
# namespace's only name server) and a test Prosody on 127.0.0.2 (ports 5222 and 5223) found through it:
#   c.test  SRV -> xmpp.c.test port 5223 (127.0.0.2); c.test itself has no address
#   e.test  SRV -> dead.e.test (priority 0: 10.66.0.1, no route), then mixed.e.test (priority 10:
#           fd00::2, where nothing answers, then 127.0.0.2), both port 5222
#   f.test  SRV "." (no XMPP service), though f.test has the address 127.0.0.2
#   g.test  no SRV record: the domain itself, 127.0.0.2 port 5222
#   d.test  SRV -> xmpp.d.test port 5222, served with a certificate naming xmpp.d.test, not d.test
#   h.test  SRV -> void.h.test port 5222, whose one address (fd00::2) never answers
#   slow.test  every question about it is forwarded to 10.9.9.2, which never answers
# Account user@ each domain, with the password in TESSEL_TEST_PASSWORD; TESSEL_CA_FILE names the CA.
# Nothing listens on port 53 outside the namespace. Exits with the command's status.
set -e
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -z "$TESSEL_IN_NETNS" ]; then
    exec "$here/in_netns.sh" "$0" "$@"
fi
if [ $# -eq 0 ]; then
    echo "usage: with_dns.sh CMD [ARGS...]" >&2
    exit 2
fi

dir=$(mktemp -d /tmp/tessel-dns.XXXXXX)
chmod 755 "$dir"
cleanup() {
    for pidfile in "$dir/prosody.pid" "$dir/dnsmasq.pid"; do
        [ -s "$pidfile" ] && kill -9 "$(cat "$pidfile")" 2>/dev/null || true
    done
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# An address that swallows every packet: a tun device no one reads. Its IPv6 route makes fd00::2 a
# usable destination that getaddrinfo puts before IPv4, as on a host whose IPv6 is broken upstream.
# Its addresses also make both families count as configured (GIO's lookups pass AI_ADDRCONFIG, which
# does not count loopback): without an IPv4 one, no A record would be asked for.
ip tuntap add dev tessel-void mode tun
ip link set tessel-void up
ip addr add fd00::1/64 dev tessel-void nodad
ip addr add 10.9.9.1/24 dev tessel-void

printf 'nameserver 127.0.0.1\noptions timeout:2 attempts:2\n' >"$dir/resolv.conf"
chmod 644 "$dir/resolv.conf"
mount --bind "$dir/resolv.conf" /etc/resolv.conf

# Only the configuration given here (no /etc/dnsmasq.conf, hosts file or upstream server); every other
# name under test. is answered as not existing. dnsmasq returns once it listens.
dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --listen-address=127.0.0.1 --bind-interfaces --port=53 \
    --user=root --pid-file="$dir/dnsmasq.pid" --log-queries --log-facility="$dir/dnsmasq.log" \
    --local=/test/ \
    --srv-host=_xmpp-client._tcp.c.test,xmpp.c.test,5223,0,0 \
    --host-record=xmpp.c.test,127.0.0.2 \
    --srv-host=_xmpp-client._tcp.e.test,dead.e.test,5222,0,0 \
    --srv-host=_xmpp-client._tcp.e.test,mixed.e.test,5222,10,0 \
    --host-record=dead.e.test,10.66.0.1 \
    --host-record=mixed.e.test,127.0.0.2,fd00::2 \
    --srv-host=_xmpp-client._tcp.f.test \
    --host-record=f.test,127.0.0.2 \
    --host-record=g.test,127.0.0.2 \
    --srv-host=_xmpp-client._tcp.d.test,xmpp.d.test,5222,0,0 \
    --host-record=xmpp.d.test,127.0.0.2 \
    --srv-host=_xmpp-client._tcp.h.test,void.h.test,5222,0,0 \
    --host-record=void.h.test,fd00::2 \
    --server=/slow.test/10.9.9.2

"$here/prosody/make_certs.sh" "$dir/certs" domains c.test e.test f.test g.test
"$here/prosody/make_certs.sh" "$dir/certs" target xmpp.d.test
mkdir -p "$dir/data"
sed -e "s|@DIR@|$dir|g" "$here/prosody/dns.cfg.lua.in" >"$dir/prosody.cfg.lua"

TESSEL_TEST_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
export TESSEL_TEST_PASSWORD
for domain in c.test d.test e.test f.test g.test; do
    prosodyctl --config "$dir/prosody.cfg.lua" register user "$domain" "$TESSEL_TEST_PASSWORD" \
        </dev/null >>"$dir/register.out" 2>&1 || { cat "$dir/register.out" >&2; exit 1; }
done
prosody --config "$dir/prosody.cfg.lua" </dev/null >>"$dir/prosody.out" 2>&1 &
disown
deadline=$((SECONDS + 20))
until (exec 3<>/dev/tcp/127.0.0.2/5222 && exec 4<>/dev/tcp/127.0.0.2/5223) 2>/dev/null; do
    if [ $SECONDS -ge $deadline ]; then
        echo "with_dns.sh: prosody did not open 127.0.0.2:5222 and 5223 in time; its log:" >&2
        cat "$dir/prosody.out" "$dir/prosody.log" >&2 2>/dev/null || true
        exit 1
    fi
    sleep 0.02
done

export TESSEL_CA_FILE="$dir/certs/ca.pem"
export TESSEL_DNS_DIR="$dir"
status=0
"$@" || status=$?
exit $status
