// The cut of a listing into pages by a size budget (listing.pages._cut), done
// natively: every line of a listing is measured for it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace dv {

// cut_pages(entries, page_size, char_room, token_room, weights, entry_line,
//           header_line, below_line, collapse, more_line) -> [(start, stop)]
PyObject* listing_cut_pages(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace dv
