// The reasons the guards declined for, as the tests read them.
//
// One bit a reason, set when a guard declines and cleared when the tests read
// them (`_listing_scan._declined()`). The process's two extension modules
// share one log: the first one imported puts it into the interpreter's dict
// as a capsule, the other takes it from there, so a test reads what either
// module's guards said through one call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "common/guards/result.hpp"

namespace dv::guards {

struct DeclineLog {
    std::uint64_t seen[static_cast<std::size_t>(Declined::kEnd) / 64] = {};
    // The qualified name of the contract's row of that index (set by the
    // module that has the contract); null out of range.
    const char* (*row_name)(std::size_t index) = nullptr;
};

// Never null: until share_decline_log() ran it is this unit's own.
extern DeclineLog* decline_log;

inline void decline(Declined why) {
    const auto i = static_cast<std::size_t>(why);
    decline_log->seen[i / 64] |= std::uint64_t{1} << (i % 64);
}

// The same, for a guard that answers with a bool.
inline bool declined(Declined why) {
    decline(why);
    return false;
}

// At each module's exec step. Should the shared log not be reachable (no
// memory), this module keeps its own, and the error is cleared: the log is
// for the tests to read, and nothing else depends on it.
void share_decline_log();

// The reasons noted since the last call, as a tuple of their names in the
// enum's order; the log is then empty. Null with an exception on failure.
PyObject* take_declined();

}  // namespace dv::guards
