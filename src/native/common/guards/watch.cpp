#include "common/guards/watch.hpp"

#include "common/guards/reads.hpp"

namespace dv::guards {

unsigned int current_tag(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    if (PyUnstable_Type_AssignVersionTag(type) && capi::type_version_tag(type))
        return capi::type_version_tag(type);
#endif
    // A lookup gives a type whose tag was cleared a new one.
    static PyObject* name = nullptr;
    if (!name) {
        name = PyUnicode_InternFromString("__getattribute__");  // kept for the process
        if (!name) PyErr_Clear();
    }
    if (name) capi::type_lookup(type, name);
    return capi::type_version_tag(type);
}

namespace detail {

bool same_namespace(PyTypeObject* type, PyObject* copy) {
    PyObject* now = type->tp_dict;
    if (!now || !PyDict_Check(now) || PyDict_GET_SIZE(now) != PyDict_GET_SIZE(copy)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(copy, &pos, &key, &value))
        // str keys: the lookup runs no code
        if (!PyUnicode_CheckExact(key) || dict_item(now, key) != value) return false;
    return true;
}

bool rearm(const TypeCheck& check, PyObject* copy) {
    if (!check.type || !same_namespace(check.type, copy)) return false;
    const unsigned int now = current_tag(check.type);
    if (now == 0) return false;
    check.tag = now;
    return true;
}

}  // namespace detail
}  // namespace dv::guards
