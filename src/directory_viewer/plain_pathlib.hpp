// What the native walk knows about pathlib, and the checks that it still holds.
//
// pathlib is plain while its classes, the module globals its methods read, the
// os functions they reach and the builtins they name are all still the
// interpreter's own. The full check compares functions by their globals,
// qualified names and code shape; it runs once and again only when a type's
// version tag or a namespace's version changes, so the per-step check is a
// handful of integer comparisons.
#pragma once

#include "ref.hpp"

namespace dv {

struct PathlibNames {
    Ref s_is_dir, s_is_symlink, s_name, s_close, s_enter, s_exit, s_ignore_error, s_make_selector,
        s_flavour, s_select_from, s_scandir_method, s_make_child_relpath, s_successor, s_dironly,
        s_match, s_pattern, s_fullmatch;
    Ref kwnames_follow_symlinks;                    // ("follow_symlinks",)
    Ref selector_pattern;                           // ("**", "*"), the selector rglob("*") asks for
    Ref expected_match_pattern;                     // what fnmatch makes of "*"
    PyTypeObject* scandir_iterator_type = nullptr;  // os.scandir's iterator, once seen
    bool is_dir_follows_symlinks =
        false;  // this pathlib's directory test: is_dir() and is_symlink()
};

// Made by the first full check; lives as long as the process.
extern PathlibNames* PL;

// The full check, where anything changed since the last one. 1 when plain,
// 0 when not, -1 on an error.
int pathlib_is_plain();
// The same, for a step inside a walk: a failed check counts as not plain.
bool pathlib_is_plain_now();

// Exactly pathlib's PosixPath with the slots pathlib gives it: `_drv` and
// `_root` exact str, `_parts` an exact list of exact str.
bool plain_path(PyObject* obj);
// `sys.audit` is still the interpreter's.
bool sys_audit_is_original();

// A name as pathlib's functions read it: its module globals, then the builtins.
Ref pathlib_global(PyObject* name);

// The bound `match` of rglob("*")'s selector when it is the usual one:
// recursive step, then "*" with nothing after it. Null otherwise (no error).
Ref usual_selector_match(PyObject* selector);

// `parent._make_child_relpath(name)`, done natively; null with no error when
// parent or name is not plain.
Ref plain_child(PyObject* parent, PyObject* name);
// `hash(path)` on a path that has no hash yet, leaving `_cached_cparts` and
// `_hash` as pathlib's `__hash__` does. 1 done, 0 not plain, -1 on an error.
int plain_fill_hash(PyObject* path);
// The hash a set holds for path once it has been hashed.
Py_hash_t plain_stored_hash(PyObject* path);

}  // namespace dv
