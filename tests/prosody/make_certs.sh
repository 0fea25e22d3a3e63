#!/bin/bash
# Makes a throwaway CA and a server certificate for "localhost" and "evil.localhost" signed by it, in DIR.
# Files: ca.pem, ca.key, server.pem, server.key.
set -e
dir=${1:?usage: make_certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
cat > ca.tmpl <<'T'
cn = "Tessel test CA"
ca
cert_signing_key
expiration_days = 30
T
cat > server.tmpl <<'T'
cn = "localhost"
dns_name = "localhost"
dns_name = "evil.localhost"
tls_www_server
encryption_key
signing_key
expiration_days = 30
T
certtool --generate-privkey --key-type=ecdsa --outfile ca.key >/dev/null 2>&1
certtool --generate-self-signed --load-privkey ca.key --template ca.tmpl --outfile ca.pem >/dev/null 2>&1
certtool --generate-privkey --key-type=ecdsa --outfile server.key >/dev/null 2>&1
certtool --generate-certificate --load-privkey server.key --load-ca-certificate ca.pem \
    --load-ca-privkey ca.key --template server.tmpl --outfile server.pem >/dev/null 2>&1
chmod 644 server.key
rm -f ca.tmpl server.tmpl
