// The token estimate of listing text (listing.estimate.cost) for many lines at
// once, done natively: the cut into pages costs every line of a listing.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace dv {

// line_costs(texts, weights) -> [cost of each text]; weights: the flat table
// that listing.estimate makes at import (its layout is there and in the .cpp)
PyObject* listing_line_costs(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace dv
