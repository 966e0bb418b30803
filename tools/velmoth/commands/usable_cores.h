// The cores this process may run on (not those of the machine: a run
// under taskset or in a container gets fewer), which bound the threads of
// the commands that have several.
#pragma once

#include <stddef.h>
#ifndef _WIN32
#include <sched.h>
#endif

#include <algorithm>
#include <thread>

namespace velmoth_tool {

inline size_t UsableCores() {
#ifndef _WIN32
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace velmoth_tool
