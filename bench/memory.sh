#!/usr/bin/env bash
# Streams a large object up to and down from a node on loopback over
# HTTP/1.1 and HTTP/2 and prints the node's resident memory: idle, and the
# peak after each transfer. Usage: bench/memory.sh [SIZE_MIB] (default 1024).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib="${1:-1024}"
bash scripts/build.sh >/dev/null
work=$(mktemp -d /tmp/pelorin-bench-XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
bash scripts/gen-certs.sh "$work/certs"
port=$((20000 + RANDOM % 20000))

PELORIN_STORE_ADDR="127.0.0.1:$port" PELORIN_STORE_ROOT="$work/root" \
  PELORIN_STORE_CERT="$work/certs/server.pem" PELORIN_STORE_KEY="$work/certs/server-key.pem" \
  PELORIN_STORE_CA="$work/certs/ca.pem" PELORIN_LOG_LEVEL=error \
  ./build/cmd/store/pelorin-store &
pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null --cacert "$work/certs/ca.pem" --cert "$work/certs/client.pem" \
    --key "$work/certs/client-key.pem" "https://localhost:$port/healthz" && break
  sleep 0.1
done

kib() { awk -v k="$1" '$1 == k":" { print $2 }' "/proc/$pid/status"; }
c=(curl -sS --fail --max-time 600 --cacert "$work/certs/ca.pem" --cert "$work/certs/client.pem"
   --key "$work/certs/client-key.pem")
idle=$(kib VmRSS)
echo "idle RSS: ${idle} KiB"
for proto in --http1.1 --http2; do
  start=$(date +%s.%N)
  head -c "$((size_mib * 1024 * 1024))" /dev/zero | "${c[@]}" "$proto" -T - -o /dev/null \
    "https://localhost:$port/obj/bench$proto"
  mid=$(date +%s.%N)
  "${c[@]}" "$proto" -o /dev/null "https://localhost:$port/obj/bench$proto"
  end=$(date +%s.%N)
  awk -v p="$proto" -v s="$size_mib" -v a="$start" -v b="$mid" -v e="$end" -v hwm="$(kib VmHWM)" -v idle="$idle" \
    'BEGIN { printf "%s: PUT %d MiB in %.2f s (%.0f MiB/s), GET in %.2f s (%.0f MiB/s); peak RSS %d KiB (+%d KiB over idle)\n",
             p, s, b - a, s / (b - a), e - b, s / (e - b), hwm, hwm - idle }'
  rm -f "$work/root/bench$proto"
done
