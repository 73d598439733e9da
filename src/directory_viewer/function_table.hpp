// What every function of the module looks like from Python: names, parameters,
// defaults, annotations, docstrings, and the native body behind it.
#pragma once

#include "ref.hpp"

namespace dv {

struct FunctionObject;

enum class FunctionId : int {
    Init,
    Items,
    MaxDepth,
    AbstractVisualize,
    MkRepoFileCriteria,
    GetItemsToShow,
    ListVisualize,
    Criteria,
    SortKey,
    Count
};
constexpr int kFunctionCount = static_cast<int>(FunctionId::Count);
constexpr int kMaxParams = 4;

// The exact-type test an argument undergoes after binding.
enum class ArgCheck : unsigned char { Any, Str, Int, OptionalInt };
enum class Defaults : unsigned char { None, Constructor, View };

// A body receives the bound arguments, one borrowed reference per parameter.
using Body = PyObject* (*)(FunctionObject* fn, PyObject* const* args);

struct Param {
    const char* name;
    ArgCheck check;
    const char* annotation;  // nullptr: not annotated
};

struct Signature {
    const char* name;
    const char* qualname;
    const char* trace_name;  // traceback entry of exceptions leaving the function
    const char* doc;         // nullptr: no docstring
    int nparams;
    int nrequired;
    Param params[kMaxParams];
    const char* return_annotation;  // nullptr: none
    Defaults defaults;
    Body body;
    // A leaf body runs no Python code, so a call to it cannot recurse.
    bool leaf = false;
    // Whether any parameter has an exact-type test; calls skip the tests otherwise.
    bool has_type_checks = any_type_check(params, nparams);

    static constexpr bool any_type_check(const Param* params, int count) {
        for (int i = 0; i < count; ++i)
            if (params[i].check != ArgCheck::Any) return true;
        return false;
    }
};

const Signature& signature_of(FunctionId id);

// Python objects made once per process from a signature.
struct FunctionData {
    Ref name;
    Ref qualname;
    Ref doc;          // None when there is no docstring
    Ref defaults;     // a tuple, or None
    Ref annotations;  // template each function object copies; null: made empty on demand
    Ref code;         // for inspect.signature
    Ref param_names[kMaxParams];
};

// Fills data[] for every function; 0, or -1 with an exception set.
int make_function_data(FunctionData* data);

}  // namespace dv
