#include "directory_viewer/function_object.hpp"

#include <cstddef>

#include "common/capi/version_api.hpp"
#include "common/once.hpp"
#include "common/stack_guard.hpp"
#include "directory_viewer/names.hpp"
#include "directory_viewer/static_type.hpp"
#include "directory_viewer/traceback.hpp"

namespace dv {
namespace {

// A test build runs every body as a leaf, to show that the depth count is
// all that a leaf skips.
#ifdef DV_EVERY_BODY_A_LEAF
constexpr bool kEveryBodyALeaf = true;
#else
constexpr bool kEveryBodyALeaf = false;
#endif

FunctionObject* as_function(PyObject* self) {
    return reinterpret_cast<FunctionObject*>(self);
}

// A leaf body runs no Python code, so a call to it cannot recurse. Every
// failure of a body, leaf or not, gets the function's traceback entry.
[[gnu::noinline]] PyObject* run_leaf(FunctionObject* fn, PyObject* const* values) {
    PyObject* result = fn->data->body(fn, values);
    if (result) return result;
    add_traceback_entry(fn->sig->trace_name);
    return nullptr;
}

// Other bodies call back into arbitrary objects, which may be module functions
// again (a criteria bound as one of its own tests): count the depth as the
// interpreter does for its own frames, and check the C stack left, which a
// high recursion limit alone would let run out, so runaway recursion is a
// RecursionError instead of a stack overflow. Out of line and entered by a
// jump from the common call, it is then the module's only frame below the
// body; the entry is added before leaving, so only the result is held across.
[[gnu::noinline]] PyObject* run_guarded(FunctionObject* fn, PyObject* const* values) {
    if (check_stack() < 0 || capi::enter_recursive_call() != 0) {
        add_traceback_entry(fn->sig->trace_name);
        return nullptr;
    }
    PyObject* result = fn->data->body(fn, values);
    if (!result) add_traceback_entry(fn->sig->trace_name);
    capi::leave_recursive_call();
    return result;
}

inline PyObject* run_body(FunctionObject* fn, PyObject* const* values) {
    if (kEveryBodyALeaf || fn->sig->leaf) return run_leaf(fn, values);
    return run_guarded(fn, values);
}

// Binding of keywords and defaults and the exact-type tests, out of line: the
// common call, every parameter by position and none typed, then keeps a small
// frame below the body, and a body can re-enter through its callbacks.
[[gnu::noinline]] PyObject* bind_and_run(FunctionObject* fn, PyObject* const* args,
                                         Py_ssize_t nargs, PyObject* kwnames) {
    const Signature& sig = *fn->sig;
    PyObject* bound[kMaxParams];
    PyObject* const* values = args;  // every parameter given by position: nothing to bind
    if (kwnames || nargs != sig.nparams) {
        if (bind_arguments(sig, fn->data->binding, args, nargs, kwnames, bound) < 0) {
            add_traceback_entry(sig.trace_name);
            return nullptr;
        }
        values = bound;
    }
    if (sig.has_type_checks && check_argument_types(sig, values) < 0) return nullptr;
    if (kEveryBodyALeaf || sig.leaf) {  // this frame is the one below a leaf already
        PyObject* result = fn->data->body(fn, values);
        if (!result) add_traceback_entry(sig.trace_name);
        return result;
    }
    return run_guarded(fn, values);
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    FunctionObject* fn = as_function(self);
    const Signature& sig = *fn->sig;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames || nargs != sig.nparams || sig.has_type_checks)
        return bind_and_run(fn, args, nargs, kwnames);
    return run_body(fn, args);
}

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

// A criteria can hold another criteria through its record, so a chain of any
// length can come down at once: the trashcan turns the recursion into a loop.
void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, function_dealloc);
    if (as_function(self)->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(as_function(self)->globals);
    PyObject_GC_Del(self);
    Py_TRASHCAN_END;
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

PyObject* get_kwdefaults(PyObject*, void*) {
    Py_RETURN_NONE;
}

PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* fn = as_function(self);
    if (!fn->annotations) {
        fn->annotations = PyDict_New();
        if (!fn->annotations) return nullptr;
    }
    return Py_NewRef(fn->annotations);
}

#define DV_READ_ONLY(attr, field) \
    {attr, capi::kMemberObject, offsetof(FunctionObject, field), capi::kMemberReadOnly, nullptr}
PyMemberDef function_members[] = {
    DV_READ_ONLY("__name__", name),         DV_READ_ONLY("__qualname__", qualname),
    DV_READ_ONLY("__module__", module),     DV_READ_ONLY("__doc__", doc),
    DV_READ_ONLY("__defaults__", defaults), DV_READ_ONLY("__code__", code),
    DV_READ_ONLY("__globals__", globals),   {nullptr, 0, 0, 0, nullptr},
};
#undef DV_READ_ONLY

PyGetSetDef function_getset[] = {
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickling and copying treat the function by reference, through its qualified name.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return as_function(self)->data->qualname.copy().release();
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A code object that describes the parameters, so that inspect.signature and
// other introspection treat the function like one written in Python.
Ref make_code(const Signature& sig, const FunctionData& data) {
    PyCodeObject* empty = PyCode_NewEmpty(kSourceFile, sig.name, 1);
    if (!empty) return {};
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(empty));
    Ref varnames = Ref::steal(PyTuple_New(sig.nparams));
    if (!varnames) return {};
    for (int i = 0; i < sig.nparams; ++i)
        PyTuple_SET_ITEM(varnames.get(), i, data.binding.param_names[i].copy().release());
    Ref replace = Ref::steal(PyObject_GetAttrString(code.get(), "replace"));
    if (!replace) return {};
    Ref kwargs =
        Ref::steal(Py_BuildValue("{s:i,s:i,s:O,s:i,s:O}", "co_argcount", sig.nparams, "co_nlocals",
                                 sig.nparams, "co_varnames", varnames.get(), "co_flags",
                                 CO_OPTIMIZED | CO_NEWLOCALS, "co_qualname", data.qualname.get()));
    if (!kwargs) return {};
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return {};
    return Ref::steal(PyObject_Call(replace.get(), no_args.get(), kwargs.get()));
}

Ref make_annotations(const Signature& sig, const FunctionData& data) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return {};
    for (int i = 0; i < sig.nparams; ++i) {
        if (!sig.params[i].annotation) continue;
        Ref value = Ref::steal(PyUnicode_InternFromString(sig.params[i].annotation));
        if (!value ||
            PyDict_SetItem(dict.get(), data.binding.param_names[i].get(), value.get()) < 0)
            return {};
    }
    if (sig.return_annotation) {
        Ref value = Ref::steal(PyUnicode_InternFromString(sig.return_annotation));
        if (!value || PyDict_SetItem(dict.get(), names.return_.get(), value.get()) < 0) return {};
    }
    return dict;
}

Ref defaults_of(const Signature& sig) {
    switch (sig.defaults) {
        case Defaults::None:
            return Ref::borrow(Py_None);
        case Defaults::Constructor:
            return shared.constructor_defaults.copy();
        case Defaults::View:
            return shared.view_defaults.copy();
    }
    return {};
}

// Binding reads a default by index, so the tuple must hold one value per
// defaulted parameter; a table that disagrees fails the import, not a call.
int check_defaults(const Signature& sig, PyObject* defaults) {
    const Py_ssize_t expected = sig.nparams - sig.nrequired;
    const Py_ssize_t held = defaults == Py_None ? 0 : PyTuple_GET_SIZE(defaults);
    if (held == expected && (defaults == Py_None) == (expected == 0)) return 0;
    PyErr_Format(PyExc_SystemError, "%s has %zd defaulted parameters but %zd defaults",
                 sig.qualname, expected, held);
    return -1;
}

int fill_data(const FunctionEntry& entry, FunctionData& fd) {
    const Signature& sig = *entry.sig;
    fd.sig = entry.sig;
    fd.body = entry.body;
    fd.name.set(Ref::steal(PyUnicode_InternFromString(sig.name)));
    fd.qualname.set(Ref::steal(PyUnicode_InternFromString(sig.qualname)));
    if (!fd.name || !fd.qualname) return -1;
    fd.doc.set(sig.doc ? Ref::steal(PyUnicode_FromString(sig.doc)) : Ref::borrow(Py_None));
    if (!fd.doc) return -1;
    fd.binding.defaults.set(defaults_of(sig));
    if (check_defaults(sig, fd.binding.defaults.get()) < 0) return -1;
    for (int i = 0; i < sig.nparams; ++i) {
        fd.binding.param_names[i].set(Ref::steal(PyUnicode_InternFromString(sig.params[i].name)));
        if (!fd.binding.param_names[i]) return -1;
    }
    if (sig.annotated) {
        fd.annotations.set(make_annotations(sig, fd));
        if (!fd.annotations) return -1;
    }
    fd.code.set(make_code(sig, fd));
    return fd.code ? 0 : -1;
}

bool data_made = false;

}  // namespace

PyObject* run_nested(Body part, FunctionObject* fn, PyObject* const* args) {
    if (check_stack() < 0 || capi::enter_recursive_call() != 0) return nullptr;
    PyObject* result = part(fn, args);
    capi::leave_recursive_call();
    return result;
}

DV_TYPE_DATA_BEGIN
PyTypeObject FunctionType = {
    .ob_base = DV_STATIC_TYPE_HEAD,
    .tp_name = "function",
    .tp_basicsize = sizeof(FunctionObject),
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(FunctionObject, vectorcall),
    .tp_repr = function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_setattro = PyObject_GenericSetAttr,
    .tp_flags = kStaticTypeFlags | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_weaklistoffset = offsetof(FunctionObject, weakreflist),
    .tp_methods = function_methods,
    .tp_members = function_members,
    .tp_getset = function_getset,
    .tp_descr_get = function_descr_get,
    .tp_dictoffset = offsetof(FunctionObject, dict),
};
DV_TYPE_DATA_END

int make_function_data(const FunctionEntry* entries, FunctionData* data, int count) {
    return run_once(data_made, [&] {
        for (int i = 0; i < count; ++i) {
            if (fill_data(entries[i], data[i]) < 0) return -1;
            data[i].inner = entries[i].inner < 0 ? nullptr : &data[entries[i].inner];
        }
        return 0;
    });
}

Ref make_function(const FunctionData& data, PyObject* globals, PyObject* closure) {
    Ref annotations;
    if (data.annotations) {
        annotations = Ref::steal(PyDict_Copy(data.annotations.get()));
        if (!annotations) return {};
    }
    FunctionObject* fn = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!fn) return {};
    fn->vectorcall = function_vectorcall;
    fn->sig = data.sig;
    fn->data = &data;
    fn->globals = Py_NewRef(globals);
    fn->annotations = annotations.release();
    fn->closure = Py_XNewRef(closure);
    fn->dict = nullptr;
    fn->weakreflist = nullptr;
    fn->name = data.name.get();
    fn->qualname = data.qualname.get();
    fn->module = names.module_path.get();
    fn->doc = data.doc.get();
    fn->defaults = data.binding.defaults.get();
    fn->code = data.code.get();
    PyObject_GC_Track(fn);
    return Ref::steal(reinterpret_cast<PyObject*>(fn));
}

Ref make_inner_function(FunctionObject* fn, PyObject* closure) {
    return make_function(*fn->data->inner, fn->globals, closure);
}

}  // namespace dv
