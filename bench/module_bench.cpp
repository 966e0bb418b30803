// Native benchmarks of the module, loaded as a host loads it. Every case
// times the module's call and, in the same iteration and on the same file,
// the least work a host could do to get the same bytes; the counter `ratio`
// is the module's time over that limit's time (1.0 is the limit itself).
//
// Fixture archives are written into a fresh temporary folder before the
// run and removed after it, so they are warm in the page cache: both sides
// read from the cache, and the figures are CPU and memory costs, not disk.
// Peak memory is the growth of resident memory (VmHWM after the call minus
// VmRSS before it, with the high-water mark reset through clear_refs) and
// is reported in KiB next to the bytes handed over.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "op.h"
#include "host/module_host.h"
#include "baselines.h"
#include "platform/posix/platform_test.h"

namespace {

using velmoth::EntryInfo;
using velmoth_bench::Fixture;
using velmoth_bench::Op;
using velmoth_bench::Records;

// ---- measurement ----

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Seconds(const Op& op) { return velmoth_bench::Seconds(op, Now); }

long StatusKiB(const char* field) {
    FILE* f = fopen("/proc/self/status", "r");
    long value = -1;
    char line[256];
    size_t n = strlen(field);
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, field, n) == 0) value = strtol(line + n, nullptr, 10);
    if (f != nullptr) fclose(f);
    return value;
}

// Resident growth at the peak of one run, in KiB.
double PeakKiB(const Op& op) {
    if (op.setup) op.setup();
    FILE* f = fopen("/proc/self/clear_refs", "w");
    if (f != nullptr) {
        fputs("5", f);  // resets VmHWM to the current VmRSS
        fclose(f);
    }
    long before = StatusKiB("VmRSS:");
    op.run();
    long peak = StatusKiB("VmHWM:");
    if (op.teardown) op.teardown();
    return static_cast<double>(peak - before);
}

// Runs the module's op and the limit alternately, the module's time being
// the benchmark's time, and reports both, their ratio, the platform calls
// of one module run and the peak memory of each.
void Paired(benchmark::State& state, const Op& module_op, const Op& limit_op, double handed_bytes) {
    double module_total = 0, limit_total = 0;
    bool module_first = true;
    for (auto _ : state) {
        double m, l;
        if (module_first) {
            m = Seconds(module_op);
            l = Seconds(limit_op);
        } else {
            l = Seconds(limit_op);
            m = Seconds(module_op);
        }
        module_first = !module_first;
        state.SetIterationTime(m);
        module_total += m;
        limit_total += l;
    }
    double n = static_cast<double>(state.iterations());
    state.counters["limit_ms"] = limit_total / n * 1e3;
    state.counters["ratio"] = module_total / limit_total;

    if (module_op.setup) module_op.setup();
    VelmothResetCallCounts();
    module_op.run();
    state.counters["reads"] = VelmothCallCount(kPfReadFile);
    state.counters["seeks"] = VelmothCallCount(kPfSetFilePointer);
    state.counters["opens"] = VelmothCallCount(kPfCreateFileA);
    if (module_op.teardown) module_op.teardown();

    double handed_kib = handed_bytes / 1024;
    double peak = PeakKiB(module_op);
    state.counters["handed_MiB"] = handed_kib / 1024;
    state.counters["peak_MiB"] = peak / 1024;
    state.counters["peak_over_KiB"] = peak - handed_kib;
    state.counters["limit_peak_MiB"] = PeakKiB(limit_op) / 1024;
}

// ---- the module's side ----

velmoth_bench::Session g_session;

HGLOBAL g_block = nullptr;
unsigned char* g_buffer = nullptr;

void FreeBlock() {
    if (g_block != nullptr) GlobalFree(g_block);
    g_block = nullptr;
}
void FreeBuffer() {
    free(g_buffer);
    g_buffer = nullptr;
}
HGLOBAL g_limit_block = nullptr;
void FreeLimitBlock() {
    if (g_limit_block != nullptr) GlobalFree(g_limit_block);
    g_limit_block = nullptr;
}
// Makes the cache hold another archive, so the next request must load.
void CacheOther() {
    EntryInfo info;
    g_session.module.GetFileInfo(g_session.set.other.path.c_str(), 0, "", 0, &info);
}
void CacheWarm(const Fixture& f) {
    EntryInfo info;
    g_session.module.GetFileInfo(f.path.c_str(), 0, "", 0, &info);
}

// GetFile of the fixture's entry against one plain read of its bytes.
void BM_GetFile(benchmark::State& state, const Fixture* f) {
    CacheWarm(*f);
    HGLOBAL check = nullptr;
    if (g_session.module.GetFile(f->path.c_str(), static_cast<LONG>(f->position), &check,
                                 velmoth::kFlagToMemory, nullptr, 0) != 0 ||
        GlobalSize(check) != f->output_size) {
        state.SkipWithError("GetFile failed");
        return;
    }
    // The bytes must be the entry's: an ordinary entry as stored, an image's
    // rows bottom-up behind the 54 header bytes.
    unsigned char* plain = velmoth_bench::PlainRead(f->path, f->read_offset, f->read_size);
    const unsigned char* got = static_cast<const unsigned char*>(GlobalLock(check));
    bool same = plain != nullptr;
    if (same && f->stride == 0) same = memcmp(got, plain, f->read_size) == 0;
    for (uint32_t row = 0; same && f->stride != 0 && row < f->read_size / f->stride; ++row)
        same = memcmp(got + f->output_size - (row + 1) * f->stride, plain + row * f->stride, f->stride) == 0;
    GlobalUnlock(check);
    GlobalFree(check);
    free(plain);
    if (!same) {
        state.SkipWithError("GetFile delivered other bytes");
        return;
    }

    Op module_op{nullptr,
                 [f] {
                     g_session.module.GetFile(f->path.c_str(), static_cast<LONG>(f->position), &g_block,
                                              velmoth::kFlagToMemory, nullptr, 0);
                 },
                 FreeBlock};
    Op limit_op{nullptr,
                [f] {
                    g_limit_block = velmoth_bench::PlainReadToBlockEnd(f->path, f->read_offset, f->read_size,
                                                                       f->output_size);
                },
                FreeLimitBlock};
    Paired(state, module_op, limit_op, f->output_size);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f->output_size);
}

void BM_GetArchiveInfo(benchmark::State& state, const Fixture* f, const Records* records, bool cold) {
    Op module_op{cold ? std::function<void()>(CacheOther) : std::function<void()>([f] { CacheWarm(*f); }),
                 [f] {
                     if (g_session.module.GetArchiveInfo(f->path.c_str(), 0, 0, &g_block) != 0)
                         g_block = nullptr;
                 },
                 FreeBlock};
    Op limit_op{nullptr,
                [f, records, cold] {
                    g_buffer = cold ? velmoth_bench::LeastListingIo(*f, *records)
                                    : velmoth_bench::LeastValidationAndCopy(*f, *records);
                },
                FreeBuffer};
    if (module_op.setup) module_op.setup();
    module_op.run();
    bool listed = g_block != nullptr && GlobalSize(g_block) == f->output_size;
    FreeBlock();
    if (!listed || records->size() != f->entry_count) {
        state.SkipWithError("GetArchiveInfo failed");
        return;
    }
    Paired(state, module_op, limit_op, static_cast<double>(f->output_size));
}

// IsSupported, the validation every listing repeats, against reading the
// directory once and checking it.
void BM_IsSupported(benchmark::State& state, const Fixture* f) {
    if (g_session.module.IsSupported(f->path.c_str(), 0) != 1) {
        state.SkipWithError("IsSupported refused the archive");
        return;
    }
    Op module_op{nullptr, [f] { benchmark::DoNotOptimize(g_session.module.IsSupported(f->path.c_str(), 0)); },
                 nullptr};
    Op limit_op{nullptr, [f] { benchmark::DoNotOptimize(velmoth_bench::LeastValidation(*f)); }, nullptr};
    Paired(state, module_op, limit_op, 0);
}

EntryInfo g_info;

// GetFileInfo on a warm cache against a plain linear scan of the same
// records, held in an array of the bench's own.
void BM_GetFileInfo(benchmark::State& state, const Fixture* f, const Records* records, bool missing) {
    std::string name = missing ? velmoth_bench::kMissingName : f->last_name;
    const int expected = missing ? -1 : 0;
    CacheWarm(*f);
    if (g_session.module.GetFileInfo(f->path.c_str(), 0, name.c_str(), 0, &g_info) != expected) {
        state.SkipWithError("GetFileInfo gave an unexpected result");
        return;
    }
    Op module_op{nullptr,
                 [f, name] {
                     benchmark::DoNotOptimize(
                         g_session.module.GetFileInfo(f->path.c_str(), 0, name.c_str(), 0, &g_info));
                 },
                 nullptr};
    Op limit_op{nullptr,
                [records, name] {
                    benchmark::DoNotOptimize(velmoth_bench::ScanForName(*records, name.c_str(), &g_info));
                },
                nullptr};
    Paired(state, module_op, limit_op, sizeof(EntryInfo));
}

// Whole-archive work on 100,000 entries against the same work on 1,000 of
// them, 100 times over: the same number of calls, so a ratio near 1 says a
// call's cost does not grow with the archive.
enum class Every { kGetFile, kExactName, kBlindName };

void BM_Scaling(benchmark::State& state, Every what) {
    const auto& s = g_session;
    auto work = [what](const Fixture& f, const Records& records, int rounds) {
        if (what == Every::kGetFile)
            return velmoth_bench::GetEveryEntry(g_session.module, f, records, rounds);
        return velmoth_bench::LookUpEveryName(g_session.module, f, records, rounds,
                                              what == Every::kBlindName);
    };
    int wrong = 0;
    Op large{[] { CacheWarm(g_session.set.list_large); },
             [&] { wrong += work(s.set.list_large, s.large_records, 1); }, nullptr};
    Op small{[] { CacheWarm(g_session.set.list_small); },
             [&] { wrong += work(s.set.list_small, s.small_records, 100); }, nullptr};
    Paired(state, large, small, 0);
    if (wrong != 0) state.SkipWithError("a call did not answer as it must");
}

}  // namespace

int main(int argc, char** argv) {
    // Every large buffer, the module's blocks and the plain reads' alike,
    // comes fresh from the kernel: glibc would otherwise start recycling
    // freed memory for one side and not the other. The platform layer maps
    // blocks of 2 MiB and more in huge pages where the system allows; run
    // with GLIBC_TUNABLES=glibc.malloc.hugetlb=1 (as scripts/bench.sh does)
    // so that the limits' buffers are given the same.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    benchmark::Initialize(&argc, argv);
    if (!velmoth_bench::StartSession(&g_session, "module_bench")) return 1;

    auto paired = [](const char* name, auto fn, auto... args) {
        return benchmark::RegisterBenchmark(name, fn, args...)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    };
    paired("GetFile/ordinary_256MiB", BM_GetFile, &g_session.set.big);
    paired("GetFile/image_4096x4096", BM_GetFile, &g_session.set.square);
    paired("GetFile/image_3x65535", BM_GetFile, &g_session.set.tall);
    paired("GetArchiveInfo/1000/cold", BM_GetArchiveInfo, &g_session.set.list_small, &g_session.small_records,
           true);
    paired("GetArchiveInfo/1000/warm", BM_GetArchiveInfo, &g_session.set.list_small, &g_session.small_records,
           false);
    paired("GetArchiveInfo/100000/cold", BM_GetArchiveInfo, &g_session.set.list_large,
           &g_session.large_records, true);
    paired("GetArchiveInfo/100000/warm", BM_GetArchiveInfo, &g_session.set.list_large,
           &g_session.large_records, false);
    paired("IsSupported/100000", BM_IsSupported, &g_session.set.list_large);
    // The limit, a plain scan, now costs hundreds of times the lookup; a
    // fixed count of iterations keeps the case's run time bounded.
    paired("GetFileInfo/100000/last", BM_GetFileInfo, &g_session.set.list_large, &g_session.large_records,
           false)
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(400);
    paired("GetFileInfo/100000/missing", BM_GetFileInfo, &g_session.set.list_large, &g_session.large_records,
           true)
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(400);
    paired("Scaling/GetFile_every_entry", BM_Scaling, Every::kGetFile)->Iterations(1);
    paired("Scaling/GetFileInfo_every_name_exact", BM_Scaling, Every::kExactName)->Iterations(2);
    paired("Scaling/GetFileInfo_every_name_blind", BM_Scaling, Every::kBlindName)->Iterations(2);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    velmoth_bench::EndSession(&g_session);
    return 0;
}
