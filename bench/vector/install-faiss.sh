#!/usr/bin/env bash
# Installs Debian's FAISS library for the comparison in vector_bench; the
# build and the tests never need it. Safe to run again.
set -euo pipefail
if ! dpkg-query -W -f='${Status}' libfaiss-dev 2>/dev/null | grep -q 'install ok installed'; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends libfaiss-dev >/dev/null
fi
echo "libfaiss-dev installed; reconfigure the build (cmake -S . -B build) to link vector_bench with it"
