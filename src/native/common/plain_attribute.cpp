#include "common/plain_attribute.hpp"

#include "common/capi/version_api.hpp"
#include "common/guards/reads.hpp"

namespace dv {
namespace {

// The instance's own attributes are keyed by exact str only (or it has none).
bool str_keyed_attributes(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    PyObject* dict = nullptr;
    if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) {
        if (capi::attribute_values_inline(obj)) return true;
        dict = capi::attribute_dict(obj);
    } else if (type->tp_dictoffset > 0) {
        dict =
            *reinterpret_cast<PyObject* const*>(reinterpret_cast<char*>(obj) + type->tp_dictoffset);
    } else if (type->tp_dictoffset < 0) {
        return false;
    }
    return !dict || guards::str_keyed(dict);
}

}  // namespace

bool PlainAttribute::holds(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    if (type != type_ || version_ == 0 || capi::type_version_tag(type) != version_) {
        if (capi::type_lookup(type, name)) return false;
        // The look-up gave the type a tag where it could; a type without one is
        // looked up again next time.
        type_ = type;
        version_ = capi::type_version_tag(type);
    }
    return str_keyed_attributes(obj);
}

}  // namespace dv
