// What the native walk relies on beyond the plain paths: pathlib's rglob and
// its selectors, os.scandir, sys.audit and the builtins the generators name.
//
// The check compares functions by their globals, qualified names and code
// shape (the names the code reads and its length), which also tells the two
// variants of the directory test that 3.11 releases have. It runs once and
// again only when a type's version tag or a namespace's version changes, so
// the per-step check is a handful of integer comparisons.
#pragma once

#include "ref.hpp"

namespace dv {

// What the walk shares beyond the interned names (names.hpp).
struct PathlibValues {
    Ref kwnames_follow_symlinks;                    // ("follow_symlinks",)
    Ref selector_pattern;                           // ("**", "*"), the selector rglob("*") asks for
    Ref expected_match_pattern;                     // what fnmatch makes of "*"
    PyTypeObject* scandir_iterator_type = nullptr;  // os.scandir's iterator, once seen
    PyTypeObject* dir_entry_type = nullptr;         // and its entries'
    bool is_dir_follows_symlinks =
        false;  // this pathlib's directory test: is_dir() and is_symlink()
};

// Made by the first full check; lives as long as the process.
extern PathlibValues* PL;

// The plain paths' check and then this one, where anything changed since the
// last. 1 when the walk can run natively, 0 when not, -1 on an error.
int pathlib_is_plain();
// The same, for a step inside a walk: a failed check counts as not plain, and
// an exception pending when it is called is kept as it is.
bool pathlib_is_plain_now();

// A root the walk can start from: exactly pathlib's PosixPath, with plain slots.
bool walk_root(PyObject* root);
// `sys.audit` is still the interpreter's.
bool sys_audit_is_original();

// os.scandir (borrowed); the interpreter's own while the walk is plain.
PyObject* os_scandir();

// A name as pathlib's functions read it: its module globals, then the builtins.
Ref pathlib_global(PyObject* name);

// The bound `match` of rglob("*")'s selector when it is the usual one:
// recursive step, then "*" with nothing after it. Null otherwise (no error).
Ref usual_selector_match(PyObject* selector);

}  // namespace dv
