// How every module function binds its arguments to its parameters and tests
// their types, as the interpreter does for a function written in Python.
#pragma once

#include "common/ref.hpp"
#include "directory_viewer/signature.hpp"

namespace dv {

// The Python objects binding needs, made once per function at import.
struct BindingData {
    ProcessRef param_names[kMaxParams];  // interned
    ProcessRef defaults;                 // a tuple of nparams - nrequired values, or None
};

// Binds positional arguments, keywords and defaults to the parameters of sig.
// On success out[0..nparams) holds borrowed references and 0 is returned; on
// failure the TypeError of the calling convention is set and -1 returned.
int bind_arguments(const Signature& sig, const BindingData& data, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// The exact-type tests of "str", "int" and "Optional[int]", in parameter order.
int check_argument_types(const Signature& sig, PyObject* const* bound);

}  // namespace dv
