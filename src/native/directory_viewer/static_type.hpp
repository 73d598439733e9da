// What the module's two static types (functions, criteria closure records)
// share: their flags and their one set-up step.
#pragma once

#include "common/ref.hpp"

namespace dv {

// Collected, and never made from Python code: only the module makes them.
constexpr unsigned long kStaticTypeFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// The head of a static type object: one reference, held by the module for
// the life of the process.
#define DV_STATIC_TYPE_HEAD {.ob_base = {.ob_refcnt = 1, .ob_type = nullptr}, .ob_size = 0}

// A type object is data: the slots it names, every other slot zero. GCC 12
// warns of each slot left out of a designated initialiser; these brackets
// silence that warning, and only that, around a type's definition.
#define DV_TYPE_DATA_BEGIN         \
    _Pragma("GCC diagnostic push") \
        _Pragma("GCC diagnostic ignored \"-Wmissing-field-initializers\"")
#define DV_TYPE_DATA_END _Pragma("GCC diagnostic pop")

// Readies a type defined as data; 0, or -1 with an exception set.
inline int ready_static_type(PyTypeObject& type) {
    return PyType_Ready(&type);
}

}  // namespace dv
