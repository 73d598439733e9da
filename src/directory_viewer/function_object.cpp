/*
 * Implements a Python callable type whose instances run native bodies while answering calls,
 * attribute reads and method binding as interpreted functions do. The type has to be readied
 * before the first instance is made. Each instance points at a signature and a data record shared
 * for the life of the process, and owns its globals, annotations, closure and dict. A call binds
 * and checks its arguments against the signature, then hands the body one flat array of borrowed
 * references. Introspection mostly reads the shared record, so those attributes take no room in
 * the object.
 */
#include "function_object.hpp"

#include <cstddef>

#include "calling_convention.hpp"
#include "constants.hpp"

namespace dv {
namespace {

FunctionObject* as_function(PyObject* self) {
    return reinterpret_cast<FunctionObject*>(self);
}

// Arguments are bound only when needed, then type-checked, then passed to the body in parameter
// order. For a method with four parameters, a call with self and one value arrives with nargs 2
// and goes through bind_arguments; one with all four by position uses the caller's array directly.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    FunctionObject* fn = as_function(self);
    const Signature& sig = *fn->sig;
    // nargsf can carry a flag bit beside the count, so the macro has to mask it off before the
    // comparison below.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Uninitialised on purpose: it is read only after bind_arguments has succeeded.
    PyObject* bound[kMaxParams];
    PyObject* const* values = args;  // every parameter given by position: nothing to bind
    // Keywords force binding even when nargs equals nparams; their values sit after the positional
    // ones in args, and an extra keyword would otherwise go unnoticed.
    if (kwnames || nargs != sig.nparams) {
        if (bind_arguments(sig, *fn->data, args, nargs, kwnames, bound) < 0) {
            add_traceback_entry(sig.trace_name);
            return nullptr;
        }
        values = bound;
    }
    if (sig.has_type_checks && check_argument_types(sig, values) < 0) return nullptr;
    // Bodies call back into arbitrary objects, which may be module functions
    // again (a criteria bound as one of its own tests): count the depth as the
    // interpreter does for its own frames, so runaway recursion is a
    // RecursionError instead of a stack overflow.
    if (sig.leaf) return sig.body(fn, values);
    PyObject* result = nullptr;
    // The leave call must pair with a successful enter only. When the depth limit is hit, result
    // stays null with the exception set and takes the same traceback path as a failing body.
    if (Py_EnterRecursiveCall(" while calling a Python object") == 0) {
        result = sig.body(fn, values);
        Py_LeaveRecursiveCall();
    }
    if (!result) add_traceback_entry(sig.trace_name);
    return result;
}

// Visits the references this object owns. Those in data belong to the shared record and must not
// be reported here. A new owned field needs a line here and a release in function_clear or
// function_dealloc.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* fn = as_function(self);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->annotations);
    Py_VISIT(fn->closure);
    Py_VISIT(fn->dict);
    return 0;
}

// The namespace is kept: a body may still run while the collector breaks a
// cycle, and the namespace dict breaks cycles through it itself.
int function_clear(PyObject* self) {
    FunctionObject* fn = as_function(self);
    Py_CLEAR(fn->annotations);
    Py_CLEAR(fn->closure);
    Py_CLEAR(fn->dict);
    return 0;
}

// Untracking comes first so that a collection started by the releases below cannot traverse a
// half-emptied object. Weak references are cleared while the fields are still intact, because
// their callbacks can run Python code.
void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(as_function(self)->globals);
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->data->qualname.get(),
                                self);
}

// Read through an instance it is a bound method, through the class the function itself.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// The shared record keeps its own reference, so the getters copy it and release the copy to the
// caller as a new reference.
PyObject* get_name(PyObject* self, void*) {
    return as_function(self)->data->name.copy().release();
}
PyObject* get_qualname(PyObject* self, void*) {
    return as_function(self)->data->qualname.copy().release();
}
PyObject* get_module(PyObject*, void*) {
    return K->s_module_name.copy().release();
}
PyObject* get_doc(PyObject* self, void*) {
    return as_function(self)->data->doc.copy().release();
}
PyObject* get_defaults(PyObject* self, void*) {
    return as_function(self)->data->defaults.copy().release();
}
PyObject* get_kwdefaults(PyObject*, void*) {
    Py_RETURN_NONE;
}
PyObject* get_code(PyObject* self, void*) {
    return as_function(self)->data->code.copy().release();
}
PyObject* get_globals(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->globals);
}
// The dict is stored on first use, so later reads return the same object and changes made to it
// persist.
PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* fn = as_function(self);
    if (!fn->annotations) {
        fn->annotations = PyDict_New();
        if (!fn->annotations) return nullptr;
    }
    return Py_NewRef(fn->annotations);
}

// A null setter makes an attribute read-only; __dict__ is the entry that can be assigned.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickling and copying treat the function by reference, through its qualified name.
PyObject* function_reduce(PyObject* self, PyObject*) {
    // A string result tells pickle to store a global name and copy to return the object itself. A
    // name such as "ListViewer.visualize" is resolved attribute by attribute; one containing
    // "<locals>" cannot be, so those functions refuse to pickle, as local Python functions do.
    return as_function(self)->data->qualname.copy().release();
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject FunctionType{};

int ready_function_type() {
    // Makes repeated calls harmless once the type is ready.
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return 0;
    Py_SET_REFCNT(&FunctionType, 1);
    FunctionType.tp_name = "function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_getattro = PyObject_GenericGetAttr;
    FunctionType.tp_setattro = PyObject_GenericSetAttr;
    // The method-descriptor flag lets the interpreter pass the instance as the first argument
    // without building a bound method, which must match what function_descr_get yields.
    // Instantiation from Python is barred because only make_function fills the native fields.
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
    FunctionType.tp_methods = function_methods;
    FunctionType.tp_getset = function_getset;
    FunctionType.tp_descr_get = function_descr_get;
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    return PyType_Ready(&FunctionType);
}

// The annotations are copied before the object is allocated, so a failed copy leaves no half-built
// function to tear down. The copy also keeps edits to one function's annotations out of the
// template.
Ref make_function(FunctionId id, PyObject* globals, PyObject* closure) {
    const FunctionData& data = K->data(id);
    Ref annotations;
    if (data.annotations) {
        annotations = Ref::steal(PyDict_Copy(data.annotations.get()));
        if (!annotations) return {};
    }
    FunctionObject* fn = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!fn) return {};
    // The allocator leaves the fields after the object header uninitialised, so each one must be
    // set before the object is tracked; the collector may traverse it from then on.
    fn->vectorcall = function_vectorcall;
    fn->sig = &signature_of(id);
    fn->data = &data;
    fn->globals = Py_NewRef(globals);
    fn->annotations = annotations.release();
    fn->closure = Py_XNewRef(closure);
    fn->dict = nullptr;
    fn->weakreflist = nullptr;
    PyObject_GC_Track(fn);
    return Ref::steal(reinterpret_cast<PyObject*>(fn));
}

}  // namespace dv
