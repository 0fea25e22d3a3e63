#!/bin/bash
# Makes a throwaway CA and a server certificate for "localhost" and "evil.localhost" signed by it, in DIR.
# Files: ca.pem, ca.key, server.pem, server.key.
#   make_certs.sh DIR NAME DNS_NAME...   makes NAME.pem and NAME.key instead, for the DNS names given,
#                                        signed by DIR's CA (made first when DIR has none).
set -e
dir=${1:?usage: make_certs.sh DIR [NAME DNS_NAME...]}
name=server
names=(localhost evil.localhost)
if [ $# -ge 3 ]; then
    name=$2
    names=("${@:3}")
fi
mkdir -p "$dir"
cd "$dir"
if [ ! -f ca.pem ] || [ ! -f ca.key ]; then
    cat > ca.tmpl <<'T'
cn = "Tessel test CA"
ca
cert_signing_key
expiration_days = 30
T
    certtool --generate-privkey --key-type=ecdsa --outfile ca.key >/dev/null 2>&1
    certtool --generate-self-signed --load-privkey ca.key --template ca.tmpl --outfile ca.pem >/dev/null 2>&1
    rm -f ca.tmpl
fi
{
    echo "cn = \"${names[0]}\""
    for n in "${names[@]}"; do echo "dns_name = \"$n\""; done
    printf 'tls_www_server\nencryption_key\nsigning_key\nexpiration_days = 30\n'
} > "$name.tmpl"
certtool --generate-privkey --key-type=ecdsa --outfile "$name.key" >/dev/null 2>&1
certtool --generate-certificate --load-privkey "$name.key" --load-ca-certificate ca.pem \
    --load-ca-privkey ca.key --template "$name.tmpl" --outfile "$name.pem" >/dev/null 2>&1
chmod 644 "$name.key"
rm -f "$name.tmpl"
