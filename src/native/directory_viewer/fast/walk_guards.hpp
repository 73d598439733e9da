// What the native walk reads beyond the plain paths, as the contract's rows
// for it were verified (plain_paths.*): pathlib's rglob and its selectors,
// os.scandir, sys.audit and the builtins the generators name; and the checks
// made afresh as each walk starts (sys.audit, the selectors' attributes).
#pragma once

#include "common/ref.hpp"
#include "directory_viewer/fast/plain_paths.hpp"

namespace dv {

// What the walk shares beyond the interned names (names.hpp).
struct PathlibValues {
    Ref kwnames_follow_symlinks;                    // ("follow_symlinks",)
    Ref selector_pattern;                           // ("**", "*"), the selector rglob("*") asks for
    Ref expected_match_pattern;                     // what fnmatch makes of "*"
    PyTypeObject* scandir_iterator_type = nullptr;  // os.scandir's iterator, once seen
    PyTypeObject* dir_entry_type = nullptr;         // and its entries'
    PyObject* dir_entry_is_dir = nullptr;           // their is_dir, as the type defines it
    bool is_dir_follows_symlinks =
        false;  // this pathlib's directory test: is_dir() and is_symlink()
};

// Made by the first full check; lives as long as the process.
extern PathlibValues* walk_values;

// Everything the walk relies on is as verified: the plain paths' check, which
// verifies the walk's rows with the rest (one state, re-checked in one place
// by version tags and counters). Never raises; an exception pending when it
// is called is kept as it is. Ask again after anything that may have run
// Python code.
bool pathlib_is_plain();

// A root the walk can start from: exactly pathlib's PosixPath, with plain slots.
bool walk_root(PyObject* root);
// `sys.audit` is still the interpreter's.
bool sys_audit_is_original();

// os.scandir (borrowed); the interpreter's own while the walk is plain.
PyObject* os_scandir();

// `entry.is_dir(...)` would call the entry type's own C method, through the
// generic attribute lookup: the test runs no Python code of its own, and
// when it needs no stat it does nothing else than read the entry.
bool dir_entry_test_is_native(PyObject* entry);

// A name as pathlib's functions read it: its module globals, then the builtins.
Ref pathlib_global(PyObject* name);

// The bound `match` of rglob("*")'s selector when it is the usual one:
// recursive step, then "*" with nothing after it. Generic otherwise; never an
// error.
plain::Result<Ref> usual_selector_match(PyObject* selector);

}  // namespace dv
