// Reads of an instance attribute that no code can tell apart: for a body that
// would read the same attribute twice in a row with nothing run in between,
// one read then stands for both.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace dv {

// Whether reading obj.<name> runs no Python code and nothing can count the
// reads: the type's lookup is the generic one, no class in its MRO has an
// attribute of that name, and the instance keeps its attributes keyed by
// exact str only, so that the value can only come from there. One per name:
// it remembers the last type whose MRO had none, by its version tag, which
// any change to the type or its bases takes away.
class PlainAttribute {
  public:
    bool holds(PyObject* obj, PyObject* name);

  private:
    PyTypeObject* type_ = nullptr;
    unsigned int version_ = 0;
};

}  // namespace dv
