// How the module's functions find its global names at each use.
#pragma once

#include "common/ref.hpp"

namespace dv {

// A module global: the namespace first, then the builtins; NameError when in neither.
Ref lookup_global(PyObject* globals, PyObject* name);

}  // namespace dv
