/*
 * Answers identity questions about dicts, modules, builtins and code objects by walking their
 * C-level storage instead of calling lookups that could run Python code. Each function tests exact
 * types before it touches the fields that depend on them, and a failed test ends in false or null.
 * The pointers handed back are borrowed.
 */
#include "common/guards/reads.hpp"

#include <cstring>

#include "common/capi/version_api.hpp"

namespace dv::guards {

// An empty dict passes; null and dict subclasses do not.
bool str_keyed(PyObject* dict) {
    if (!dict || !PyDict_CheckExact(dict)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

PyObject* loaded_module(PyObject* name) {
    // Late in finalisation there is no sys.modules, and asking for it would
    // end the process (told by the 3.11 peek; its readers are 3.11's only).
#if DV_PATHLIB_WING
    if (!capi::interpreter_whole()) return nullptr;
#endif
    PyObject* modules = PyImport_GetModuleDict();
    if (!modules || !PyDict_CheckExact(modules)) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(modules, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || PyUnicode_Compare(key, name) != 0) continue;
        // The first matching name settles it: an entry replaced by some other object gives null.
        return PyModule_CheckExact(value) ? value : nullptr;
    }
    return nullptr;
}

bool is_builtin_of(PyObject* func, const char* module_name, const char* name) {
    if (!func || !PyCFunction_CheckExact(func)) return false;
    PyObject* self = PyCFunction_GET_SELF(func);
    // A bound builtin such as `[].append` stops here, its self being a list; PyModule_GetDef would
    // raise on a non-module.
    if (!self || !PyModule_CheckExact(self)) return false;
    PyModuleDef* def = PyModule_GetDef(self);
    return def && def->m_name && std::strcmp(def->m_name, module_name) == 0 &&
           std::strcmp(reinterpret_cast<PyCFunctionObject*>(func)->m_ml->ml_name, name) == 0;
}

bool has_shape(PyCodeObject* code, const Shape& shape) {
    if (!shape.names || capi::bytecode_length(code) != shape.length) return false;
    PyObject* code_names = code->co_names;
    if (!code_names || !PyTuple_CheckExact(code_names)) return false;
    const char* p = shape.names;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(code_names); ++i) {
        PyObject* name = PyTuple_GET_ITEM(code_names, i);
        const char* end = std::strchr(p, ',');
        const std::size_t n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        // ASCII text is stored one byte a character, so once the lengths agree memcmp stays within
        // both buffers.
        if (!PyUnicode_CheckExact(name) || !capi::unicode_is_ready(name) ||
            !PyUnicode_IS_ASCII(name) ||
            static_cast<std::size_t>(PyUnicode_GET_LENGTH(name)) != n ||
            std::memcmp(PyUnicode_DATA(name), p, n) != 0 || (n == 0 && !end && *p))
            return false;
        p = end ? end + 1 : p + n;
    }
    // Leftover names mean no match: "a,b" against co_names ("a",) ends with p at "b".
    return *p == '\0';
}

}  // namespace dv::guards
