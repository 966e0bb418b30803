#!/bin/sh
# Builds everything and runs every test on both targets: the native suite,
# the Windows suite under Wine against the real DLL, and the sanitizer
# builds (AddressSanitizer with UndefinedBehaviorSanitizer and the fuzzer,
# ThreadSanitizer). Installs what it needs first. Fails when any test fails.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc)
stage() { printf '\n==== %s\n' "$*"; }

stage "native build and tests"
cmake --preset native
cmake --build --preset native -j "$jobs"
ctest --preset native -j "$jobs"

stage "Windows build and tests under Wine"
cmake --preset windows
cmake --build --preset windows -j "$jobs"
./scripts/wine-run.sh cmd /c exit >/dev/null 2>&1 || true
ctest --preset windows -j "$jobs"

stage "AddressSanitizer and UndefinedBehaviorSanitizer (with the fuzzer)"
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

stage "ThreadSanitizer"
cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

stage "all tests passed"
