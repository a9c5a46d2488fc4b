#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the node
# needs. Quick when they are all present already.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libssl-dev openssl
  libboost1.81-dev
  libnghttp2-dev nghttp2-client
  libcurl4-openssl-dev curl
  libgtest-dev libgmock-dev googletest
  procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
echo "installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
