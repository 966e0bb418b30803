#!/bin/sh
# Installs the packages the build and the tests need on a Debian machine.
# Safe to run again: packages already present are left alone. With
# --tests, also what only the tests use: a browser and its driver for
# serve's page, and a Japanese font for its screenshots.
set -eu

extra=""
if [ "${1:-}" = "--tests" ]; then
    extra="chromium chromium-driver python3-selenium fonts-ipafont-gothic"
fi

need=""
for p in cmake ninja-build g++ clang libclang-rt-14-dev llvm \
         libgtest-dev googletest libbenchmark-dev libcli11-dev \
         g++-mingw-w64-i686 binutils-mingw-w64-i686 \
         wine wine32:i386 python3 python3-pefile python3-pil imagemagick \
         pkg-config libfuse3-dev fuse3 dpkg-dev man-db groff-base \
         libstb-dev zlib1g-dev libz-mingw-w64-dev libboost-dev \
         file lintian $extra; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        need="$need $p"
    fi
done

if [ -n "$need" ]; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $SUDO dpkg --add-architecture i386
    fi
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $need
fi
