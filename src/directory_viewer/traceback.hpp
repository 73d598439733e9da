// The traceback entries that exceptions leaving the module carry.
#pragma once

#include "names.hpp"

namespace dv {

// Adds an entry with that function name to the pending exception.
//
// _PyTraceback_Add is private API (Include/cpython/traceback.h): it builds the
// code object and frame of a native function in one call, which the public
// API cannot do short of PyCode_NewEmpty + PyFrame_New + PyTraceBack_Here.
// 3.12 keeps it unchanged; from 3.13 on private calls move to internal
// headers, and a port would build the frame from those public calls.
inline void add_traceback_entry(const char* function_name) {
    _PyTraceback_Add(function_name, kSourceFile, 1);
}

}  // namespace dv
