// The function kind of every module function: a native callable that binds,
// introspects and pickles like a function written in Python, and the Python
// objects (names, code object, annotations) made once per function at import.
#pragma once

#include "common/ref.hpp"
#include "directory_viewer/binding.hpp"
#include "directory_viewer/signature.hpp"

namespace dv {

struct FunctionObject;

// A body receives the bound arguments, one borrowed reference per parameter.
using Body = PyObject* (*)(FunctionObject* fn, PyObject* const* args);

// One function of the module as the table above describes it.
struct FunctionEntry {
    const Signature* sig;
    Body body;
    // The function that the body makes at each call (the sort key of items,
    // the criteria of mk_repo_file_criteria); -1: none.
    int inner;
};

// Everything a function object shares with the others of its kind.
struct FunctionData {
    const Signature* sig = nullptr;
    Body body = nullptr;
    const FunctionData* inner = nullptr;
    ProcessRef name, qualname;
    ProcessRef doc;          // None when there is no docstring
    ProcessRef annotations;  // template each function object copies; null: made empty on demand
    ProcessRef code;         // for inspect.signature
    BindingData binding;
};

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    const Signature* sig;
    const FunctionData* data;  // lives as long as the process
    PyObject* globals;         // the module namespace
    PyObject* annotations;     // null until first asked for, when the function has none
    PyObject* closure;         // the record of a criteria callable, else null
    PyObject* dict;
    PyObject* weakreflist;
    // Borrowed from data, read through the member table.
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;
    PyObject* code;
};

extern PyTypeObject FunctionType;

// Fills data[i] from entries[i] for i < count, once per process; also checks
// each defaults tuple against its signature. data must live as long as the
// process. 0, or -1 with an exception set.
int make_function_data(const FunctionEntry* entries, FunctionData* data, int count);

// For a leaf body whose uncommon case runs Python code: runs part(fn, args)
// under the depth count and the C stack check that a call of a body that is
// no leaf makes. The result of part, or null when the check raised.
PyObject* run_nested(Body part, FunctionObject* fn, PyObject* const* args);

// A new function object; its annotations are a copy of the function's template.
Ref make_function(const FunctionData& data, PyObject* globals, PyObject* closure = nullptr);

// The function that fn's body makes at each call, in the same namespace.
Ref make_inner_function(FunctionObject* fn, PyObject* closure = nullptr);

}  // namespace dv
