// How every module function binds its arguments, tests their types, finds the
// module's global names and marks the exceptions that leave it.
#pragma once

#include "function_table.hpp"
#include "ref.hpp"

namespace dv {

// Binds positional arguments, keywords and defaults to the parameters of sig.
// On success out[0..nparams) holds borrowed references and 0 is returned; on
// failure the TypeError of the calling convention is set and -1 returned.
int bind_arguments(const Signature& sig, const FunctionData& data, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// The exact-type tests of "str", "int" and "Optional[int]", in parameter order.
int check_argument_types(const Signature& sig, PyObject* const* bound);

// A module global: the namespace first, then the builtins; NameError when in neither.
Ref lookup_global(PyObject* globals, PyObject* name);

// Adds the traceback entry of a module function to the pending exception.
void add_traceback_entry(const char* function_name);

}  // namespace dv
