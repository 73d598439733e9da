// The command line's one pass of the default filters, its steps that run after
// git answers, done natively (see listing_filters.group_entries and
// git_path_util._files_and_ancestors, their references).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace dv {

// group(entries, codes, accepted, table, outputs) -> (lists, firsts)
PyObject* listing_group(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// files_and_ancestors(files) -> set (the same members as the reference's frozenset)
PyObject* listing_files_and_ancestors(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// classify(entries, dirs, scanned, holding_git, extensions, build_names, source_any,
//          flags=0) -> (codes, git_data, maybe_submodules, candidates)
// flags: 1, hidden entries coded by their kind as the others; 2, no entry is git's data.
PyObject* listing_classify(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace dv
