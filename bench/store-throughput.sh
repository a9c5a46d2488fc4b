#!/usr/bin/env bash
# Request rate of the store listener (mutual TLS) of a node on loopback,
# measured with pelorin-loadgen: GETs of a 4 KiB and a 1 MiB object over
# HTTP/1.1 and HTTP/2, and PUTs of 4 KiB over HTTP/1.1 (one key replaced
# again and again, then a new key per request). Bounded: a fixed
# number of requests per run and a time limit per run.
# Usage: bench/store-throughput.sh [SMALL_REQUESTS] [LARGE_REQUESTS]
# Environment: BENCH_BUILD_DIR (default ./build, built with scripts/build.sh;
# another directory is built with ninja for the two binaries only),
# BENCH_LIMIT seconds per run (default 120).
set -euo pipefail
cd "$(dirname "$0")/.."
small="${1:-50000}"
large="${2:-2000}"
limit="${BENCH_LIMIT:-120}"
build="${BENCH_BUILD_DIR:-build}"
build_log=$(mktemp /tmp/pelorin-bench-build-XXXXXX.log)
if [[ $build == build ]]; then
  bash scripts/build.sh > "$build_log" 2>&1 || { tail -30 "$build_log" >&2; exit 1; }
else
  ninja -C "$build" pelorin-store pelorin-loadgen > "$build_log" 2>&1 || { tail -30 "$build_log" >&2; exit 1; }
fi
store="$build/cmd/store/pelorin-store"
loadgen="$build/bench/pelorin-loadgen"
if [[ ! -x $loadgen ]]; then
  # A build tree configured before bench/ existed: configure it again.
  { cmake -S . -B "$build" && cmake --build "$build" -- -j"$(nproc)"; } > "$build_log" 2>&1 ||
    { tail -30 "$build_log" >&2; exit 1; }
fi
rm -f "$build_log"
for bin in "$store" "$loadgen"; do
  [[ -x $bin ]] || { echo "missing $bin" >&2; exit 1; }
done

work=$(mktemp -d /tmp/pelorin-bench-XXXXXX)
pid=""
cleanup() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
bash scripts/gen-certs.sh "$work/certs"
port=$((20000 + RANDOM % 20000))

PELORIN_STORE_ADDR="127.0.0.1:$port" PELORIN_STORE_ROOT="$work/root" \
  PELORIN_STORE_CERT="$work/certs/server.pem" PELORIN_STORE_KEY="$work/certs/server-key.pem" \
  PELORIN_STORE_CA="$work/certs/ca.pem" PELORIN_LOG_LEVEL=error \
  "$store" > "$work/node.log" 2>&1 &
pid=$!
c=(curl -sS --fail --max-time 30 --cacert "$work/certs/ca.pem" --cert "$work/certs/client.pem"
   --key "$work/certs/client-key.pem")
for _ in $(seq 100); do "${c[@]}" -o /dev/null "https://localhost:$port/healthz" 2>/dev/null && break; sleep 0.1; done
base="https://localhost:$port/obj/bench"
head -c 4096 /dev/urandom | "${c[@]}" -o /dev/null -T - "$base/small"
head -c 1048576 /dev/urandom | "${c[@]}" -o /dev/null -T - "$base/large"

lg=("$loadgen" --cert "$work/certs/client.pem" --key "$work/certs/client-key.pem" --ca "$work/certs/ca.pem"
    --duration-limit "$limit" --summary)
results="$work/results"
: > "$results"
tick=$(getconf CLK_TCK)
# The node's CPU time (user + system) so far, in clock ticks.
node_ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
# name, then loadgen arguments. Besides the load generator's figures, each
# run records the node's CPU time per completed request, which stays
# meaningful when other work shares the machine.
run() {
  local name=$1
  shift
  local line before after
  before=$(node_ticks)
  line=$(timeout $((limit + 30)) "${lg[@]}" "$@" 2>"$work/loadgen.err") || true
  after=$(node_ticks)
  [[ -n $line ]] || line="requests=0 failures=? $(head -c 200 "$work/loadgen.err")"
  local done_requests
  done_requests=$(sed -n 's/.*completed=\([0-9]*\).*/\1/p' <<< "$line")
  line+=" node_cpu_us=$(awk -v t=$((after - before)) -v hz="$tick" -v n="${done_requests:-0}" \
    'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "-" }')"
  echo "$name $line" >> "$results"
  if [[ -s $work/loadgen.err ]]; then sed "s/^/  $name: /" "$work/loadgen.err" >&2; fi
}

run "GET-4KiB-h1" --url "$base/small" --proto h1 --connections 16 --requests "$small"
run "GET-4KiB-h2" --url "$base/small" --proto h2 --connections 4 --streams 16 --requests "$small"
run "GET-1MiB-h1" --url "$base/large" --proto h1 --connections 8 --requests "$large"
run "GET-1MiB-h2" --url "$base/large" --proto h2 --connections 2 --streams 8 --requests "$large"
# The same key over and over (each PUT replaces the object), then a new key
# per request: file systems treat a rename over an existing file differently.
run "PUT-4KiB-h1" --url "$base/put" --proto h1 --connections 16 --requests "$small" --method PUT --body-size 4096
run "PUT-new-h1" --url "$base/new/put" --proto h1 --connections 16 --requests "$small" --method PUT --body-size 4096 \
  --unique-paths

echo "store listener, $(nproc) cores, node and load generator on one machine"
awk '
  function get(k,   i, kv) { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } return "-" }
  BEGIN { printf "%-12s %8s %6s %-11s %9s %8s %8s %8s %7s %12s\n", "run", "requests", "failed", "statuses",
                 "req/s", "MB/s", "p50 ms", "p99 ms", "time s", "node cpu us/req" }
  { printf "%-12s %8s %6s %-11s %9s %8s %8s %8s %7s %12s\n", $1, get("requests"), get("failures"), get("statuses"),
           get("req_s"), get("mb_s"), get("p50_ms"), get("p99_ms"), get("elapsed_s"), get("node_cpu_us") }' "$results"
if grep -qv 'failures=0 ' "$results"; then
  echo "some requests failed; node log:" >&2
  tail -5 "$work/node.log" >&2
  exit 1
fi
