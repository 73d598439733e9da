// The command line's walk of a tree (listing_walk.walk) done natively: the
// module functions of tree_walk.cpp, for the method table in module.cpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace dv {

// walk(root, follows, workers, cancel=None, root_fd=-1, record=None) ->
// (entries, dirs, scanned, holding_git, times, kinds), the hand-over tuple, or
// None when it declines
PyObject* scan_walk(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// watch(scandir, *types): records what the walk relies on
PyObject* scan_watch(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// last_workers() -> the threads that read ahead in the last walk
PyObject* scan_last_workers(PyObject* module, PyObject* unused);

// cpu_count() -> the CPUs this process may run on
PyObject* scan_cpu_count(PyObject* module, PyObject* unused);

// The walk's part of the exec step (the names it reads and its Cancelled
// exception, made once per process; Cancelled added to the module): 0, or -1
// with an exception set.
int tree_walk_exec(PyObject* module);

}  // namespace dv
