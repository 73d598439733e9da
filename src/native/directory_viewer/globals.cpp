/*
 * Resolves a name afresh at each call, so a global rebound from Python is seen by the next lookup.
 */
#include "directory_viewer/globals.hpp"

#include "directory_viewer/names.hpp"

namespace dv {

Ref lookup_global(PyObject* globals, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(globals, name);
    if (found) return Ref::borrow(found);
    if (PyErr_Occurred()) return {};
    Ref builtin = Ref::steal(PyObject_GetAttr(shared.builtins.get(), name));
    // Only a missing attribute becomes NameError; other errors pass through unchanged.
    if (!builtin && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return builtin;
}

}  // namespace dv
