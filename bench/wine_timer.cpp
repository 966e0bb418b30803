// Times the DLL's calls, loaded as a host loads it, against the least work a
// host could do with plain ReadFile calls on the same file, with
// QueryPerformanceCounter. Each case runs several repetitions of alternating
// module and limit runs; the medians over the repetitions are printed, one
// tab-separated line per case: name, module ms, limit ms, module/limit.
//
// The fixtures are written into a fresh folder under the temporary folder
// and removed at the end; they are warm in the page cache for both sides.

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "op.h"
#include "host/module_host.h"
#include "baselines.h"

namespace {

using velmoth::EntryInfo;
using velmoth_bench::Fixture;
using velmoth_bench::Op;
using velmoth_bench::Records;

// Shared by all the cases: it holds the loaded module, the fixtures and their records, so
// StartSession has to fill it before a case runs.
velmoth_bench::Session g_session;
// Carries the module's handle from the timed run to the untimed FreeBlock, so freeing is not
// measured. It is null between runs.
HGLOBAL g_block = nullptr;
unsigned char* g_buffer = nullptr;
EntryInfo g_info;
// Set by a run or a teardown and cleared when Time begins the next case. A failure does not stop
// the measurement; it only adds FAILED to that case's row.
bool g_failed = false;

double Now() {
    static LARGE_INTEGER frequency;
    // The static starts at zero, so the frequency is queried on the first call only.
    if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

double Seconds(const Op& op) { return velmoth_bench::Seconds(op, Now); }

// Also the check that the run produced a block: a null handle marks the case as failed. Resetting
// it keeps a later run that yields nothing from freeing the same block twice.
void FreeBlock() {
    if (g_block != nullptr)
        GlobalFree(g_block);
    else
        g_failed = true;
    g_block = nullptr;
}
void FreeBuffer() {
    if (g_buffer == nullptr) g_failed = true;
    free(g_buffer);
    g_buffer = nullptr;
}
// Separate from g_block, so each side's teardown frees and checks only what its own run made.
HGLOBAL g_limit_block = nullptr;
void FreeLimitBlock() {
    if (g_limit_block != nullptr)
        GlobalFree(g_limit_block);
    else
        g_failed = true;
    g_limit_block = nullptr;
}
// Called for what it leaves behind, the archive held in the module's cache; the lookup's answer is
// dropped.
void CacheOn(const Fixture& f) {
    EntryInfo info;
    g_session.module.GetFileInfo(f.path.c_str(), 0, "", 0, &info);
}

// Repetitions of about `budget` seconds each, module and limit alternating.
void Time(const char* name, const Op& module_op, const Op& limit_op, int repetitions) {
    g_failed = false;
    // This first pair only sets the number of runs and enters no median. Seconds counts the timed
    // part alone, so slow setups make a repetition last longer than the budget.
    double first = Seconds(module_op) + Seconds(limit_op);  // also warms up
    // With a first pair of 0.05 s this gives 8 pairs per repetition. A pair of 0.5 s gives 0,
    // raised to 2, and one of 0.0001 s gives 4000, cut to 1000. A clock too coarse to see the pair
    // reads 0 and must not be divided by.
    int per_rep = first > 0 ? static_cast<int>(0.4 / first) : 1000;
    per_rep = per_rep < 2 ? 2 : (per_rep > 1000 ? 1000 : per_rep);
    std::vector<double> module_ms, limit_ms, ratios;
    for (int r = 0; r < repetitions; ++r) {
        double m = 0, l = 0;
        for (int i = 0; i < per_rep; ++i) {
            // The order swaps with each pair, so neither side always runs second; the minimum of 2
            // pairs means both orders occur.
            if (i % 2 == 0) {
                m += Seconds(module_op);
                l += Seconds(limit_op);
            } else {
                l += Seconds(limit_op);
                m += Seconds(module_op);
            }
        }
        // Mean per run in milliseconds: 0.2 s over 8 runs is stored as 25.
        module_ms.push_back(m / per_rep * 1e3);
        limit_ms.push_back(l / per_rep * 1e3);
        // Taken within one repetition, where both sides met the same conditions. The printed ratio
        // is the median of these, so it can differ from the quotient of the two printed times.
        ratios.push_back(m / l);
    }
    int n = static_cast<int>(ratios.size());
    printf("%s\t%.4f\t%.4f\t%.3f%s\n", name, velmoth_bench::Median(module_ms.data(), n),
           velmoth_bench::Median(limit_ms.data(), n), velmoth_bench::Median(ratios.data(), n),
           g_failed ? "\tFAILED" : "");
    // Each row appears as soon as its case ends, even when the output is a pipe.
    fflush(stdout);
}

void GetFileCase(const char* name, const Fixture& f, int reps) {
    // Once is enough, since nothing in this case loads another archive.
    CacheOn(f);
    Op module_op{nullptr,
                 [&f] {
                     // The size is asked for only after the call has returned 0.
                     if (g_session.module.GetFile(f.path.c_str(), static_cast<LONG>(f.position), &g_block,
                                                  velmoth::kFlagToMemory, nullptr, 0) != 0 ||
                         GlobalSize(g_block) != f.output_size)
                         g_failed = true;
                 },
                 FreeBlock};
    Op limit_op{nullptr,
                [&f] {
                    g_limit_block =
                        velmoth_bench::PlainReadToBlockEnd(f.path, f.read_offset, f.read_size, f.output_size);
                },
                FreeLimitBlock};
    Time(name, module_op, limit_op, reps);
}

void ListingCase(const char* name, const Fixture& f, const Records& records, bool cold, int reps) {
    // A cold run first caches the other archive, so the timed call has to load f again; a warm run
    // finds f already cached.
    Op module_op{cold ? std::function<void()>([] { CacheOn(g_session.set.other); })
                      : std::function<void()>([&f] { CacheOn(f); }),
                 [&f] {
                     // A null handle makes FreeBlock report the failed call.
                     if (g_session.module.GetArchiveInfo(f.path.c_str(), 0, 0, &g_block) != 0)
                         g_block = nullptr;
                 },
                 FreeBlock};
    Op limit_op{nullptr,
                [&f, &records, cold] {
                    // Each kind of run has its own limit: the reads for a cold listing, validation
                    // and a copy for a warm one.
                    g_buffer = cold ? velmoth_bench::LeastListingIo(f, records)
                                    : velmoth_bench::LeastValidationAndCopy(f, records);
                },
                FreeBuffer};
    Time(name, module_op, limit_op, reps);
}

void ValidationCase(const char* name, const Fixture& f, int reps) {
    Op module_op{nullptr,
                 [&f] {
                     if (g_session.module.IsSupported(f.path.c_str(), 0) != 1) g_failed = true;
                 },
                 nullptr};
    Op limit_op{nullptr,
                [&f] {
                    if (!velmoth_bench::LeastValidation(f)) g_failed = true;
                },
                nullptr};
    Time(name, module_op, limit_op, reps);
}

void LookupCase(const char* name, const Fixture& f, const Records& records, const std::string& entry,
                int reps) {
    CacheOn(f);
    // The missing name must give -1, so finding it counts as a failure.
    const int expected = entry == velmoth_bench::kMissingName ? -1 : 0;
    Op module_op{
        nullptr,
        [&f, &entry, expected] {
            if (g_session.module.GetFileInfo(f.path.c_str(), 0, entry.c_str(), 0, &g_info) != expected)
                g_failed = true;
        },
        nullptr};
    Op limit_op{nullptr, [&records, &entry] { velmoth_bench::ScanForName(records, entry.c_str(), &g_info); },
                nullptr};
    Time(name, module_op, limit_op, reps);
}

// Whole-archive work on 100,000 entries against the same work on 1,000 of
// them: the same number of calls on each side. A GetFile under Wine costs
// a third of a millisecond, so that case takes every tenth of the 100,000
// against 10 rounds of the 1,000.
void ScalingCase(const char* name, bool get_file, bool blind, int reps) {
    // Both sides call the module here, and the limit column holds the small archive. A ratio near
    // 1 means the cost of a call does not grow with the number of entries.
    const auto& s = g_session;
    const size_t step = get_file ? 10 : 1;
    auto work = [get_file, blind](const Fixture& f, const Records& records, int rounds, size_t every) {
        int wrong = get_file
                        ? velmoth_bench::GetEveryEntry(g_session.module, f, records, rounds, every)
                        : velmoth_bench::LookUpEveryName(g_session.module, f, records, rounds, blind, every);
        if (wrong != 0) g_failed = true;
    };
    // The two sides displace each other's archive from the cache, so each reloads its own before
    // every run, outside the timing.
    Op large{[] { CacheOn(g_session.set.list_large); },
             [&] { work(s.set.list_large, s.large_records, 1, step); }, nullptr};
    // For lookups step is 1, so 100 rounds of 1,000 names match the 100,000 of the large side.
    Op small{[] { CacheOn(g_session.set.list_small); },
             [&] { work(s.set.list_small, s.small_records, static_cast<int>(100 / step), 1); }, nullptr};
    Time(name, large, small, reps);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and becomes one repetition.
    int reps = argc > 1 ? atoi(argv[1]) : 5;
    if (reps < 1) reps = 1;
    if (!velmoth_bench::StartSession(&g_session, "wine_timer")) return 1;
    const Records& small = g_session.small_records;
    const Records& large = g_session.large_records;

    printf("case\tmodule_ms\tlimit_ms\tratio\n");
    GetFileCase("GetFile/ordinary_256MiB", g_session.set.big, reps);
    GetFileCase("GetFile/image_4096x4096", g_session.set.square, reps);
    GetFileCase("GetFile/image_3x65535", g_session.set.tall, reps);
    ListingCase("GetArchiveInfo/1000/cold", g_session.set.list_small, small, true, reps);
    ListingCase("GetArchiveInfo/1000/warm", g_session.set.list_small, small, false, reps);
    ListingCase("GetArchiveInfo/100000/cold", g_session.set.list_large, large, true, reps);
    ListingCase("GetArchiveInfo/100000/warm", g_session.set.list_large, large, false, reps);
    ValidationCase("IsSupported/100000", g_session.set.list_large, reps);
    LookupCase("GetFileInfo/100000/last", g_session.set.list_large, large, g_session.set.list_large.last_name,
               reps);
    LookupCase("GetFileInfo/100000/missing", g_session.set.list_large, large, velmoth_bench::kMissingName,
               reps);
    ScalingCase("Scaling/GetFile_every_entry", true, false, reps);
    ScalingCase("Scaling/GetFileInfo_every_name_exact", false, false, reps);
    ScalingCase("Scaling/GetFileInfo_every_name_blind", false, true, reps);

    velmoth_bench::EndSession(&g_session);
    return 0;
}
