#!/bin/sh
# Builds the packages: the Windows zip (VELMOTH.SPI, velmoth.exe, README,
# guide.md, host-contract.md) from the windows preset, then the Debian
# package from the native preset, which takes the DLL of that Windows build
# into share/velmoth/windows/.
# Installs what it needs first; prints where the packages are.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)
spi="$PWD/build/windows/bin/VELMOTH.SPI"

cmake --preset windows
cmake --build --preset windows -j "$jobs"
(cd build/windows && cpack -G ZIP)

cmake --preset native -DVELMOTH_WINDOWS_SPI="$spi"
cmake --build --preset native -j "$jobs"
(cd build/native && cpack -G DEB)

echo
ls -l build/windows/velmoth-*-windows.zip build/native/velmoth_*_amd64.deb
