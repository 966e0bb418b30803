// What hosts on Windows do with the module that Linux cannot show: a 32-bit
// second argument that may be a pointer or a handle, blocks taken with the
// Local* functions, and the module unloaded and loaded again between calls.
#include <windows.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/module_fixture.h"

namespace velmoth_test {
namespace {

// A page that faults when touched, so that any read through a pointer to it
// ends the test.
class NoAccessPage {
public:
    NoAccessPage() {
        base_ = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
    }
    ~NoAccessPage() {
        if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
    }
    void* get() const { return base_; }

private:
    void* base_ = nullptr;
};

DWORD AsSecond(const void* p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }
DWORD AsSecond(HANDLE h) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(h)); }

TEST(SecondArgument, IsNeverReadOnlyThePathCounts) {
    const Bytes archive = ArchiveBuilder().Add("a.txt", Text("hello")).Build();
    const std::string good = WriteFixture("second-good", archive);
    const std::string not_arc = WriteFixture("second-text", Text(std::string(3000, 'q')));
    const std::string missing = MissingPath("second-missing");
    // The archive's first 2 KiB, as a host that read them passes them.
    Bytes head = archive;
    head.resize(2048, 0);
    const Bytes junk(2048, 0xEE);
    NoAccessPage hole;
    ASSERT_NE(hole.get(), nullptr);
    HANDLE good_file = OpenForReading(good);
    ASSERT_NE(good_file, INVALID_HANDLE_VALUE);
    HANDLE text_file = OpenForReading(not_arc);
    ASSERT_NE(text_file, INVALID_HANDLE_VALUE);

    const struct {
        const char* what;
        const std::string* path;
        DWORD second;
        int expected;
    } rows[] = {
        {"archive, pointer to a page that faults", &good, AsSecond(hole.get()), 1},
        {"archive, pointer to 2 KiB that are no archive", &good, AsSecond(junk.data()), 1},
        {"archive, handle of a file that is no archive", &good, AsSecond(text_file), 1},
        {"no archive, pointer to the archive's first 2 KiB", &not_arc, AsSecond(head.data()), 0},
        {"no archive, handle of the archive", &not_arc, AsSecond(good_file), 0},
        {"no file, pointer to the archive's first 2 KiB", &missing, AsSecond(head.data()), 0},
        {"no file, handle of the archive", &missing, AsSecond(good_file), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(TheModule().IsSupported(row.path->c_str(), row.second), row.expected);
        // A listing and a lookup ignore theirs too.
        HGLOBAL h = nullptr;
        const int listed = TheModule().GetArchiveInfo(row.path->c_str(), static_cast<LONG>(row.second), 0, &h);
        EXPECT_EQ(listed, row.expected == 1 ? 0 : -1);
        if (listed == 0) {
            EXPECT_EQ(TakeCopy(h).size, 2 * sizeof(EntryInfo));
        }
        EntryInfo info;
        EXPECT_EQ(TheModule().GetFileInfo(row.path->c_str(), static_cast<LONG>(row.second), "a.txt", 0, &info),
                  row.expected == 1 ? 0 : 6);
    }
    CloseHandle(good_file);
    CloseHandle(text_file);
}

// What a host using the Local* functions sees of a block: the same block,
// unlocked, of the same size, at the address GlobalLock gives.
void ExpectLocalMemory(HGLOBAL h, const Bytes& expected) {
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(LocalFlags(h) & LMEM_LOCKCOUNT, 0u);
    EXPECT_EQ(LocalSize(h), expected.size());
    void* global = GlobalLock(h);
    void* local = LocalLock(h);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local, global);
    EXPECT_NE(local, static_cast<void*>(h)) << "the handle is the address: not a movable block";
    EXPECT_EQ(Bytes(static_cast<const uint8_t*>(local), static_cast<const uint8_t*>(local) + expected.size()),
              expected);
    LocalUnlock(h);
    GlobalUnlock(h);
    EXPECT_EQ(LocalFlags(h) & LMEM_LOCKCOUNT, 0u);
    EXPECT_EQ(LocalFree(h), nullptr);
}

TEST(Blocks, LocalLockLocalSizeAndLocalFreeTakeThemToo) {
    ExpectedArchive a =
        MakeExpectedArchive("local", {{"notes.txt", Text("ordinary bytes")}, {"pic", GtImage(3, 2)}});
    HGLOBAL h = nullptr;
    ASSERT_EQ(TheModule().GetArchiveInfo(a.path.c_str(), 0, 0, &h), 0);
    {
        SCOPED_TRACE("listing");
        ExpectLocalMemory(h, a.listing);
    }
    for (const auto& e : a.entries) {
        SCOPED_TRACE(e.name);
        h = nullptr;
        ASSERT_EQ(TheModule().GetFile(a.path.c_str(), static_cast<LONG>(e.position), &h,
                                      velmoth::kFlagToMemory, nullptr, 0),
                  0);
        ExpectLocalMemory(h, e.output);
    }
}

// A copy of the module under a name of its own, so that freeing it unloads
// it: the shared instance keeps VELMOTH.SPI loaded for the other tests.
TEST(Reload, UnloadingBetweenCallsLeavesAnswersAndHandedBlocksAsTheyWere) {
    ExpectedArchive a =
        MakeExpectedArchive("reload", {{"notes.txt", Text("ordinary bytes")}, {"pic", GtImage(3, 2)}});
    const std::string copy = FixtureDir() + "\\reload-copy.spi";
    ASSERT_NE(CopyFileA(ModulePath().c_str(), copy.c_str(), FALSE), FALSE);
    HGLOBAL kept[3] = {};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("load " + std::to_string(round + 1));
        velmoth_host::Module m;
        std::string error;
        ASSERT_TRUE(m.Load(copy, &error)) << error;
        ASSERT_NE(reinterpret_cast<void*>(m.GetFile), reinterpret_cast<void*>(TheModule().GetFile));
        HGLOBAL h = nullptr;
        ASSERT_EQ(m.GetArchiveInfo(a.path.c_str(), 0, 0, &h), 0);
        EXPECT_EQ(TakeCopy(h).bytes, a.listing);
        EntryInfo info;
        std::memset(&info, 0x5A, sizeof info);
        ASSERT_EQ(m.GetFileInfo(a.path.c_str(), 0, "pic", 0, &info), 0);
        EXPECT_EQ(RecordBytes(info), a.entries[1].record);
        ASSERT_EQ(m.GetFile(a.path.c_str(), static_cast<LONG>(a.entries[1].position), &kept[round],
                            velmoth::kFlagToMemory, nullptr, 0),
                  0);
        m.Unload();
        EXPECT_EQ(GetModuleHandleA(copy.c_str()), nullptr) << "the copy is still loaded";
    }
    // Blocks are the process's, not the module's: they outlive it.
    for (HGLOBAL h : kept) EXPECT_EQ(TakeCopy(h).bytes, a.entries[1].output);
    DeleteFileA(copy.c_str());
}

}  // namespace
}  // namespace velmoth_test
