// Plain paths: pathlib.PosixPath objects whose behaviour the module knows
// exactly, so that it may do natively what pathlib's Python code would do.
//
// The rule is the interpreter's own for its specialised instructions: a short
// cut is taken only where nothing could tell it from the code it replaces.
// So every entry point here has two levels of checks:
//
//  - per call, `pathlib_unchanged()`: the classes, the functions and the
//    module globals that pathlib's methods reach are the ones the module
//    verified (type version tags, dict versions, code identity), and no trace
//    or profile function is set (it would see pathlib's frames);
//  - per object, `is_plain()`: the exact PosixPath type, with its slots in the
//    state pathlib leaves them.
//
// When either says no, the caller does the work the generic way, through the
// attribute lookups and calls it would make anyway. After anything that may
// have run Python code (a generic step, a signal handler, another thread
// while the interpreter lock was released) a caller asks
// `pathlib_unchanged()` again before the next native step.
//
// All functions must be called with the interpreter lock held. None of them
// raises unless it says so.
#pragma once

#include <cstdint>
#include <utility>

#include "common/capi/version_api.hpp"
#include "common/guards/result.hpp"
#include "common/ref.hpp"

namespace dv::plain {

// What a short cut did (guards/result.hpp): its work, with `value` the result
// (Done); nothing, because it does not apply here, so the caller does the
// work the generic way (Generic); or it failed, with an exception set (Error).
using guards::Outcome;
using guards::Result;

// ---- Per call -------------------------------------------------------------

// True when pathlib's classes, functions and globals, the os and sys
// functions they reach and the builtins they use are as verified, and the
// thread has no trace or profile function. While nothing watched changed
// this is a few dozen comparisons and gives the last answer again; after a
// change everything is verified anew (some dozens of lookups). An error
// while verifying is cleared and counts as a change; an exception already
// pending when it is called is kept as it is.
bool pathlib_unchanged();

// ---- Per object -----------------------------------------------------------

// Exactly pathlib.PosixPath, with _drv and _root exact str, _parts an exact
// list of exact str, and _str unset or an exact str. Only meaningful after
// pathlib_unchanged() said yes.
bool is_plain(PyObject* path);

// The root that relative paths are taken against, as relative_to sees it:
// a plain path whose parts parse to themselves (so re-parsing it, as
// relative_to does, gives back the same parts). Holds its own references,
// but what it read of the root holds only until Python code runs (which may
// change the root's slots or its parts list): clear it and set it again
// after anything that may have run code.
class Root {
  public:
    // Generic when path does not qualify (the root is then cleared); never
    // an error.
    Result<void> set(PyObject* path);
    void clear() {
        path_.reset();
        for (Ref& held : held_) held.reset();
    }
    PyObject* get() const { return path_.get(); }
    explicit operator bool() const { return static_cast<bool>(path_); }

  private:
    friend Result<Py_ssize_t> relative_depth(const Root&, PyObject*);
    friend Result<Ref> relative_path(const Root&, PyObject*);
    friend void prefetch_for_depth(const Root&, PyObject* const*, Py_ssize_t, Py_ssize_t);
    friend struct RootParts;  // a wing's own view of what it keeps here
    Ref path_;
    // What the wing read of the root, each wing its own (3.11: the root's
    // _parts list and its _root; 3.13: its _tail list, its str, its anchor).
    Ref held_[3];
    // Sizes and counts the wing keeps about the root (3.11: the number of
    // leading components an item must share with it, and the last slot of
    // an item's _parts compared).
    Py_ssize_t counts_[2] = {};
};

// `len(item.relative_to(root).parts)` without making the relative path, for
// any item (only what relative_to reads of it is checked, which is less than
// is_plain asks). Generic when it is not a PosixPath with pathlib's slots or
// does not lie below root: the caller makes the generic call, for its answer
// or for relative_to's exception. Never an error.
Result<Py_ssize_t> relative_depth(const Root& root, PyObject* item);

// Asks the cache for what relative_depth will read of the items some steps
// ahead of index: the objects, then their parts lists, then every line of the
// lists' storage that holds a slot compared with the root's, each stage
// reading only what an earlier call asked for, so the dependent loads of one
// item overlap with the work on others. Reads only items[0:size] and the
// slots of exact PosixPath objects; a hint, never a fault, whatever the items
// are.
void prefetch_for_depth(const Root& root, PyObject* const* items, Py_ssize_t index,
                        Py_ssize_t size);

// The parts list of a plain path (3.11: _parts; 3.13, 3.14: _tail_cached), borrowed.
PyObject* parts_list(PyObject* path);

// `item.relative_to(root)` for a plain item: a new path with exactly the
// slots relative_to fills (_drv, _root, _parts). Generic when the item does
// not lie below root (make the generic call), an error on failure (memory).
Result<Ref> relative_path(const Root& root, PyObject* item);

// `parent._make_child_relpath(name)` for a plain parent and an exact str
// name: a new path with _drv, _root, _parts set, as rglob makes its paths.
// An error on failure (memory).
Result<Ref> make_child(PyObject* parent, PyObject* name);

// `hash(path)` for a plain path, leaving _cached_cparts and _hash set as
// PurePath.__hash__ does (an already cached _hash is returned as it is).
// An error on failure.
Result<Py_hash_t> hash(PyObject* path);

// The path's _hash slot holds exactly the int `hash`, so hash(path) would give
// it back without computing anything.
bool hash_cached_as(PyObject* path, Py_hash_t hash);

// What hash(path) hashes and == compares (3.11: `tuple(path._cparts)`,
// leaving _cached_cparts set as _cparts does); two plain paths are equal
// exactly when these are. Generic when the cache holds something else than a
// list of str, an error on failure.
Result<Ref> equality_key(PyObject* path);

// `str(path)` for a plain path: the cached _str, or the formatted parts,
// which are then cached in _str as PurePath.__str__ does. An error on
// failure.
Result<Ref> str(PyObject* path);

// `path.parent` for a plain path; an error on failure (memory).
Result<Ref> parent(PyObject* path);

// `path.name` for a plain path. Generic for a path without parts, whose name
// is pathlib's IndexError: the caller reads the attribute. Never an error.
Result<Ref> name(PyObject* path);

// `a < b` for two plain paths (their _cparts compared as lists of str),
// leaving _cached_cparts set on both as the comparison does. Generic when a
// cache holds something else than a list of str: the caller compares them.
// Never an error.
Result<bool> less(PyObject* a, PyObject* b);

// `path.is_file()` / `path.is_dir()` for a plain path: the same stat call
// as os.stat makes (following symlinks, the interpreter lock released around
// it), False on the errors pathlib ignores and on a path the file system
// cannot take. Generic when the stat failed in a way pathlib lets through:
// the caller then calls the method itself, so that the exception and its
// traceback are pathlib's own. Caches _str on the path, as the conversion
// for os.stat does.
enum class FileTest { File, Dir };
Result<bool> file_test(PyObject* path, FileTest test);

// ---- Building blocks for further guards (the walk's own) ------------------
//
// Guards read the world without trusting it: anything they look at may be
// any object. They read only through exact-type checks and lookups that
// cannot run Python code, and decline the short cut where they cannot.

// Reading `obj.<name>` runs no Python code and nothing can count the reads:
// the type's lookup is the generic one, no class in its MRO has an attribute
// of that name, and the instance dict (if any) has only exact str keys, so
// the value can only come from there. (A viewer's root_path, criteria.)
#if DV_PATHLIB_311
// The instance dict of obj, if it has one, holds only exact str keys (out of
// line: the case of a dict that was made, or of a type with a dict offset).
bool instance_dict_is_str_keyed(PyObject* obj);

inline bool is_plain_instance_attribute(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr || capi::type_lookup(type, name)) return false;
    // Values kept inline are keyed by the class's shared keys: exact str only.
    if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) && capi::managed_values_inline(obj))
        return true;
    return instance_dict_is_str_keyed(obj);
}
#else
bool is_plain_instance_attribute(PyObject* obj, PyObject* name);
#endif

// What the native walk reads, verified with everything else by
// pathlib_unchanged(): every row of the contract the walk relies on held
// (pathlib's functions it stands in for known by their code shape), and
// these are the namespaces and classes they were found in. Null when a row
// did not hold. Borrowed; kept alive until the next verification.
struct WalkScope {
    PyObject* pathlib_dict = nullptr;
    PyObject* builtins_dict = nullptr;
    PyObject* os_dict = nullptr;
    PyObject* sys_module = nullptr;
    PyTypeObject* posix_path = nullptr;
    PyTypeObject* recursive = nullptr;  // the three selectors rglob("*") is made of
    PyTypeObject* wildcard = nullptr;
    PyTypeObject* terminating = nullptr;
    bool is_dir_follows_symlinks =
        false;  // this pathlib's directory test: is_dir() and is_symlink()
};
const WalkScope* walk_scope();

// A function defined in pathlib (its globals are pathlib's module dict) with
// that qualified name.
bool is_pathlib_function(PyObject* func, const char* qualname);

}  // namespace dv::plain
