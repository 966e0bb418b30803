/*
 * Loads the module once per process, drives its calls for the tests and builds the values those
 * calls should give. LookUp, ListArchive and ExtractAt go through the same module, so what it
 * keeps from one call can affect the next. The expected records and archives come from the test's
 * data and the builder's offsets, without calling the module.
 */
#include "support/module_fixture.h"

#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "host/listing.h"

namespace velmoth_test {

std::string ModulePath() { return velmoth_host::DefaultModulePath(); }

velmoth_host::Module& TheModule() {
    static velmoth_host::Module* module = [] {
        // Not deleted on success, so the module stays loaded until the process ends, whatever
        // order statics are destroyed in.
        auto* m = new velmoth_host::Module;
        std::string error;
        if (!m->Load(ModulePath(), &error)) throw std::runtime_error("cannot load the module: " + error);
        return m;
    }();
    return *module;
}

// Differs from null, so a test can tell a handle left alone from one that was cleared.
const HGLOBAL kUntouchedHandle = reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(0x5A5A));

int LookUp(const std::string& path, const char* name) {
    EntryInfo info;
    return TheModule().GetFileInfo(path.c_str(), 0, name, 0, &info);
}

int LookUp(const std::string& path, const std::string& name, EntryInfo* info) {
    // The pattern lets a test see which bytes the call left unwritten.
    std::memset(info, 0x5A, sizeof *info);
    return TheModule().GetFileInfo(path.c_str(), 0, name.c_str(), 0, info);
}

// The fresh path cannot match one looked up before. A failed ASSERT_EQ returns from this function
// only; the calling test goes on unless it checks for fatal failures.
void EmptyTheCache() { ASSERT_EQ(LookUp(MissingPath("emptying")), 6); }

HANDLE OpenForReading(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

Listing ListArchive(const std::string& path, UINT flags) {
    Listing l;
    HGLOBAL h = nullptr;
    l.result = TheModule().GetArchiveInfo(path.c_str(), 0, flags, &h);
    // On failure the handle is not looked at, and block and records stay empty.
    if (l.result != 0) return l;
    l.block = TakeCopy(h);
    l.records = velmoth_host::ParseListing(l.block.bytes.data(), l.block.bytes.size());
    return l;
}

Extraction ExtractAt(const std::string& path, uint32_t position, UINT flags) {
    Extraction e;
    HGLOBAL h = nullptr;
    // On Windows LONG is 32 bits and signed, so positions from 0x80000000 up arrive as negative
    // numbers.
    e.result = TheModule().GetFile(path.c_str(), static_cast<LONG>(position), &h, flags, nullptr, 0);
    if (e.result == 0) e.block = TakeCopy(h);
    return e;
}

EntryInfo ExpectedRecord(const std::array<uint8_t, 16>& name, uint32_t position, uint32_t stored_size,
                         uint32_t output_size) {
    EntryInfo r;
    // Clears padding and unset fields too, because RecordBytes exposes every byte of the record to
    // comparison.
    std::memset(&r, 0, sizeof r);
    // Eight bytes: the seven letters and their terminator.
    std::memcpy(r.method_tag, "Velmoth", 8);
    r.position = position;
    r.stored_size = stored_size;
    r.output_size = output_size;
    // Stops at the first zero; a name without one is copied for all 16 bytes.
    for (size_t i = 0; i < name.size() && name[i] != 0; ++i) r.file_name[i] = static_cast<char>(name[i]);
    return r;
}

EntryInfo ExpectedRecord(const std::string& name, uint32_t position, uint32_t stored_size,
                         uint32_t output_size) {
    return ExpectedRecord(NameField(name), position, stored_size, output_size);
}

Bytes RecordBytes(const EntryInfo& record) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&record);
    return Bytes(p, p + sizeof record);
}

ExpectedArchive MakeExpectedArchive(const std::string& stem,
                                    const std::vector<std::pair<std::string, Bytes>>& contents) {
    ArchiveBuilder b;
    for (const auto& c : contents) b.Add(c.first, c.second);
    ExpectedArchive a;
    // Build() has to run before the loop reads records(), which it fills in the order of
    // `contents`.
    a.path = WriteFixture(stem, b.Build());
    for (size_t i = 0; i < contents.size(); ++i) {
        const Bytes& data = contents[i].second;
        // The size test comes first: shorter data has no full header for ExpectedBitmap to read
        // and counts as plain bytes.
        const bool image = data.size() >= 16 && data[0] == 'G' && data[1] == 'T';
        ExpectedArchive::Entry e;
        e.name = contents[i].first;
        e.position = b.records()[i].data_offset;
        e.output = image ? ExpectedBitmap(data) : data;
        // The two sizes differ for images: 2 by 2 pixels are stored in 16 + 2 * 8 = 32 bytes and
        // come out as 54 + 16 = 70.
        e.record = RecordBytes(ExpectedRecord(e.name, e.position, static_cast<uint32_t>(data.size()),
                                              static_cast<uint32_t>(e.output.size())));
        a.listing.insert(a.listing.end(), e.record.begin(), e.record.end());
        a.entries.push_back(e);
    }
    // Adds the zeroed record that ends the listing; an empty archive lists as that record alone.
    a.listing.resize(a.listing.size() + sizeof(EntryInfo), 0);
    return a;
}

}  // namespace velmoth_test
