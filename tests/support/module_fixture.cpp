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

}  // namespace velmoth_test
