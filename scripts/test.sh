#!/bin/sh
# Builds everything and runs every test on both targets: the native suite,
# the Windows suite under Wine against the real DLL, and the sanitizer
# builds (AddressSanitizer with UndefinedBehaviorSanitizer and the fuzzer,
# ThreadSanitizer). Installs what it needs first. Fails when any test fails.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --tests

jobs=$(nproc)
stage() { printf '\n==== %s\n' "$*"; }

# Configures, builds and tests one preset.
run_preset() {
    cmake --preset "$1"
    cmake --build --preset "$1" -j "$jobs"
    # Wine makes its prefix on first start; do that before tests start in parallel.
    if [ "$1" = windows ]; then ./scripts/wine-run.sh cmd /c exit >/dev/null 2>&1 || true; fi
    # The sanitizers of this clang can trip over the address layouts of newer
    # kernels; where the machine allows it, their tests run without address
    # randomisation.
    runner=""
    case "$1" in
        asan|tsan) if setarch "$(uname -m)" -R true 2>/dev/null; then runner="setarch $(uname -m) -R"; fi ;;
    esac
    # ctest's summary names the tests that skipped but not why: each is
    # printed with its reason after the run, whether it passed or not.
    results="$PWD/build/$1/test-results.xml"
    rm -rf "$PWD/build/$1/test-reports"
    status=0
    $runner ctest --preset "$1" -j "$jobs" --output-junit "$results" || status=$?
    python3 scripts/skipped_tests.py "$results" "$1"
    return $status
}

stage "native build and tests"
run_preset native

stage "Windows build and tests under Wine"
run_preset windows

stage "packages: the Debian package with the Windows build's DLL, the Windows zip"
cmake --preset native -DVELMOTH_WINDOWS_SPI="$PWD/build/windows/bin/VELMOTH.SPI" >/dev/null
# Checks one package, and prints its skipped cases with their reasons.
package_test() {
    results="$PWD/build/$1/package-results.xml"
    status=0
    ctest --preset "$1" -R '^package\.' --output-junit "$results" || status=$?
    python3 scripts/skipped_tests.py "$results" "$1 package"
    return $status
}
package_test native
package_test windows

stage "AddressSanitizer and UndefinedBehaviorSanitizer (with the fuzzer)"
run_preset asan

stage "ThreadSanitizer"
run_preset tsan

stage "all tests passed"
