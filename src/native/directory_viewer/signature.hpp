// What a module function looks like from Python: its names, parameters,
// annotations, docstring and defaults. A plain description, free of bodies:
// the table that pairs each signature with its body sits beside the module
// body, above everything else.
#pragma once

#include "common/ref.hpp"

namespace dv {

constexpr int kMaxParams = 4;

// The exact-type test an argument undergoes after binding.
enum class ArgCheck : unsigned char { Any, Str, Int, OptionalInt };

// Which shared tuple holds the defaults of the trailing parameters.
enum class Defaults : unsigned char { None, Constructor, View };

struct Param {
    const char* name = nullptr;  // nullptr: past the last parameter
    ArgCheck check = ArgCheck::Any;
    const char* annotation = nullptr;  // nullptr: not annotated
    bool has_default = false;
};

constexpr int count_params(const Param (&params)[kMaxParams]) {
    int count = 0;
    while (count < kMaxParams && params[count].name) ++count;
    return count;
}

constexpr int count_required(const Param (&params)[kMaxParams]) {
    int count = 0;
    while (count < kMaxParams && params[count].name && !params[count].has_default) ++count;
    return count;
}

constexpr bool any_type_check(const Param (&params)[kMaxParams]) {
    for (const Param& param : params)
        if (param.name && param.check != ArgCheck::Any) return true;
    return false;
}

struct Signature {
    const char* name;
    const char* qualname;
    const char* trace_name;     // traceback entry of exceptions leaving the function
    const char* doc = nullptr;  // nullptr: no docstring
    Param params[kMaxParams] = {};
    const char* return_annotation = nullptr;  // nullptr: none
    Defaults defaults = Defaults::None;
    // False for a lambda: its annotations dict is made empty when first asked for.
    bool annotated = true;
    // A leaf body runs no Python code, so a call to it cannot recurse; or
    // only through run_nested, which counts the depth for that part.
    bool leaf = false;

    // Derived from the parameter list, never written by hand.
    int nparams = count_params(params);
    int nrequired = count_required(params);
    // Calls skip the type tests when no parameter has one.
    bool has_type_checks = any_type_check(params);
};

// The counts are the derived ones, defaulted parameters only trail the
// required ones, and a signature with defaults names the tuple that holds them
// (whose length is checked at import).
constexpr bool well_formed(const Signature& sig) {
    if (sig.nparams != count_params(sig.params) || sig.nrequired != count_required(sig.params))
        return false;
    for (int i = sig.nparams; i < kMaxParams; ++i)
        if (sig.params[i].name) return false;
    for (int i = sig.nrequired; i < sig.nparams; ++i)
        if (!sig.params[i].has_default) return false;
    return (sig.defaults == Defaults::None) == (sig.nrequired == sig.nparams);
}

}  // namespace dv
