// What a module's answer means to a host: the result codes of the archive
// functions and anything else, which no module in contract returns.
#pragma once

#include "abi/abi.h"

namespace velmoth_host {

enum class Outcome {
    kOk,
    kNotFound,  // -1: the caller knows whether that means "no entry" or "no archive"
    kMemory,
    kFile,
    kOutOfContract,
};

inline Outcome OutcomeOf(int result) {
    switch (result) {
        case velmoth::kResultOk:
            return Outcome::kOk;
        case velmoth::kResultNotFound:
            return Outcome::kNotFound;
        case velmoth::kResultMemory:
            return Outcome::kMemory;
        case velmoth::kResultFile:
            return Outcome::kFile;
        default:
            return Outcome::kOutOfContract;
    }
}

}  // namespace velmoth_host
