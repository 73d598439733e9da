// The token estimate of listing text (listing.estimate.cost) for many lines at
// once, done natively: the cut into pages costs every line of a listing.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace dv {

// The weights listing.estimate lays out for the native estimate (their layout
// is described in line_costs.cpp).
constexpr int kEstimateWeights = 227;
struct EstimateWeights {
    long long w[kEstimateWeights];
};

// Reads listing.estimate's tuple of weights: true, or false with TypeError set.
bool read_estimate_weights(PyObject* weights, EstimateWeights& out);

// listing.estimate.cost of a str, or of code points.
long long estimate_cost(PyObject* text, const EstimateWeights& weights);
long long estimate_cost(const Py_UCS4* chars, Py_ssize_t length, const EstimateWeights& weights);

// line_costs(texts, weights) -> [cost of each text]; weights: the flat table
// that listing.estimate makes at import (its layout is there and in the .cpp)
PyObject* listing_line_costs(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace dv
