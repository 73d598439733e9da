// The traceback entries that exceptions leaving the module carry.
#pragma once

#include "common/capi/version_api.hpp"
#include "directory_viewer/names.hpp"

namespace dv {

// Adds an entry with that function name to the pending exception.
inline void add_traceback_entry(const char* function_name) {
    capi::add_traceback_entry(function_name, kSourceFile, 1);
}

}  // namespace dv
