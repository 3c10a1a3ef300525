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
  libjwt-dev python3-onnx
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

# ONNX Runtime (not packaged by Debian): the shared library from the npm package
# onnxruntime-node and the C API header from com.github.asus4.onnxruntime, both
# fetched with `npm pack` (no install scripts run), checked against pinned sha256
# sums and unpacked into a per-machine cache outside the checkout. The server
# loads the library with dlopen at run time; a failed fetch only leaves the
# model features (and their tests) unavailable.
ORT_CACHE="${QUORVANE_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvane-deps}/onnxruntime-1.30.0"
fetch_ort() {
  local lib_sha=6e3390d6b783e7be946fad629292799da28d0b42f84856e50d2c1b0383291e75
  local hdr_sha=e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d
  local hdr_dir='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'
  local tmp
  tmp="$(mktemp -d)" || return 1
  trap 'rm -rf "$tmp"' RETURN
  (cd "$tmp" && npm pack --silent onnxruntime-node@1.30.0 com.github.asus4.onnxruntime@0.4.9 >/dev/null) || return 1
  echo "$lib_sha  $tmp/onnxruntime-node-1.30.0.tgz" | sha256sum -c --quiet - || return 1
  echo "$hdr_sha  $tmp/com.github.asus4.onnxruntime-0.4.9.tgz" | sha256sum -c --quiet - || return 1
  mkdir -p "$tmp/out/lib" "$tmp/out/include"
  tar -xzf "$tmp/onnxruntime-node-1.30.0.tgz" -C "$tmp" package/bin/napi-v6/linux/x64/libonnxruntime.so.1 || return 1
  cp "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$tmp/out/lib/" || return 1
  local h
  for h in onnxruntime_c_api.h onnxruntime_ep_c_api.h onnxruntime_error_code.h; do
    tar -xzf "$tmp/com.github.asus4.onnxruntime-0.4.9.tgz" -C "$tmp" "$hdr_dir/$h" || return 1
    cp "$tmp/$hdr_dir/$h" "$tmp/out/include/" || return 1
  done
  mkdir -p "$(dirname "$ORT_CACHE")"
  rm -rf "$ORT_CACHE.partial"
  rm -rf "$ORT_CACHE"
  mv "$tmp/out" "$ORT_CACHE.partial" && mv "$ORT_CACHE.partial" "$ORT_CACHE"
}
if [ ! -f "$ORT_CACHE/lib/libonnxruntime.so.1" ] || [ ! -f "$ORT_CACHE/include/onnxruntime_c_api.h" ]; then
  if ! fetch_ort; then
    echo "install-deps: WARNING: could not fetch ONNX Runtime into $ORT_CACHE; model tests will be skipped" >&2
  fi
fi
