#!/usr/bin/env bash
# Makes a test certificate authority and certificates it signs, for the
# tests' HTTPS and LDAP over TLS (never for real use):
#   ca.pem                the test CA (ca.key stays beside it)
#   server.pem/.key       for localhost and 127.0.0.1, ECDSA P-256
#   second.pem/.key       another one for the same names (a reload's new pair)
#   rsa.pem/.key          the same names with an RSA 2048 key
#   other-ca.pem          a CA that signed none of them
# Keys are mode 600. A folder that has ca.pem already is left as it is.
#   test-ca.sh DIR
set -euo pipefail
dir=${1:?usage: test-ca.sh DIR}
mkdir -p "$dir"
[ -f "$dir/ca.pem" ] && exit 0
cd "$dir"
umask 077
ca() {  # ca NAME SUBJECT
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -keyout "$1.key" -out "$1.pem" -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
leaf() {  # leaf NAME SUBJECT KEYOPTIONS...
  local name=$1 subject=$2
  shift 2
  openssl req -new -newkey "$@" -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$subject" 2>/dev/null
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -out "$name.pem" \
    -extfile <(printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n') 2>/dev/null
  rm -f "$name.csr"
}
ca ca "varnholtsample test CA"
ca other-ca "another test CA"
leaf server "localhost" ec -pkeyopt ec_paramgen_curve:P-256
leaf second "second localhost" ec -pkeyopt ec_paramgen_curve:P-256
leaf rsa "rsa localhost" rsa:2048
chmod 644 ./*.pem
