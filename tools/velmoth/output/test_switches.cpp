// The tests' switches (test_switches.h): constants as shipped; in the
// testing variant, a table read once from the environment of the run.
#include "output/test_switches.h"

#ifdef VELMOTH_TOOL_TESTING
#include <stdlib.h>
#endif

namespace velmoth_tool {

#ifdef VELMOTH_TOOL_TESTING
namespace {

struct Switches {
    size_t extract_threads = 0;
    bool unnamed_files = true;
};

// Read once, by whichever thread asks first.
const Switches& TheSwitches() {
    static const Switches switches = [] {
        Switches s;
        // VELMOTH_EXTRACT_THREADS=N: extract on N threads (at least one).
        if (const char* threads = getenv("VELMOTH_EXTRACT_THREADS")) {
            const int n = atoi(threads);
            s.extract_threads = n > 1 ? static_cast<size_t>(n) : 1;
        }
        // VELMOTH_NO_TMPFILE: every file under a temporary name, as on file
        // systems without unnamed files.
        s.unnamed_files = getenv("VELMOTH_NO_TMPFILE") == nullptr;
        return s;
    }();
    return switches;
}

}  // namespace

size_t ExtractThreadsOverride() { return TheSwitches().extract_threads; }
bool UnnamedFilesAllowed() { return TheSwitches().unnamed_files; }
#else
size_t ExtractThreadsOverride() { return 0; }
bool UnnamedFilesAllowed() { return true; }
#endif

}  // namespace velmoth_tool
