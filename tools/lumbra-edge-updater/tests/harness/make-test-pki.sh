#!/usr/bin/env bash
# Generates the test certificate authorities and server certificates into $1.
#   ca.pem                    the test CA the test build of the tool trusts
#   server-ecdsa.{pem,key}    ECDSA P-256 server certificate for 127.0.0.1 and localhost
#   server-rsa.{pem,key}      RSA 2048 server certificate for the same names
#   server-weak-rsa.{pem,key} RSA 1024 server certificate for the same names, below the tool's TLS floor
#   server-guest.{pem,key}    ECDSA P-256 server certificate for 10.0.2.100, the address at
#                             which a test VM reaches the host's forwarded ports (harness/vm/),
#                             and 127.0.0.1, so that the host's tool can use the same server
#   wrong-host.{pem,key}      signed by the test CA, valid only for wrong-host.test
#   other-ca.pem              a second CA the tool does not trust
#   other-server.{pem,key}    signed by other-ca for 127.0.0.1 and localhost
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

make_ca() { # name subject
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$1.key" -out "$1.pem" -days 3650 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    2>/dev/null
}

make_server() { # name ca keyspec san
  local name=$1 ca=$2 keyspec=$3 san=$4
  openssl req -new -newkey "$keyspec" ${5:+-pkeyopt "$5"} -nodes -keyout "$name.key" \
    -out "$tmp/$name.csr" -subj "/CN=$name" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" \
    >"$tmp/$name.ext"
  openssl x509 -req -in "$tmp/$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial \
    -CAserial "$tmp/$ca.srl" -out "$name.pem" -days 3650 -extfile "$tmp/$name.ext" 2>/dev/null
}

make_ca ca "Lumbra Test Root"
make_ca other-ca "Some Other Root"
make_server server-ecdsa ca ec "IP:127.0.0.1,DNS:localhost" ec_paramgen_curve:P-256
make_server server-rsa ca rsa:2048 "IP:127.0.0.1,DNS:localhost"
make_server server-weak-rsa ca rsa:1024 "IP:127.0.0.1,DNS:localhost"
make_server server-guest ca ec "IP:10.0.2.100,IP:127.0.0.1" ec_paramgen_curve:P-256
make_server wrong-host ca ec "DNS:wrong-host.test" ec_paramgen_curve:P-256
make_server other-server other-ca ec "IP:127.0.0.1,DNS:localhost" ec_paramgen_curve:P-256
