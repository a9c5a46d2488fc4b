#!/usr/bin/env bash
# Installs what is missing, builds, makes development certificates under
# ./dev-certs when they are missing, and runs the node on its defaults with
# the object root ./data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
bash scripts/gen-certs.sh ./dev-certs

port="${PELORIN_STORE_ADDR:-:9443}"
port="${port##*:}"
cat <<EOT
pelorin-store starting; try, from $(pwd):
  curl --cacert dev-certs/ca.pem --cert dev-certs/client.pem --key dev-certs/client-key.pem https://localhost:${port}/healthz
EOT
export PELORIN_STORE_ROOT="${PELORIN_STORE_ROOT:-./data}"
export PELORIN_STORE_CERT="${PELORIN_STORE_CERT:-dev-certs/server.pem}"
export PELORIN_STORE_KEY="${PELORIN_STORE_KEY:-dev-certs/server-key.pem}"
export PELORIN_STORE_CA="${PELORIN_STORE_CA:-dev-certs/ca.pem}"
exec ./build/cmd/store/pelorin-store
