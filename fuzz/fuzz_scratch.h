// A scratch folder for a fuzz target that writes files: in RAM where the
// machine has /dev/shm, since every input writes some, and removed with
// everything in it when the target exits.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdint.h>

#include <filesystem>
#include <string>

namespace velmoth_fuzz {

inline std::filesystem::path MakeScratchFolder(const char* what) {
    static std::filesystem::path* made = nullptr;
    std::string templ = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/velmoth-fuzz-" +
                        what + "-XXXXXX";
    if (made != nullptr || mkdtemp(&templ[0]) == nullptr) {
        fprintf(stderr, "cannot make the scratch folder %s\n", templ.c_str());
        abort();
    }
    made = new std::filesystem::path(templ);
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(*made, ignored);
    });
    return *made;
}

// Stops the run on a broken invariant, saying which: libFuzzer keeps the input.
inline void Require(bool holds, const char* what) {
    if (holds) return;
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
}

inline uint32_t Le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The files of a target that packs one input and reads it back: the input
// (named `input_name`) and two archives, in the target's scratch folder.
struct PackScratch {
    std::filesystem::path root;
    std::string input;
    std::string archive[2];
};

inline PackScratch& ThePackScratch(const char* what, const char* input_name) {
    static PackScratch* scratch = [&] {
        auto* s = new PackScratch;
        s->root = MakeScratchFolder(what);
        s->input = (s->root / input_name).string();
        s->archive[0] = (s->root / "a.arc").string();
        s->archive[1] = (s->root / "b.arc").string();
        return s;
    }();
    return *scratch;
}

}  // namespace velmoth_fuzz
