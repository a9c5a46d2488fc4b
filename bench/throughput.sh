#!/usr/bin/env bash
# Request rate for small objects: h2load against the public read listener
# (no client certificate needed there) of a node on loopback, over HTTP/2
# and HTTP/1.1. Bounded: a fixed number of requests per run.
# Usage: bench/throughput.sh [REQUESTS] [CLIENTS] [OBJECT_BYTES]
set -euo pipefail
cd "$(dirname "$0")/.."
requests="${1:-200000}"
clients="${2:-32}"
size="${3:-4096}"
bash scripts/build.sh >/dev/null
work=$(mktemp -d /tmp/pelorin-bench-XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
bash scripts/gen-certs.sh "$work/certs" --test
tool=./build/cmd/readtoken/pelorin-token
"$tool" pubkey "$work/certs/token-issuer.pem" > "$work/read.pub"
port=$((20000 + RANDOM % 20000))
pub=$((port + 1))

PELORIN_STORE_ADDR="127.0.0.1:$port" PELORIN_STORE_PUBLIC_ADDR="127.0.0.1:$pub" \
  PELORIN_STORE_READ_PUB="$work/read.pub" PELORIN_STORE_ROOT="$work/root" \
  PELORIN_STORE_CERT="$work/certs/server.pem" PELORIN_STORE_KEY="$work/certs/server-key.pem" \
  PELORIN_STORE_CA="$work/certs/ca.pem" PELORIN_LOG_LEVEL=error \
  ./build/cmd/store/pelorin-store &
pid=$!
c=(curl -sS --fail --cacert "$work/certs/ca.pem" --cert "$work/certs/client.pem" --key "$work/certs/client-key.pem")
for _ in $(seq 100); do "${c[@]}" -o /dev/null "https://localhost:$port/healthz" 2>/dev/null && break; sleep 0.1; done
head -c "$size" /dev/urandom | "${c[@]}" -T - "https://localhost:$port/obj/bench/object"
token=$("$tool" mint "$work/certs/token-issuer.pem" bench/object --ttl 3600)
url="https://127.0.0.1:$pub/pub/bench/object?t=$token"

for proto in h2 h1; do
  flags=(-n "$requests" -c "$clients" -t 1)
  [[ $proto == h2 ]] && flags+=(-m 16) || flags+=(--h1)
  echo "== $proto: $requests GETs of $size bytes, $clients connections"
  timeout 300 h2load "${flags[@]}" "$url" | grep -E '^(finished in|requests:|status codes:)'
done
