#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Does nothing when all of them are present already.
set -euo pipefail

packages=(
  build-essential cmake ninja-build git pkg-config
  libgit2-dev libboost-dev libboost-system-dev libnghttp2-dev libssl-dev
  nlohmann-json3-dev libfmt-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl python3 nghttp2-client iproute2 util-linux
  # the benchmarks' references: proxies and a load generator, and cindex
  tinyproxy wrk microsocks codesearch
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
