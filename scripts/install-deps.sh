#!/usr/bin/env bash
# Installs every system package that building, testing and benchmarking need.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libzstd-dev liblz4-dev libsnappy-dev zlib1g-dev
  libmimalloc-dev libxxhash-dev libroaring-dev
  nlohmann-json3-dev libyaml-cpp-dev libtoml11-dev libmsgpack-cxx-dev
  libasio-dev libcpp-httplib-dev libcurl4-openssl-dev libssl-dev
  libtbb-dev uuid-dev libpcre2-dev libonig-dev libicu-dev libstemmer-dev
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libjwt-dev
)
# Node.js and npm may come from another packaging of Node; take Debian's only when absent.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node packages for the interoperability tests (an independent gRPC client).
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$here/tests/interop/package.json" ] && [ ! -d "$here/tests/interop/node_modules" ]; then
  (cd "$here/tests/interop" && npm ci --silent --no-audit --no-fund >/dev/null)
fi
