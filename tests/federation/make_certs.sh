#!/bin/bash
# Makes a throwaway CA and one server certificate per domain named, signed by it, in DIR:
#   make_certs.sh DIR DOMAIN...   ->  ca.pem, ca.key, DOMAIN.pem, DOMAIN.key
set -e
dir=${1:?usage: make_certs.sh DIR DOMAIN...}
shift
mkdir -p "$dir"
cd "$dir"
cat >ca.tmpl <<'T'
cn = "Tessel federation test CA"
ca
cert_signing_key
expiration_days = 30
T
certtool --generate-privkey --key-type=ecdsa --outfile ca.key >/dev/null 2>&1
certtool --generate-self-signed --load-privkey ca.key --template ca.tmpl --outfile ca.pem >/dev/null 2>&1
for domain in "$@"; do
    # Both ends of a server-to-server stream present it: it is a server and a client certificate.
    cat >"$domain.tmpl" <<T
cn = "$domain"
dns_name = "$domain"
tls_www_server
tls_www_client
encryption_key
signing_key
expiration_days = 30
T
    certtool --generate-privkey --key-type=ecdsa --outfile "$domain.key" >/dev/null 2>&1
    certtool --generate-certificate --load-privkey "$domain.key" --load-ca-certificate ca.pem \
        --load-ca-privkey ca.key --template "$domain.tmpl" --outfile "$domain.pem" >/dev/null 2>&1
    chmod 644 "$domain.key"
    rm -f "$domain.tmpl"
done
rm -f ca.tmpl
