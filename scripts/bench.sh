#!/bin/sh
# Builds and runs the benchmarks: Google Benchmark against the native module
# and the timer for VELMOTH.SPI under Wine. Prints each case's time next to
# the plain-I/O limit measured in the same run, the ratios side by side, and
# whether the performance goals hold. Installs what it needs first.
#
#   REPS=5 JOBS=2 ./scripts/bench.sh
#
# Fixture archives (about 350 MB) are written to a fresh folder under
# $TMPDIR (or /tmp; under Wine, the prefix's temporary folder) and removed
# after each run.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

reps=${REPS:-5}
jobs=${JOBS:-2}
stage() { printf '\n==== %s\n' "$*"; }

stage "native build (Release)"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs"

stage "Windows build of VELMOTH.SPI and the timer"
cmake --preset windows -B build/bench-windows -DVELMOTH_BUILD_BENCH=ON \
    -DVELMOTH_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench-windows -j "$jobs" --target wine_timer plain_create velmoth

stage "native benchmarks, $reps repetitions"
# The platform layer maps large blocks in huge pages where the system
# allows; the limits' buffers get the same from glibc, so that both sides
# pay for their memory alike.
GLIBC_TUNABLES=glibc.malloc.hugetlb=1 build/bench/bin/module_bench --benchmark_repetitions="$reps" \
    --benchmark_report_aggregates_only=true \
    --benchmark_out=build/bench/results.json --benchmark_out_format=json

stage "VELMOTH.SPI under Wine, $reps repetitions"
./scripts/wine-run.sh cmd /c exit >/dev/null 2>&1 || true
./scripts/wine-run.sh build/bench-windows/bin/wine_timer.exe "$reps" | tr -d '\r' \
    | tee build/bench-windows/results.tsv

stage "whole archives through the tool, $reps repetitions"
python3 scripts/bench_tool.py --native build/bench --windows build/bench-windows --reps "$reps" \
    | tee build/bench/tool_results.txt

stage "update against cp, extract --png against Pillow, $reps repetitions"
python3 scripts/bench_update_png.py --native build/bench --reps "$reps" \
    | tee build/bench/update_png_results.txt

stage "an archive read through velmoth mount, $reps repetitions"
if [ -e /dev/fuse ]; then
    python3 scripts/bench_mount.py --native build/bench --reps "$reps" \
        | tee build/bench/mount_results.txt
else
    echo "no /dev/fuse: the mount is not measured"
fi

stage "velmoth serve in headless Chromium"
if [ -x /usr/bin/chromium ] && [ -x /usr/bin/chromedriver ]; then
    /usr/bin/python3 scripts/bench_serve.py --tool build/bench/bin/velmoth | tee build/bench/serve_results.txt
else
    echo "no chromium and chromium-driver: serve is not measured (./scripts/install-deps.sh --tests)"
fi

stage "summary (medians of $reps repetitions; ratio = module time / limit time)"
python3 - build/bench/results.json build/bench-windows/results.tsv <<'EOF'
import json, sys

native = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        native[b["run_name"].replace("/manual_time", "")] = b
wine = {}
for line in open(sys.argv[2]):
    f = line.rstrip("\n").split("\t")
    if len(f) >= 4 and f[0] != "case":
        wine[f[0]] = {"ms": float(f[1]), "limit_ms": float(f[2]), "ratio": float(f[3]),
                      "failed": len(f) > 4}

def ms(b):
    return b["real_time"] * {"ms": 1, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]

goals = {
    "GetFile/ordinary_256MiB": ("throughput >= 0.9 x read", lambda r: 1 / r >= 0.9),
    "GetFile/image_4096x4096": ("<= 1.5 x read", lambda r: r <= 1.5),
    "GetArchiveInfo/100000/cold": ("<= 1.2 x least I/O", lambda r: r <= 1.2),
    "GetArchiveInfo/100000/warm": ("<= 2 x validation + copy", lambda r: r <= 2),
    "Scaling/GetFile_every_entry": ("<= 1.2 x the same calls on 1,000", lambda r: r <= 1.2),
    "Scaling/GetFileInfo_every_name_exact": ("<= 3 x the same calls on 1,000", lambda r: r <= 3),
    "Scaling/GetFileInfo_every_name_blind": ("<= 3 x the same calls on 1,000", lambda r: r <= 3),
}
row = "{:<28} {:>10} {:>10} {:>7} {:>10} {:>10} {:>7}  {:>9} {:>9}  {}"
print(row.format("case", "native ms", "limit ms", "ratio", "wine ms", "limit ms", "ratio",
                 "peak MiB", "over KiB", "goal"))
bad = False
for name in sorted(set(native) | set(wine), key=lambda n: list(native).index(n) if n in native else 99):
    n, w = native.get(name), wine.get(name)
    cells = [name]
    cells += [f"{ms(n):.3f}", f"{n['limit_ms']:.3f}", f"{n['ratio']:.3f}"] if n else ["-"] * 3
    cells += [f"{w['ms']:.3f}", f"{w['limit_ms']:.3f}", f"{w['ratio']:.3f}"] if w else ["-"] * 3
    cells += [f"{n['peak_MiB']:.2f}", f"{n['peak_over_KiB']:.1f}"] if n else ["-"] * 2
    verdict = ""
    if name in goals:
        text, ok = goals[name]
        results = [ok(x["ratio"]) for x in (n, w) if x]
        if name == "GetFile/ordinary_256MiB" and n:
            results.append(n["peak_over_KiB"] <= 64)
            text += ", peak <= size + 64 KiB"
        met = all(results)
        bad = bad or not met
        verdict = f"{text}: {'met' if met else 'NOT MET'}"
    if w and w["failed"]:
        verdict += " (a Wine call failed)"
        bad = True
    print(row.format(*cells, verdict))
print("\nnative counters (reads, seeks and opens of one call; peak memory) are in build/bench/results.json")
sys.exit(1 if bad else 0)
EOF
