#!/bin/sh
# The main job: installs what the build needs, builds the module and the
# velmoth tool for Linux and for Windows, packs a sample archive from a text
# file and a generated 24-bit image, then lists and extracts it with the
# native tool and with velmoth.exe under Wine, and says where VELMOTH.SPI is.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
./scripts/install-deps.sh

jobs=${JOBS:-$(nproc)}
stage() { printf '\n==== %s\n' "$*"; }

stage "native build"
cmake --preset native
cmake --build --preset native -j "$jobs"

stage "Windows build"
cmake --preset windows
cmake --build --preset windows -j "$jobs"

native="$root/build/native/bin/velmoth"
windows="$root/build/windows/bin/velmoth.exe"
wine_run="$root/scripts/wine-run.sh"
work="$root/build/demo"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

stage "sample files in $work"
printf 'Hello from Velmoth.\nThis file went into an archive and came out again.\n' >hello.txt
# A 61 x 40 colour gradient as an uncompressed 24-bit bottom-up bitmap; the
# odd width gives its rows padding bytes.
/usr/bin/python3 - <<'PY'
import struct
w, h = 61, 40
stride = (3 * w + 3) & ~3
rows = []
for y in range(h - 1, -1, -1):  # bottom row first
    row = bytearray()
    for x in range(w):
        row += bytes(((x * 4) % 256, (y * 6) % 256, ((x + y) * 3) % 256))  # blue, green, red
    rows.append(bytes(row) + b"\0" * (stride - 3 * w))
data = b"".join(rows)
with open("gradient.bmp", "wb") as f:
    f.write(struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54))
    f.write(struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, 0, 0, 0, 0, 0))
    f.write(data)
PY
ls -l hello.txt gradient.bmp

stage "pack with the native tool"
"$native" pack --images -o sample.arc hello.txt gradient.bmp
"$native" check sample.arc

stage "list and extract with the native tool"
"$native" list sample.arc
"$native" extract sample.arc -d out-native
ls -l out-native

stage "list and extract with velmoth.exe under Wine"
"$wine_run" cmd /c exit >/dev/null 2>&1 || true   # makes the Wine prefix on first use
"$wine_run" "$windows" info
"$wine_run" "$windows" list sample.arc
"$wine_run" "$windows" extract sample.arc -d out-wine
ls -l out-wine

stage "results"
cmp hello.txt out-native/hello.txt
cmp hello.txt out-wine/hello.txt
# The generated bitmap has the same layout as the ones the module makes, so
# even its bytes come back unchanged.
cmp gradient.bmp out-native/gradient.bmp
cmp out-native/gradient.bmp out-wine/gradient.bmp
echo "both tools extracted the same files, identical to the originals"
echo "sample archive: $work/sample.arc"
echo "VELMOTH.SPI:    $root/build/windows/bin/VELMOTH.SPI"
echo "Linux module:   $root/build/native/bin/libvelmoth.so"
