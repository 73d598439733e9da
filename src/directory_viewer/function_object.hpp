// The function kind of every module function: a native callable that binds,
// introspects and pickles like a function written in Python.
#pragma once

#include "function_table.hpp"
#include "ref.hpp"

namespace dv {

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    const Signature* sig;
    const FunctionData* data;  // lives as long as the process
    PyObject* globals;         // the module namespace
    PyObject* annotations;     // null until first asked for, when the function has none
    PyObject* closure;         // the record of a criteria callable, else null
    PyObject* dict;
    PyObject* weakreflist;
};

extern PyTypeObject FunctionType;

int ready_function_type();

// A new function object; annotations is copied from the function's template.
Ref make_function(FunctionId id, PyObject* globals, PyObject* closure = nullptr);

}  // namespace dv
