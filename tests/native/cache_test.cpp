// The directory cache seen through the platform layer's counters: what a
// listing reads, when the cache reloads, that a failed load leaves nothing
// behind, and that the module's load and unload set it up and release it.
#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/posix/platform_test.h"
#include "support/module_fixture.h"

namespace velmoth_test {
namespace {

// Platform calls made during one measured step. The tests mostly compare two of these with each
// other, so they don't depend on how many opens or reads one validation takes.
struct Calls {
    DWORD opens = 0;
    DWORD seeks = 0;
    DWORD reads = 0;
    DWORD lock_entries = 0;
};

// The counters are reset before fn and left standing afterwards, so a test can still read another
// counter for the same step, as the refuse-flag test does with GlobalAlloc. An ASSERT inside fn
// leaves only the lambda; the test itself runs on.
template <typename Fn>
Calls Count(Fn&& fn) {
    VelmothResetCallCounts();
    fn();
    return {VelmothCallCount(kPfCreateFileA), VelmothCallCount(kPfSetFilePointer),
            VelmothCallCount(kPfReadFile), VelmothCallCount(kPfEnterCriticalSection)};
}

// Between calls no block of the module is locked, no file open, no lock held.
void ExpectQuiet(const char* after) {
    EXPECT_EQ(VelmothLockedBlocks(), 0u) << after;
    EXPECT_EQ(VelmothOpenFiles(), 0u) << after;
    EXPECT_EQ(VelmothHeldLocks(), 0u) << after;
    EXPECT_EQ(VelmothUnguardedKeptUnlocks(), 0u) << after;
}

// A listing that is to fail; the host's variable must keep what it held.
int FailingListing(const std::string& path) {
    const HGLOBAL sentinel = kUntouchedHandle;
    HGLOBAL h = sentinel;
    // The result goes back unchecked because callers expect different failures, 4 for memory and 6
    // for reading.
    int result = TheModule().GetArchiveInfo(path.c_str(), 0, 0, &h);
    EXPECT_EQ(h, sentinel);
    return result;
}

// Entries of every kind, some of them beyond the first piece of directory.
Bytes MixedArchive(int count) {
    ArchiveBuilder builder;
    for (int i = 0; i < count; ++i) {
        std::string name = "m" + std::to_string(i);
        // Index modulo 3 picks the kind: images 0 to 4 wide, plain entries of 0 to 15 bytes, and
        // plain entries of 40. For example, m7 has 7 % 3 = 1 and so holds 7 bytes of 'a'.
        if (i % 3 == 0)
            builder.Add(name, GtImage(static_cast<uint16_t>(i % 5), 2));
        else if (i % 3 == 1)
            builder.Add(name, Bytes(static_cast<size_t>(i % 16), 'a'));
        else
            builder.Add(name, Bytes(40, 'b'));
    }
    return builder.Build();
}

class Cache : public ::testing::Test {
protected:
    void SetUp() override {
        VelmothClearFaults();
        EmptyTheCache();
        ExpectQuiet("emptying the cache");
        // Taken only after the cache has been emptied. Otherwise an archive left by an earlier
        // test would be counted in the baseline and BlocksWhenLoaded() would come out one too
        // high.
        blocks_when_empty_ = VelmothLiveBlocks();
    }
    // A failed ASSERT can leave a test while a fault is still armed; clearing it here keeps it
    // from hitting whatever runs next.
    void TearDown() override { VelmothClearFaults(); }

    // Live blocks while the cache holds an archive: its one block.
    DWORD BlocksWhenLoaded() const { return blocks_when_empty_ + 1; }
    DWORD blocks_when_empty_ = 0;
};

TEST_F(Cache, SecondListingReadsOnlyToValidate) {
    std::string path = WriteFixture("twice", MixedArchive(400));
    Calls validation = Count([&] { ASSERT_EQ(TheModule().IsSupported(path.c_str(), 0), 1); });
    // If validation read nothing, the comparisons below would prove nothing about the cache.
    ASSERT_GT(validation.reads, 0u);

    Listing first, second;
    Calls loading = Count([&] { first = ListArchive(path); });
    ASSERT_EQ(first.result, 0);
    ExpectQuiet("first listing");
    EXPECT_EQ(VelmothLiveBlocks(), BlocksWhenLoaded());
    Calls cached = Count([&] { second = ListArchive(path); });
    ASSERT_EQ(second.result, 0);
    ExpectQuiet("second listing");

    // The load validates once more and then reads the records.
    EXPECT_GT(loading.opens, 2 * validation.opens);
    // Two validations alone would give exactly twice the count, so the strict comparison demands
    // reads of the load's own. If a validation took 2 reads, the first listing would need at least
    // 5.
    EXPECT_GT(loading.reads, 2 * validation.reads);
    // From the cache: the validation alone touches the file.
    EXPECT_EQ(cached.opens, validation.opens);
    EXPECT_EQ(cached.seeks, validation.seeks);
    EXPECT_EQ(cached.reads, validation.reads);
    EXPECT_EQ(second.block.bytes, first.block.bytes);
    EXPECT_EQ(second.records.size(), 400u);
    // The same count after two listings shows that neither left its own output block behind.
    EXPECT_EQ(VelmothLiveBlocks(), BlocksWhenLoaded());

    // A lookup in the cached archive opens nothing at all.
    Calls lookup = Count([&] { EXPECT_EQ(LookUp(path, "m7"), 0); });
    EXPECT_EQ(lookup.opens, 0u);
    EXPECT_EQ(lookup.reads, 0u);
    // One entry means the lookup doesn't leave the lock and take it again part way.
    EXPECT_EQ(lookup.lock_entries, 1u);
    ExpectQuiet("lookup");
}

TEST_F(Cache, OnlyEntriesOfSixteenBytesOrMoreAreProbedForAHeader) {
    ArchiveBuilder shorts, longs;
    // 15 and 16 bytes lie on either side of the limit. With 300 entries, a probe for each one
    // stands far above the few calls needed to read a directory of 300 x 24 = 7,200 bytes.
    for (int i = 0; i < 300; ++i) {
        shorts.Add("s" + std::to_string(i), Bytes(15, 's'));
        longs.Add("l" + std::to_string(i), Bytes(16, 'l'));
    }
    std::string short_path = WriteFixture("shorts", shorts.Build());
    std::string long_path = WriteFixture("longs", longs.Build());
    Calls short_validation = Count([&] { TheModule().IsSupported(short_path.c_str(), 0); });
    Calls long_validation = Count([&] { TheModule().IsSupported(long_path.c_str(), 0); });

    EntryInfo info;
    // The path is not cached, so this lookup loads the whole archive. The lookup in the other file
    // below replaces it, which makes both measurements full loads.
    Calls short_load =
        Count([&] { ASSERT_EQ(TheModule().GetFileInfo(short_path.c_str(), 0, "s299", 0, &info), 0); });
    EXPECT_EQ(info.output_size, 15u);
    Calls long_load =
        Count([&] { ASSERT_EQ(TheModule().GetFileInfo(long_path.c_str(), 0, "l299", 0, &info), 0); });
    EXPECT_EQ(info.output_size, 16u);
    ExpectQuiet("loads");
    // Beyond its validation a load reads the directory in a few pieces; each
    // long entry adds a seek and a read of its first 16 bytes.
    EXPECT_LT(short_load.seeks - short_validation.seeks, 10u);
    EXPECT_LT(short_load.reads - short_validation.reads, 10u);
    EXPECT_GE(long_load.seeks - long_validation.seeks, 300u);
    EXPECT_GE(long_load.reads - long_validation.reads, 300u);
}

// The cache recognises an archive by the text of its path, not by the file behind it, so another
// spelling costs a reload but gives the same listing.
TEST_F(Cache, OtherSpellingsOfTheSamePathLoadAfresh) {
    namespace fs = std::filesystem;
    Bytes bytes = ArchiveBuilder().Add("one", Bytes(20, 1)).Add("two", GtImage(2, 2)).Build();
    fs::path dir = fs::path(FixtureDir()) / "spellings";
    fs::create_directories(dir);
    const std::string lower = (dir / "case.arc").string();
    ASSERT_TRUE(WriteFixtureAt(lower, bytes));
    const std::string upper = (dir / "CASE.arc").string();
    // A link left by an earlier run would make create_hard_link throw.
    fs::remove(upper);
    // A hard link gives the second name the very same file, so a reload can only come from the
    // differing text.
    fs::create_hard_link(lower, upper);
    const std::string aliases[] = {
        upper,
        (dir / "." / "case.arc").string(),
        dir.string() + "//case.arc",
        fs::relative(lower).string(),
    };

    Listing original = ListArchive(lower);
    ASSERT_EQ(original.result, 0);
    Calls validation = Count([&] { TheModule().IsSupported(lower.c_str(), 0); });
    for (const std::string& alias : aliases) {
        SCOPED_TRACE(alias);
        // An alias spelled like the original would be served from the cache, and the reload check
        // would fail for the wrong reason.
        ASSERT_NE(alias, lower);
        Listing l;
        Calls reload = Count([&] { l = ListArchive(alias); });
        ASSERT_EQ(l.result, 0);
        EXPECT_GT(reload.opens, validation.opens);
        EXPECT_EQ(l.block.bytes, original.block.bytes);
        // Now the cache holds the alias, and the original text differs.
        Calls back = Count([&] { l = ListArchive(lower); });
        EXPECT_GT(back.opens, validation.opens);
        ExpectQuiet("reload");
        EXPECT_EQ(VelmothLiveBlocks(), BlocksWhenLoaded());
    }
}

TEST_F(Cache, FailedLoadEmptiesTheCacheAndThePreviousArchiveLoadsAfresh) {
    std::string a = WriteFixture("a", MixedArchive(30));
    std::string b = WriteFixture("b", MixedArchive(200));
    Bytes not_arc = MixedArchive(3);
    not_arc[0] = 'X';
    std::string invalid = WriteFixture("invalid", not_arc);
    Calls validation_a = Count([&] { TheModule().IsSupported(a.c_str(), 0); });
    // This count aims the read fault below. If one validation of b takes V reads, a listing that
    // loads makes 2V of them before its own, so read 2V + 1 is the first to fail; with V = 2 that
    // is the fifth.
    Calls validation_b = Count([&] { TheModule().IsSupported(b.c_str(), 0); });
    Listing first = ListArchive(a);
    ASSERT_EQ(first.result, 0);

    // Each call arms its own fault just before entering the module, so the Nth call is counted
    // from there and not from the reload of the round before.
    struct Failure {
        const char* what;
        int expected;
        std::function<int()> call;
    };
    const Failure failures[] = {
        {"lookup in a missing file", 6, [&] { return LookUp(MissingPath("b")); }},
        {"extraction from an invalid file", 6, [&] { return ExtractAt(invalid, 16).result; }},
        {"listing that cannot read its records", 6,
         [&] {
             // Both validations read; the load's own reads then fail.
             VelmothFailCall(kPfReadFile, 2 * validation_b.reads + 1, kFaultFromN);
             return FailingListing(b);
         }},
        {"lookup for whose records no block can be had", 4,
         [&] {
             // Neither the block with the index nor the records' own.
             VelmothFailCall(kPfGlobalAlloc, 1, kFaultFromN);
             return LookUp(b, "m1");
         }},
        {"listing whose records block cannot be locked", 4,
         [&] {
             VelmothFailCall(kPfGlobalLock, 1, kFaultOnce);
             return FailingListing(b);
         }},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        // Each round needs archive a in the cache, so that there is something to lose. The listing
        // at the end of the round puts it back for the next.
        ASSERT_EQ(VelmothLiveBlocks(), BlocksWhenLoaded());
        EXPECT_EQ(f.call(), f.expected);
        // Faults armed from N on would otherwise also break the reload below.
        VelmothClearFaults();
        ExpectQuiet(f.what);
        // Back at the empty baseline: the failed load has released a's block as well as anything
        // it had allocated for itself.
        EXPECT_EQ(VelmothLiveBlocks(), blocks_when_empty_);
        Listing again;
        Calls reload = Count([&] { again = ListArchive(a); });
        ASSERT_EQ(again.result, 0);
        EXPECT_GT(reload.opens, validation_a.opens);
        EXPECT_GT(reload.reads, 2 * validation_a.reads);
        EXPECT_EQ(again.block.bytes, first.block.bytes);
    }
}

TEST_F(Cache, ListingBlockThatCannotBeHadKeepsTheCache) {
    std::string path = WriteFixture("kept", MixedArchive(8));
    Listing first = ListArchive(path);
    ASSERT_EQ(first.result, 0);
    Calls validation = Count([&] { TheModule().IsSupported(path.c_str(), 0); });
    for (VelmothPlatformFunction f : {kPfGlobalAlloc, kPfGlobalLock}) {
        SCOPED_TRACE(f);
        VelmothFailCall(f, 1, kFaultOnce);
        EXPECT_EQ(FailingListing(path), 4);
        // Ties the answer 4 to the injected fault. It has to be asked before the faults are
        // cleared.
        EXPECT_TRUE(VelmothFaultFired());
        VelmothClearFaults();
        ExpectQuiet("failed listing block");
        EXPECT_EQ(VelmothLiveBlocks(), BlocksWhenLoaded());
        // The records were not at fault: the next listing comes from the cache.
        Listing again;
        Calls cached = Count([&] { again = ListArchive(path); });
        ASSERT_EQ(again.result, 0);
        EXPECT_EQ(cached.reads, validation.reads);
        EXPECT_EQ(again.block.bytes, first.block.bytes);
    }
}

TEST_F(Cache, RefuseFlagOpensNothingAndLeavesTheVariable) {
    std::string path = WriteFixture("refuse", MixedArchive(5));
    ASSERT_EQ(ListArchive(path).result, 0);
    const HGLOBAL sentinel = kUntouchedHandle;
    // The three values share only bit 0, so that bit alone refuses the call, whatever else is set.
    for (UINT flags : {0x1u, 0x101u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(flags);
        HGLOBAL h = sentinel;
        Calls calls = Count([&] { EXPECT_EQ(TheModule().GetArchiveInfo(path.c_str(), 0, flags, &h), -1); });
        EXPECT_EQ(h, sentinel);
        EXPECT_EQ(calls.opens, 0u);
        EXPECT_EQ(calls.reads, 0u);
        EXPECT_EQ(calls.lock_entries, 0u);
        // Read straight from the counters, which still hold the refused call because Count does
        // not reset them afterwards.
        EXPECT_EQ(VelmothCallCount(kPfGlobalAlloc), 0u);
        EXPECT_EQ(VelmothLiveBlocks(), BlocksWhenLoaded());
        ExpectQuiet("refused listing");
    }
}

TEST_F(Cache, PathOfMaxPathCharactersIsRefusedBeforeOpening) {
    Bytes bytes = ArchiveBuilder().Add("inside", Bytes(6, 'i')).Build();
    // MAX_PATH leaves room for the terminator, so the longest path that fits has MAX_PATH - 1
    // characters.
    std::string fits = FixtureWithPathLength(bytes, MAX_PATH - 1);
    ASSERT_EQ(fits.size(), static_cast<size_t>(MAX_PATH - 1));
    Calls calls = Count([&] { EXPECT_EQ(LookUp(fits, "inside"), 0); });
    EXPECT_GT(calls.opens, 0u);
    EXPECT_EQ(VelmothLiveBlocks(), BlocksWhenLoaded());

    std::string too_long = FixtureWithPathLength(bytes, MAX_PATH);
    ASSERT_EQ(too_long.size(), static_cast<size_t>(MAX_PATH));
    calls = Count([&] { EXPECT_EQ(LookUp(too_long, "inside"), 6); });
    EXPECT_EQ(calls.opens, 0u);
    // The refusal counts as a failed load: the archive cached through the shorter path is gone
    // too.
    EXPECT_EQ(VelmothLiveBlocks(), blocks_when_empty_);
    ExpectQuiet("long path");
}

// A second, private instance of the module: a copy of its file at another
// path, which the loader maps afresh and really unloads on close.
class PrivateModule : public ::testing::Test {
protected:
    void SetUp() override {
        // A new name for each test keeps the loader from handing back a mapping made for another
        // one.
        copy_ = FixtureDir() + "/private-" + std::to_string(counter_++) + "-libvelmoth.so";
        std::filesystem::copy_file(ModulePath(), copy_, std::filesystem::copy_options::overwrite_existing);
    }
    bool StillMapped() const {
        // RTLD_NOLOAD finds the module only if it is already mapped. A successful probe takes a
        // reference, which must be given back or the probe itself would keep the module loaded.
        void* h = dlopen(copy_.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (h != nullptr) dlclose(h);
        return h != nullptr;
    }
    std::string copy_;
    // Static because gtest builds a new fixture object for each test.
    static int counter_;
};
int PrivateModule::counter_ = 0;

TEST_F(PrivateModule, UnloadBeforeAnyUseOnlyDeletesTheLock) {
    // It must be loaded before the baselines are taken, or its own lock would be counted as the
    // private module's.
    TheModule();  // the shared instance stays as it is throughout
    DWORD locks = VelmothLiveLocks();
    DWORD blocks = VelmothLiveBlocks();
    velmoth_host::Module m;
    std::string error;
    ASSERT_TRUE(m.Load(copy_, &error)) << error;
    // Different function addresses prove that the loader made a second mapping; otherwise the
    // unload below would say nothing.
    ASSERT_NE(reinterpret_cast<void*>(m.GetArchiveInfo), reinterpret_cast<void*>(TheModule().GetArchiveInfo));
    EXPECT_EQ(VelmothLiveLocks(), locks + 1);
    EXPECT_EQ(VelmothLiveBlocks(), blocks);
    m.Unload();
    EXPECT_FALSE(StillMapped());
    EXPECT_EQ(VelmothLiveLocks(), locks);
    EXPECT_EQ(VelmothLiveBlocks(), blocks);
}

TEST_F(PrivateModule, UnloadAfterAListingFreesTheCacheBlock) {
    std::string path = WriteFixture("unload", MixedArchive(12));
    TheModule();
    DWORD locks = VelmothLiveLocks();
    DWORD blocks = VelmothLiveBlocks();
    velmoth_host::Module m;
    std::string error;
    ASSERT_TRUE(m.Load(copy_, &error)) << error;
    HGLOBAL h = nullptr;
    ASSERT_EQ(m.GetArchiveInfo(path.c_str(), 0, 0, &h), 0);
    // One record more than the 12 entries, at 428 bytes each: 13 x 428 = 5,564.
    EXPECT_EQ(GlobalSize(h), 13u * 428);
    // The listing block belongs to the host once handed over, and unfreed it would put the count
    // below one too high.
    GlobalFree(h);
    // The listing went; the private cache keeps its block, locked by nobody.
    EXPECT_EQ(VelmothLiveBlocks(), blocks + 1);
    ExpectQuiet("private listing");
    m.Unload();
    EXPECT_FALSE(StillMapped());
    // Nobody emptied the cache beforehand, so it is the unload that released its block.
    EXPECT_EQ(VelmothLiveBlocks(), blocks);
    EXPECT_EQ(VelmothLiveLocks(), locks);
}

}  // namespace
}  // namespace velmoth_test
