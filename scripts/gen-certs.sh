#!/usr/bin/env bash
# Writes a development CA, a server certificate (localhost, 127.0.0.1, ::1)
# and a client certificate into DIR (default ./dev-certs), unless they exist.
# With --test it also writes the odd certificates the end-to-end tests need:
# a second CA with its own client, a client certificate valid only for
# server authentication, an expired client certificate, and server keys in
# PKCS #1, PKCS #8 and SEC 1 form.
set -euo pipefail

dir="./dev-certs"
extra=0
for a in "$@"; do
  case "$a" in
    --test) extra=1 ;;
    *) dir="$a" ;;
  esac
done
mkdir -p "$dir"
cd "$dir"

if [[ -f ca.pem && -f server.pem && -f client.pem && ( $extra -eq 0 || -f other-client.pem ) ]]; then
  exit 0
fi

days=3650
ca() { # name subject
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1-key.pem" -out "$1.pem" \
    -days $days -subj "/CN=$2" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
leaf() { # name cn ca extfile-lines [keyalg] [extra x509 args...]
  local name=$1 cn=$2 issuer=$3 ext=$4 alg=${5:-ec}
  shift 5 || shift $#
  if [[ $alg == rsa ]]; then
    openssl genrsa -out "$name-key.pem" 2048 2>/dev/null
  else
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$name-key.pem" 2>/dev/null
  fi
  openssl req -new -key "$name-key.pem" -subj "/CN=$cn" -out "$name.csr" 2>/dev/null
  printf '%b' "$ext" > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer-key.pem" -CAcreateserial \
    -out "$name.pem" -days $days -extfile "$name.ext" "$@" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}

server_ext='basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n'
client_ext='basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n'

ca ca "pelorin-store development CA"
leaf server localhost ca "$server_ext"
leaf client pelorin-client ca "$client_ext"

if [[ $extra -eq 1 ]]; then
  ca other-ca "another CA"
  leaf other-client other-client other-ca "$client_ext"
  leaf serveronly-client serveronly ca "$server_ext"
  # RSA server key, written in PKCS #1 and PKCS #8 forms; the EC key above
  # is turned into SEC 1 form.
  leaf server-rsa localhost ca "$server_ext" rsa
  openssl pkey -in server-rsa-key.pem -out server-rsa-key-pkcs8.pem
  openssl rsa -in server-rsa-key.pem -traditional -out server-rsa-key-pkcs1.pem 2>/dev/null
  openssl ec -in server-key.pem -out server-key-sec1.pem 2>/dev/null
  openssl pkey -in server-key.pem -out server-key-pkcs8.pem
  # An expired client certificate: backdated with a validity of one day.
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out expired-client-key.pem 2>/dev/null
  openssl req -new -key expired-client-key.pem -subj "/CN=expired" -out expired.csr 2>/dev/null
  printf '%b' "$client_ext" > expired.ext
  mkdir -p expired-ca.d
  : > expired-ca.d/index.txt
  printf '[ca]\ndefault_ca=d\n[d]\ndir=expired-ca.d\ndatabase=$dir/index.txt\nnew_certs_dir=$dir\nserial=$dir/serial\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n' > expired-ca.cnf
  echo 01 > expired-ca.d/serial
  openssl ca -batch -config expired-ca.cnf -cert ca.pem -keyfile ca-key.pem -in expired.csr -out expired-client.pem \
    -startdate 20200101000000Z -enddate 20200102000000Z -extfile expired.ext -notext >/dev/null 2>&1
  rm -rf expired-ca.d expired-ca.cnf
  rm -f expired.csr expired.ext
  # Server chain with an intermediate CA.
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout inter-key.pem -subj "/CN=intermediate" \
    -out inter.csr 2>/dev/null
  printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n' > inter.ext
  openssl x509 -req -in inter.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -out inter.pem -days $days \
    -extfile inter.ext 2>/dev/null
  rm -f inter.csr inter.ext
  leaf chained localhost inter "$server_ext"
  cat chained.pem inter.pem > chained-chain.pem
  # Ed25519 read-token issuer key.
  openssl genpkey -algorithm ed25519 -out token-issuer.pem 2>/dev/null
  openssl genpkey -algorithm ed25519 -out other-token-issuer.pem 2>/dev/null
fi
rm -f ./*.srl
