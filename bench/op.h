// One measured operation of a benchmark: what runs untimed before it, the
// timed part, and what frees what the run made. Shared by the native
// benchmarks and the timer for the DLL.
#pragma once

#include <functional>

namespace velmoth_bench {

struct Op {
    std::function<void()> setup;     // untimed, before each run
    std::function<void()> run;       // the timed part
    std::function<void()> teardown;  // untimed: frees what the run made
};

// Seconds the run of `op` took on `now`'s clock, setup and teardown around it.
template <typename Clock>
double Seconds(const Op& op, Clock now) {
    if (op.setup) op.setup();
    const double start = now();
    op.run();
    const double stop = now();
    if (op.teardown) op.teardown();
    return stop - start;
}

}  // namespace velmoth_bench
