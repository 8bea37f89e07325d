#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Idempotent: does nothing when everything is there.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config binutils
  libgtest-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
  # scripts/build-windows-deps.sh: Debian's source packages (apt-get source,
  # dpkg-source) built with their shipped configure scripts or CMake, and
  # zlib for mingw-w64
  dpkg-dev debian-archive-keyring make xz-utils bzip2 libz-mingw-w64-dev
  libsndfile1-dev libcli11-dev libfftw3-dev libpng-dev libcairo2-dev fonts-dejavu-core
  nlohmann-json3-dev libssl-dev
  help2man groff-base
  lv2-dev liblilv-dev lilv-utils serdi sordi
  clang-22 libclang-rt-22-dev
  dpkg-dev lintian zip file
  python3-dev python3-pybind11 python3-numpy python3-pytest
  slurm-wlm munge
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

echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
