#include "support/module_fixture.h"

#include <cstring>
#include <stdexcept>

namespace velmoth_test {

std::string ModulePath() { return velmoth_host::ExecutableDirectory() + velmoth_host::DefaultModuleName(); }

velmoth_host::Module& TheModule() {
    static velmoth_host::Module* module = [] {
        auto* m = new velmoth_host::Module;
        std::string error;
        if (!m->Load(ModulePath(), &error)) throw std::runtime_error("cannot load the module: " + error);
        return m;
    }();
    return *module;
}

ReceivedBlock TakeBlock(HGLOBAL block) {
    ReceivedBlock r;
    r.flags_at_handover = GlobalFlags(block);
    r.size = GlobalSize(block);
    if (r.size != 0) {
        const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(block));
        if (p != nullptr) {
            r.bytes.assign(p, p + r.size);
            GlobalUnlock(block);
        }
    }
    GlobalFree(block);
    return r;
}

Listing ListArchive(const std::string& path, UINT flags) {
    Listing l;
    HGLOBAL h = nullptr;
    l.result = TheModule().GetArchiveInfo(path.c_str(), 0, flags, &h);
    if (l.result != 0) return l;
    l.block = TakeBlock(h);
    for (size_t at = 0; at + sizeof(HostEntryInfo) <= l.block.bytes.size(); at += sizeof(HostEntryInfo)) {
        if (l.block.bytes[at] == 0) break;
        HostEntryInfo info;
        std::memcpy(&info, l.block.bytes.data() + at, sizeof info);
        l.records.push_back(info);
    }
    return l;
}

Extraction ExtractAt(const std::string& path, uint32_t position, UINT flags) {
    Extraction e;
    HGLOBAL h = nullptr;
    e.result = TheModule().GetFile(path.c_str(), static_cast<LONG>(position), &h, flags, nullptr, 0);
    if (e.result == 0) e.block = TakeBlock(h);
    return e;
}

HostEntryInfo ExpectedRecord(const std::array<uint8_t, 16>& name, uint32_t position,
                             uint32_t stored_size, uint32_t output_size) {
    HostEntryInfo r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.method_tag, "Velmoth", 8);
    r.position = position;
    r.stored_size = stored_size;
    r.output_size = output_size;
    for (size_t i = 0; i < name.size() && name[i] != 0; ++i) r.file_name[i] = static_cast<char>(name[i]);
    return r;
}

HostEntryInfo ExpectedRecord(const std::string& name, uint32_t position, uint32_t stored_size,
                             uint32_t output_size) {
    return ExpectedRecord(NameField(name), position, stored_size, output_size);
}

Bytes RecordBytes(const HostEntryInfo& record) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&record);
    return Bytes(p, p + sizeof record);
}

ExpectedArchive MakeExpectedArchive(const std::string& stem,
                                    const std::vector<std::pair<std::string, Bytes>>& contents) {
    ArchiveBuilder b;
    for (const auto& c : contents) b.Add(c.first, c.second);
    ExpectedArchive a;
    a.path = WriteFixture(stem, b.Build());
    for (size_t i = 0; i < contents.size(); ++i) {
        const Bytes& data = contents[i].second;
        const bool image = data.size() >= 16 && data[0] == 'G' && data[1] == 'T';
        ExpectedArchive::Entry e;
        e.name = contents[i].first;
        e.position = b.records()[i].data_offset;
        e.output = image ? ExpectedBitmap(data) : data;
        e.record = RecordBytes(ExpectedRecord(e.name, e.position, static_cast<uint32_t>(data.size()),
                                              static_cast<uint32_t>(e.output.size())));
        a.listing.insert(a.listing.end(), e.record.begin(), e.record.end());
        a.entries.push_back(e);
    }
    a.listing.resize(a.listing.size() + sizeof(HostEntryInfo), 0);
    return a;
}

}  // namespace velmoth_test
