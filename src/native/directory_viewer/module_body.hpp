// The statements of the module body: imports, classes, functions.
#pragma once

#include "common/ref.hpp"

namespace dv {

// Runs the body into the namespace ns; 0, or -1 with an exception set.
int run_module_body(PyObject* ns);

// A global name as the body looks it up: the namespace, then the builtins.
Ref lookup_body_global(PyObject* ns, const char* name);

}  // namespace dv
