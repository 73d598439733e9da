/*
 * Runs the module's top-level statements by hand against a namespace dict, so that imports,
 * classes and functions land there as Python code would leave them. Each class goes through a
 * draft: its bases and metaclass are settled, a namespace is prepared, the table's functions are
 * put in, and calling the metaclass yields the class that is bound by name. Steps depend on
 * earlier ones through the module namespace, where base classes and the abstractmethod decorator
 * are looked up. Failures travel up as -1 or an empty Ref with a Python exception set.
 */
#include "directory_viewer/module_body.hpp"

#include <cstring>
#include <initializer_list>

#include "common/object_calls.hpp"
#include "directory_viewer/function_table.hpp"
#include "directory_viewer/globals.hpp"
#include "directory_viewer/names.hpp"

namespace dv {
namespace {

// `from <module> import <name>` once the module is imported.
Ref import_from(PyObject* module, PyObject* name) {
    Ref value = Ref::steal(PyObject_GetAttr(module, name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        // A submodule that is registered but not yet bound on its package.
        Ref module_name = Ref::steal(PyModule_GetNameObject(module));
        // PyModule_GetNameObject fails for an object that is not a module; the error it leaves is
        // then replaced by the ImportError below.
        if (module_name) {
            Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), name));
            if (full_name) value = Ref::steal(PyImport_GetModule(full_name.get()));
        }
    }
    // PyImport_GetModule returns null without an exception when the module is not registered, so
    // one has to be set here.
    if (!value) PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return value;
}

// Binds each listed name in ns in list order. A failure part way leaves the names already bound in
// place.
int import_names(PyObject* ns, const char* module_name, std::initializer_list<const char*> names) {
    Ref name = Ref::steal(PyUnicode_InternFromString(module_name));
    Ref from_list = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Ref locals = Ref::steal(PyDict_New());
    if (!name || !from_list || !locals) return -1;
    Py_ssize_t i = 0;
    for (const char* each : names) {
        PyObject* item = PyUnicode_InternFromString(each);
        if (!item) return -1;
        // The tuple takes over the reference, which is why item is a raw pointer and is not
        // released here.
        PyTuple_SET_ITEM(from_list.get(), i++, item);
    }
    // Level 0 makes the import absolute. The non-empty from-list makes the call return the
    // innermost module: for "chat.util.misc" that is misc, where an empty list would give the
    // package chat.
    Ref module = Ref::steal(
        PyImport_ImportModuleLevelObject(name.get(), ns, locals.get(), from_list.get(), 0));
    if (!module) return -1;
    for (i = 0; i < PyTuple_GET_SIZE(from_list.get()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(from_list.get(), i);
        Ref value = import_from(module.get(), item);
        if (!value || PyDict_SetItem(ns, item, value.get()) < 0) return -1;
    }
    return 0;
}

// Bases after the entries that non-class bases stand for (PEP 560).
Ref resolve_bases(PyObject* bases, bool& changed) {
    changed = false;
    Ref resolved = Ref::steal(PyList_New(0));
    if (!resolved) return {};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyObject* base = PyTuple_GET_ITEM(bases, i);
        Ref entries;
        // Classes are kept as they are and never asked for `__mro_entries__`; another object
        // without that attribute is also kept, and the metaclass call then decides whether to
        // accept it.
        if (!PyType_Check(base)) {
            entries = Ref::steal(PyObject_GetAttr(base, names.dunder_mro_entries.get()));
            if (!entries) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
                PyErr_Clear();
            }
        }
        if (!entries) {
            if (PyList_Append(resolved.get(), base) < 0) return {};
            continue;
        }
        // The hook receives the whole original tuple, not the bases resolved so far.
        Ref replacement = call_one(entries.get(), bases);
        if (!replacement) return {};
        if (!PyTuple_Check(replacement.get())) {
            PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
            return {};
        }
        // Set even if the replacement is an empty tuple, which simply removes the base;
        // begin_class uses the flag to decide on `__orig_bases__`.
        changed = true;
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(replacement.get()); ++j)
            if (PyList_Append(resolved.get(), PyTuple_GET_ITEM(replacement.get(), j)) < 0)
                return {};
    }
    return Ref::steal(PyList_AsTuple(resolved.get()));
}

// The most derived metaclass of the bases, as a class statement finds it.
Ref winning_metaclass(PyObject* bases) {
    const Py_ssize_t count = PyTuple_GET_SIZE(bases);
    // With no bases left the metaclass is plain type.
    PyTypeObject* winner = count ? Py_TYPE(PyTuple_GET_ITEM(bases, 0)) : &PyType_Type;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        // The winner only moves towards a more derived type. For bases (object, ABC) it starts as
        // type, and ABCMeta replaces it because it is a subclass of type. Two metaclasses where
        // neither derives from the other are a conflict.
        if (PyType_IsSubtype(winner, candidate)) continue;
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a "
                        "(non-strict) subclass of the metaclasses of all its bases");
        return {};
    }
    return Ref::borrow(reinterpret_cast<PyObject*>(winner));
}

// A class statement in the making: bases and namespace are ready for the body.
struct ClassDraft {
    Ref name;
    Ref bases;
    Ref metaclass;
    Ref ns;
};

// Fills the draft in the order a class statement does: bases, metaclass, then namespace. On
// failure the draft may be partly filled and must not go to finish_class.
int begin_class(PyObject* ns, const char* class_name, const char* base_name, ClassDraft& draft) {
    draft.name = Ref::steal(PyUnicode_InternFromString(class_name));
    if (!draft.name) return -1;
    Ref base = lookup_body_global(ns, base_name);
    if (!base) return -1;
    Ref original_bases = Ref::steal(PyTuple_Pack(1, base.get()));
    if (!original_bases) return -1;
    bool changed = false;
    draft.bases = resolve_bases(original_bases.get(), changed);
    if (!draft.bases) return -1;
    draft.metaclass = winning_metaclass(draft.bases.get());
    if (!draft.metaclass) return -1;

    // The metaclass may supply its own namespace through `__prepare__`; a plain dict stands in
    // only when the attribute is missing.
    Ref prepare = Ref::steal(PyObject_GetAttr(draft.metaclass.get(), names.dunder_prepare.get()));
    if (prepare) {
        PyObject* args[] = {draft.name.get(), draft.bases.get()};
        draft.ns = Ref::steal(PyObject_Vectorcall(prepare.get(), args, 2, nullptr));
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        draft.ns = Ref::steal(PyDict_New());
    }
    // Catches a failed `__prepare__` call, a failed dict creation and a lookup error other than
    // AttributeError, since all of them leave ns empty.
    if (!draft.ns) return -1;
    // PyObject_SetItem is used because `__prepare__` may return a mapping that is not a dict.
    if (PyObject_SetItem(draft.ns.get(), names.dunder_module.get(), names.module_path.get()) < 0 ||
        PyObject_SetItem(draft.ns.get(), names.dunder_qualname.get(), draft.name.get()) < 0)
        return -1;
    if (changed &&
        PyObject_SetItem(draft.ns.get(), names.dunder_orig_bases.get(), original_bases.get()) < 0)
        return -1;
    return 0;
}

// Calling the metaclass with name, bases and namespace creates the class. Binding the result in
// the module namespace lets a later begin_class find it as a base.
int finish_class(PyObject* ns, ClassDraft& draft) {
    PyObject* args[] = {draft.name.get(), draft.bases.get(), draft.ns.get()};
    Ref cls = Ref::steal(PyObject_Vectorcall(draft.metaclass.get(), args, 3, nullptr));
    if (!cls) return -1;
    return PyDict_SetItem(ns, draft.name.get(), cls.get());
}

// An empty getter passes through with its exception still set, so place_in_class needs one check
// for both steps. shared.property must be filled before the body runs.
Ref property_of(Ref getter) {
    if (!getter) return {};
    return call_one(shared.property.get(), getter.get());
}

// One function of the class body, made and wrapped as its row says.
int place_in_class(PyObject* ns, ClassDraft& draft, const FunctionRow& row) {
    Ref value;
    // Functions are created with the module namespace ns, but the finished value is stored in the
    // class namespace. Rows marked ModuleFunction or MadeByBody are skipped without error.
    switch (row.placed) {
        case Placement::Method:
            value = make_function(row.id, ns);
            break;
        case Placement::Property:
            value = property_of(make_function(row.id, ns));
            break;
        case Placement::AbstractMethod: {
            // The decorator is looked up before the function is made.
            Ref abstractmethod = lookup_body_global(ns, "abstractmethod");
            if (!abstractmethod) return -1;
            Ref function = make_function(row.id, ns);
            if (!function) return -1;
            value = call_one(abstractmethod.get(), function.get());
            break;
        }
        case Placement::ModuleFunction:
        case Placement::MadeByBody:
            return 0;
    }
    if (!value) return -1;
    return PyObject_SetItem(draft.ns.get(), function_data(row.id).name.get(), value.get());
}

// A class statement whose body holds the table's functions of that class, in
// table order.
int define_class(PyObject* ns, const char* class_name, const char* base_name) {
    ClassDraft draft;
    if (begin_class(ns, class_name, base_name, draft) < 0) return -1;
    const FunctionTable& table = function_table();
    // The whole table is scanned for each class, and rows with a null owner belong to none. Row
    // order becomes the order in which the class namespace is filled.
    for (int i = 0; i < table.count; ++i) {
        const FunctionRow& row = table.rows[i];
        if (row.owner && std::strcmp(row.owner, class_name) == 0 &&
            place_in_class(ns, draft, row) < 0)
            return -1;
    }
    return finish_class(ns, draft);
}

// Binds a function directly in the module namespace, without a decorator, under the name held in
// its function data.
int define_function(PyObject* ns, FunctionId id) {
    Ref fn = make_function(id, ns);
    if (!fn) return -1;
    return PyDict_SetItem(ns, function_data(id).name.get(), fn.get());
}

}  // namespace

Ref lookup_body_global(PyObject* ns, const char* name) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    if (!key) return {};
    return lookup_global(ns, key.get());
}

int run_module_body(PyObject* ns) {
    // The imports come first because define_class looks up ABC and abstractmethod in ns. The chain
    // stops at the first import that fails.
    if (import_names(ns, "abc", {"ABC", "abstractmethod"}) < 0 ||
        import_names(ns, "collections", {"defaultdict"}) < 0 ||
        import_names(ns, "pathlib", {"Path"}) < 0 ||
        import_names(ns, "typing", {"Callable", "List", "Optional"}) < 0 ||
        import_names(ns, "chat.ask_codebase.tools.git_path_util", {"git_file_of_interest_filter"}) <
            0 ||
        import_names(ns, "chat.util.misc", {"is_not_hidden", "is_source_code"}) < 0)
        return -1;
    // DirectoryViewer has to be bound before ListViewer and TreeViewer, which look it up by name
    // as their base.
    if (define_class(ns, "DirectoryViewer", "ABC") < 0) return -1;
    if (define_function(ns, FunctionId::MkRepoFileCriteria) < 0) return -1;
    if (define_class(ns, "ListViewer", "DirectoryViewer") < 0) return -1;
    if (define_class(ns, "TreeViewer", "DirectoryViewer") < 0) return -1;
    // doctest reads `__test__` for extra examples; the empty dict offers none.
    Ref test_dict = Ref::steal(PyDict_New());
    if (!test_dict) return -1;
    return PyDict_SetItemString(ns, "__test__", test_dict.get());
}

}  // namespace dv
