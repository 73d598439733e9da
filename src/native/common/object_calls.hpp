// Small, exception-transparent helpers over the object protocols.
#pragma once

#include <cstring>

#include "common/capi/version_api.hpp"
#include "common/ref.hpp"

namespace dv {

// Names are the shared interned strings (ProcessRef) or a Ref of the caller's.
template <class Name>
Ref get_attr(PyObject* obj, const Name& name) {
    return Ref::steal(PyObject_GetAttr(obj, name.get()));
}

template <class Name>
int set_attr(PyObject* obj, const Name& name, PyObject* value) {
    return PyObject_SetAttr(obj, name.get(), value);
}

// What PyObject_CallOneArg does, inline for vectorcall callables: the callee's
// frame then comes straight after the caller's, which matters where a call can
// re-enter the module (the criteria), and one frame less per level counts.
inline Ref call_one(PyObject* callable, PyObject* arg) {
    PyTypeObject* type = Py_TYPE(callable);
    if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL)) {
        vectorcallfunc call;
        std::memcpy(&call, reinterpret_cast<char*>(callable) + type->tp_vectorcall_offset,
                    sizeof call);
        if (call) {
            PyObject* args[] = {nullptr, arg};
            return Ref::steal(capi::checked_vectorcall(callable, call, args + 1,
                                                       1 | PY_VECTORCALL_ARGUMENTS_OFFSET));
        }
    }
    return Ref::steal(PyObject_CallOneArg(callable, arg));
}

// Appends as `target.append(value)` does, directly when target is an exact list.
template <class Name>
int append_to(PyObject* target, PyObject* value, const Name& append_name) {
    if (PyList_CheckExact(target)) return PyList_Append(target, value);
    PyObject* args[] = {target, value};
    Ref result = Ref::steal(PyObject_VectorcallMethod(append_name.get(), args,
                                                      2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return result ? 0 : -1;
}

// A method looked up on an object now and called later, like `m = obj.name; m(...)`.
// When the type's attribute is a plain function and the object has no instance
// dictionary that could shadow it, no temporary bound method is made: the
// interpreter's own method calls take the same short cut.
class Method {
  public:
    template <class Name>
    int lookup(PyObject* obj, const Name& name) {
        PyTypeObject* type = Py_TYPE(obj);
        if (type->tp_getattro == PyObject_GenericGetAttr && type->tp_dictoffset == 0 &&
            !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) {
            // The type's attribute without binding it; borrowed, so held at once.
            PyObject* descr = capi::type_lookup(type, name.get());
            if (descr && PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
                callable_ = Ref::borrow(descr);
                self_ = Ref::borrow(obj);
                return 0;
            }
        }
        callable_ = get_attr(obj, name);
        return callable_ ? 0 : -1;
    }

    Ref call() const {
        PyObject* args[] = {nullptr, self_.get()};
        return invoke(args, 0);
    }

    Ref call(PyObject* arg) const {
        PyObject* args[] = {nullptr, self_.get(), arg};
        return invoke(args, 1);
    }

  private:
    // args[0] is scratch space, args[1] the object when unbound, then the arguments.
    Ref invoke(PyObject** args, size_t nargs) const {
        if (self_)
            return Ref::steal(PyObject_Vectorcall(
                callable_.get(), args + 1, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        return Ref::steal(PyObject_Vectorcall(callable_.get(), args + 2,
                                              nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }

    Ref callable_;
    Ref self_;
};

// Iterates like a for loop; an exact list is walked by index, re-reading its
// size each step, which is what the list's own iterator does.
class ForEach {
  public:
    explicit ForEach(PyObject* iterable) : source_(Ref::borrow(iterable)) {
        if (!PyList_CheckExact(iterable)) iterator_ = Ref::steal(PyObject_GetIter(iterable));
    }
    bool failed() const { return !PyList_CheckExact(source_.get()) && !iterator_; }
    // The next item, or null at the end or on an error (told apart by PyErr_Occurred).
    Ref next() {
        if (iterator_) return Ref::steal(PyIter_Next(iterator_.get()));
        if (index_ >= PyList_GET_SIZE(source_.get())) return {};
        return Ref::borrow(PyList_GET_ITEM(source_.get(), index_++));
    }

  private:
    Ref source_;
    Ref iterator_;
    Py_ssize_t index_ = 0;
};

}  // namespace dv
