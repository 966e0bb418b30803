// libFuzzer target for the tool's extract command, end to end and in
// process: any archive bytes are extracted into a fresh folder of a scratch
// tree by the command's own code, with the module's sources built in. The
// command either succeeds or fails with one of the statuses extract gives
// for a bad archive, and nothing appears in the scratch tree outside that
// folder, whatever names, sizes and overlaps the archive holds.
//
// Input: [0] bits 0-1: the charset names are read in (cp932, utf-8,
// latin1), bit 2: --allow-overlap; then the archive.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "abi/abi.h"
#include "commands/extract.h"
#include "fuzz_scratch.h"
#include "host/module_host.h"
#include "names/name_text.h"
#include "platform/posix/platform_test.h"
#include "cli/reporter.h"

namespace fs = std::filesystem;

namespace {

void Require(bool holds, const char* what, const std::string& detail = std::string()) {
    if (holds) return;
    fprintf(stderr, "invariant broken: %s %s\n", what, detail.c_str());
    abort();
}

// The scratch tree: the archives in in/, the output folder out/ made anew
// for each input.
struct Scratch {
    fs::path root, in, out;
    std::string archive[2];
};

Scratch& TheScratch() {
    static Scratch* scratch = [] {
        auto* s = new Scratch;
        s->root = velmoth_fuzz::MakeScratchFolder("extract");
        s->in = s->root / "in";
        s->out = s->root / "out";
        fs::create_directory(s->in);
        s->archive[0] = (s->in / "a.arc").string();
        s->archive[1] = (s->in / "b.arc").string();
        return s;
    }();
    return *scratch;
}

// The module as the tool sees it: its five exports, here in this program.
velmoth_host::Module& TheModule() {
    static velmoth_host::Module* module = [] {
        auto* m = new velmoth_host::Module;
        m->GetPluginInfo = GetPluginInfo;
        m->IsSupported = IsSupported;
        m->GetArchiveInfo = GetArchiveInfo;
        m->GetFileInfo = GetFileInfo;
        m->GetFile = GetFile;
        return m;
    }();
    return *module;
}

const velmoth_tool::NameCharset& Charset(int which) {
    static velmoth_tool::NameCharset charsets[3];
    static bool opened = [] {
        const char* names[] = {"cp932", "utf-8", "latin1"};
        for (int i = 0; i < 3; ++i) {
            std::string why;
            Require(charsets[i].Open(names[i], &why), "charset opens", why);
        }
        return true;
    }();
    (void)opened;
    return charsets[which % 3];
}

// Every path below the scratch root is one of the archives or lies in out/,
// and nothing there is a link that leads out of it.
void RequireNothingOutside(const Scratch& s) {
    for (auto it = fs::recursive_directory_iterator(s.root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        const bool is_archive = p == s.archive[0] || p == s.archive[1];
        if (p == s.in || is_archive || p == s.out) continue;
        const fs::path rel = p.lexically_relative(s.out);
        Require(!rel.empty() && *rel.begin() != "..",
                "a file appeared outside the output folder:", p.string());
        if (it->is_symlink()) {
            const fs::path target = fs::weakly_canonical(p.parent_path() / fs::read_symlink(p));
            const fs::path from_out = target.lexically_relative(fs::weakly_canonical(s.out));
            Require(!from_out.empty() && *from_out.begin() != "..",
                    "a link leads out of the output folder:", p.string());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Scratch& s = TheScratch();
    // Two archive paths in turn: the module's cache holds the last one.
    static unsigned turn = 0;
    const std::string& archive = s.archive[turn++ & 1];
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
        Require(out.good(), "archive written", archive);
    }
    fs::create_directory(s.out);

    velmoth_tool::ExtractOptions options;
    options.archive = archive;
    options.dir = s.out.string();
    options.allow_overlap = (data[0] & 4) != 0;
    velmoth_tool::ExitCode status;
    {
        velmoth_tool::Reporter reporter;
        status = velmoth_tool::RunExtract(TheModule(), reporter, Charset(data[0] & 3), options);
    }
    // What extract answers for an archive it was given: done, or the module
    // could not hold it, it is no archive, a file failed, or an entry was
    // refused. Anything else (usage, an out-of-contract module, a file that
    // would be overwritten in a fresh folder) is a fault.
    using namespace velmoth_tool;
    Require(status == kExitOk || status == kExitMemory || status == kExitNotArchive || status == kExitFile ||
                status == kExitEntryRefused,
            "extract answered", std::to_string(status));
    RequireNothingOutside(s);
    Require(VelmothOpenFiles() == 0, "no file left open");
    Require(VelmothHeldLocks() == 0, "no lock left held");
    Require(VelmothLiveBlocks() <= 1, "no block leaked");
    std::error_code ignored;
    fs::remove_all(s.out, ignored);
    return 0;
}
