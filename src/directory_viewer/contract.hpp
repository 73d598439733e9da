// pathlib's functions that the fast paths stand in for: one row each, with
// where it is found, what it must be, and the fast operations that rely on
// it. The plain-path verifier and the walk's check both walk this table; the
// tests build their list of patches from it, so a row is tried as soon as it
// is added. A new guarded function is one row here.
#pragma once

#include <cstddef>

#include "names.hpp"

namespace dv::contract {

// Where the function is looked up: a class's attribute (through its MRO) or
// a global of pathlib's module.
enum class Owner : unsigned char {
    PosixPath,
    Flavour,
    Pathlib,
    RecursiveSelector,
    WildcardSelector,
    TerminatingSelector,
    Misc,         // a global of chat.util.misc
    GitPathUtil,  // a global of git_path_util, or a function its filter_of_files makes
};

// What stands there: the function itself, a classmethod or a property around
// it, or functools.lru_cache's wrapper around it.
enum class Kind : unsigned char { Function, ClassMethod, Property, Cached };

// The fast operations that rely on a row.
enum Ops : unsigned {
    kPlainPaths = 1u << 0,  // the short cuts for plain paths (plain_paths.*)
    kWalk = 1u << 1,        // the native walk (plain_walk.*), by the function's code shape
    kCriteria = 1u << 2,    // the repository criteria's tests (criteria_tests.*), by code shape
};

// The shape of a function's code: the names it reads (co_names joined by
// ",") and the length of its bytecode in bytes. Derived from pathlib by
// tools/code_shapes.py, which checks these rows.
struct Shape {
    const char* names;
    Py_ssize_t length;
};

struct FunctionRow {
    Owner owner;
    ProcessRef InternedNames::* name;
    Kind kind;
    const char* qualname;  // also the reason recorded when the row fails
    unsigned ops;
    Py_ssize_t defaults;  // the number of positional defaults
    bool kwdefaults;      // whether it has keyword defaults (their values are checked apart)
    Shape shapes[2];      // for kWalk: the code as 3.11 releases have it
};

extern const FunctionRow kFunctions[];
extern const std::size_t kFunctionCount;

}  // namespace dv::contract
