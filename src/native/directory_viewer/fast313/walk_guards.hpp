// What the 3.13/3.14 walk reads of pathlib and glob, as the contract's walk
// rows were verified, and its check of what `root.rglob("*")` gave.
//
// 3.13's and 3.14's rglob does its work at the call: it audits, parses the
// pattern, builds a globber and returns `map(root._from_parsed_string,
// select_recursive(root_text))` with the generator not started. The walk
// lets pathlib make that map, then reads what its generator would run: the
// generator's code and its closures' values (each code known by its shape),
// the globber's class and its instance's attributes. Where all of it is the
// usual, the walk runs the generator's steps itself.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/guards/result.hpp"
#include "common/guards/watch.hpp"
#include "common/ref.hpp"

namespace dv::fast313 {

// What the verified rows found (borrowed: the check's snapshot holds them).
struct WalkWorld {
    PyTypeObject* posix_path = nullptr;
    PyTypeObject* globber = nullptr;       // glob._StringGlobber
    PyObject* from_parsed_string = nullptr;  // PurePath._from_parsed_string, the function
    PyObject* scandir = nullptr;           // the os.scandir the globber's scandir calls
    PyObject* glob_dict = nullptr;         // glob's namespace
    PyObject* builtins_dict = nullptr;
    PyCodeObject* scandir_entries = nullptr;  // 3.14: the generator the globber's scandir returns
    Py_ssize_t raw_paths_offset = 0;          // PurePath's slots the walk's paths have set
    Py_ssize_t str_offset = 0;
};

// The world as the rows want it, or null (declined with the row's reason).
// Cheap while nothing watched changed. Never raises; a pending exception is
// kept. Ask again after anything that may have run Python code.
const WalkWorld* walk_world();

// The generator's state that the walk takes over, read from rglob's map.
struct Recognized {
    Ref func;                   // the map's function: root._from_parsed_string, bound
    Ref generator;              // the map's generator, not started
    Ref path;                   // its `path` argument: the root's text (3.14 with its slash)
    Ref select_next;            // the wildcard step's function
    Ref select_recursive_step;  // the recursive step's function
    Ref globber;                // the globber both close over
    // The closures' code, cells and values and the globber's attributes as
    // recognized: pinned and watched, so that any change tells.
    guards::Snapshot<guards::Capacity{.dicts = 1, .pins = 14}> held;
};

// The map is what rglob("*") makes of the root, with the usual globber:
// done with `into` filled, generic otherwise. Never raises.
guards::Result<void> recognize(PyObject* map, PyObject* root, const WalkWorld& world,
                               Recognized& into);

// A global as the code of function fn reads it: its globals, then its
// builtins. Null with NameError (or the lookup's error).
Ref function_global(PyObject* fn, PyObject* name);

}  // namespace dv::fast313
