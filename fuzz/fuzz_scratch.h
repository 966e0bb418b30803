// A scratch folder for a fuzz target that writes files: in RAM where the
// machine has /dev/shm, since every input writes some, and removed with
// everything in it when the target exits.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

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

}  // namespace velmoth_fuzz
