#include "walk_guards.hpp"

#include "version_api.hpp"
#if DV_PATHLIB_311

#include <cstring>
#include <iterator>
#include <new>

#include "contract.hpp"
#include "names.hpp"
#include "plain_paths.hpp"

namespace dv {

PathlibValues* PL = nullptr;

namespace {

constexpr int kWatchedTypes = 5;

// What the last full check saw, and its verdict.
struct Snapshot {
    PyObject* module_dict = nullptr;    // owned
    PyObject* os_dict = nullptr;        // owned
    PyObject* builtins_dict = nullptr;  // owned
    PyTypeObject* types[kWatchedTypes] =
        {};  // owned: PosixPath, the three selectors, the flavour's
    plain::TypeWatch type_watches[kWatchedTypes];
    plain::DictWatch dict_watches[3];  // pathlib's, os's and the builtins' namespaces
    bool checked = false;
    bool plain = false;
    const char* declined = nullptr;  // why the last check said no, for whoever debugs it
    PyTypeObject* posix_path = nullptr;
    PyTypeObject* recursive = nullptr;
    PyTypeObject* wildcard = nullptr;
    PyTypeObject* terminating = nullptr;
    PyObject* sys_module = nullptr;  // owned
};

Snapshot S;

bool unchanged() {
    if (!S.checked) return false;
    for (int i = 0; i < kWatchedTypes; ++i)
        if (S.types[i] && !S.type_watches[i].unchanged()) return false;
    for (const plain::DictWatch& watch : S.dict_watches)
        if (!watch.unchanged()) return false;
    return true;
}

int make_values() {
    if (PL) return 0;
    auto* values = new (std::nothrow) PathlibValues();
    if (!values) {
        PyErr_NoMemory();
        return -1;
    }
    PathlibValues& v = *values;
    v.kwnames_follow_symlinks = Ref::steal(PyTuple_Pack(1, names.follow_symlinks.get()));
    v.selector_pattern = Ref::steal(PyTuple_Pack(2, names.star_star.get(), names.star.get()));
    v.expected_match_pattern = Ref::steal(PyUnicode_FromString("(?s:.*)\\Z"));
    if (!v.kwnames_follow_symlinks || !v.selector_pattern || !v.expected_match_pattern) {
        delete values;
        return -1;
    }
    PL = values;
    return 0;
}

// 1 when fn is the function of pathlib's namespace with that qualified name
// and code of that shape, 0 otherwise. Any other body (a wrapper, a patch,
// another pathlib) sends the walk the generic way.
int is_known(PyObject* fn, const char* qualname, const contract::Shape& shape,
             PyObject* module_dict) {
    if (!plain::is_pathlib_function(fn, qualname) || PyFunction_GET_GLOBALS(fn) != module_dict ||
        reinterpret_cast<PyFunctionObject*>(fn)->func_builtins != S.builtins_dict)
        return 0;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(fn));
    if (capi::bytecode_length(code) != shape.length) return 0;
    Ref separator = Ref::steal(PyUnicode_FromString(","));
    if (!separator) return -1;
    Ref joined = Ref::steal(PyUnicode_Join(separator.get(), code->co_names));
    if (!joined) return -1;
    return PyUnicode_CompareWithASCIIString(joined.get(), shape.names) == 0;
}

PyObject* dict_item(PyObject* dict, PyObject* name) {
    return PyDict_GetItem(dict, name);  // borrowed; errors count as missing
}

// The function under a class attribute: plain, classmethod or property getter.
PyObject* type_function(PyTypeObject* type, PyObject* name, char kind = 'f') {
    PyObject* attr = capi::type_lookup(type, name);
    if (!attr) return nullptr;
    if (kind == 'c') {
        if (!Py_IS_TYPE(attr, &PyClassMethod_Type)) return nullptr;
        Ref func = Ref::steal(PyObject_GetAttr(attr, names.dunder_func.get()));
        return func.get();  // still held by the classmethod
    }
    if (kind == 'p') {
        if (!Py_IS_TYPE(attr, &PyProperty_Type)) return nullptr;
        Ref getter = Ref::steal(PyObject_GetAttr(attr, names.fget.get()));
        return getter.get();  // still held by the property
    }
    return attr;
}

bool is_builtin_function(PyObject* obj, PyObject* owner, const char* name) {
    if (!obj || !PyCFunction_Check(obj)) return false;
    auto* cfunc = reinterpret_cast<PyCFunctionObject*>(obj);
    return cfunc->m_self == owner && std::strcmp(cfunc->m_ml->ml_name, name) == 0;
}

PyTypeObject* dict_type(PyObject* dict, PyObject* name) {
    PyObject* value = dict_item(dict, name);
    return value && PyType_Check(value) ? reinterpret_cast<PyTypeObject*>(value) : nullptr;
}

void remember_types(PyTypeObject* const (&types)[kWatchedTypes]) {
    for (int i = 0; i < kWatchedTypes; ++i) {
        Py_XINCREF(types[i]);
        Py_XDECREF(S.types[i]);
        S.types[i] = types[i];
        if (types[i]) S.type_watches[i].record(types[i]);
    }
}

// The check says no, and why.
int decline(const char* why) {
    S.declined = why;
    return 0;
}

void hold(PyObject*& slot, PyObject* value) {
    Py_XINCREF(value);
    Py_XDECREF(slot);
    slot = value;
}

// The full check. Records what it saw, so the next one runs only after a change.
// It starts from the pathlib that the plain paths verified, not from
// sys.modules, whose entries test tools replace with anything; every dict it
// looks names up in has only str keys, so no lookup runs code.
int check_pathlib() {
    if (make_values() < 0) return -1;
    S.plain = false;
    S.checked = false;
    PyObject* d = plain::pathlib_globals();
    if (!plain::str_keyed(d)) return decline("pathlib's namespace holds a key that is not a str");
    PyObject* os_module = dict_item(d, names.os.get());
    PyObject* sys_module = dict_item(d, names.sys.get());
    if (!os_module || !PyModule_CheckExact(os_module) || !sys_module ||
        !PyModule_CheckExact(sys_module))
        return decline("pathlib.os or pathlib.sys is not a module");
    PyObject* os_dict = PyModule_GetDict(os_module);
    PyTypeObject* posix_path = dict_type(d, names.PosixPath.get());
    PyObject* rglob = posix_path ? capi::type_lookup(posix_path, names.rglob.get()) : nullptr;
    if (!rglob || !PyFunction_Check(rglob)) return decline("PosixPath.rglob is not a function");
    // The builtins that pathlib's generators run with.
    PyObject* builtins_dict = reinterpret_cast<PyFunctionObject*>(rglob)->func_builtins;
    if (!plain::str_keyed(os_dict) || !plain::str_keyed(builtins_dict))
        return decline("os's or rglob's builtins' namespace holds a key that is not a str");
    hold(S.module_dict, d);
    hold(S.os_dict, os_dict);
    hold(S.builtins_dict, builtins_dict);
    hold(S.sys_module, sys_module);

    PyTypeObject* path = dict_type(d, names.Path.get());
    PyTypeObject* pure_posix = dict_type(d, names.PurePosixPath.get());
    PyTypeObject* pure = dict_type(d, names.PurePath.get());
    PyTypeObject* recursive = dict_type(d, names._RecursiveWildcardSelector.get());
    PyTypeObject* wildcard = dict_type(d, names._WildcardSelector.get());
    PyTypeObject* terminating = dict_type(d, names._TerminatingSelector.get());
    PyTypeObject* flavour_type = dict_type(d, names._PosixFlavour.get());
    PyTypeObject* seen[kWatchedTypes] = {posix_path, recursive, wildcard, terminating,
                                         flavour_type};
    // Record the tags first: a later lookup assigns them if they were invalid.
    auto record = [&](bool plain, const char* why = nullptr) {
        for (int i = 0; i < kWatchedTypes; ++i)
            if (seen[i])
                capi::type_lookup(seen[i], names.dunder_dict.get());  // assigns a valid tag
        remember_types(seen);
        S.dict_watches[0].record(d);
        S.dict_watches[1].record(os_dict);
        S.dict_watches[2].record(builtins_dict);
        S.plain = plain;
        S.declined = why;
        S.checked = true;
        return plain ? 1 : 0;
    };
    if (!posix_path || !path || !pure_posix || !pure || !recursive || !wildcard || !terminating ||
        !flavour_type)
        return record(false, "a class of pathlib's is missing or not a type");

    // The rows the walk relies on beyond pathlib's functions, verified with
    // the plain paths' (the bases, the globals, os and the builtins).
    if (reinterpret_cast<PyObject*>(posix_path) !=
        reinterpret_cast<PyObject*>(plain::posix_path_type()))
        return record(false, "PosixPath is not the class the plain paths verified");
    if (builtins_dict != plain::pathlib_builtins())
        return record(false, "rglob runs with other builtins than pathlib's other functions");
    if (const char* why = plain::walk_rows_declined()) return record(false, why);

    // The contract's rows for the walk, each found where the walk's code finds it.
    PyTypeObject* const owners[] = {posix_path, nullptr, nullptr, recursive, wildcard, terminating};
    for (std::size_t i = 0; i < contract::kRowCount; ++i) {
        const contract::Row& row = contract::kRows[i];
        if (!(row.ops & contract::kWalk) || !contract::names_a_function(row.kind)) continue;
        PyObject* name = (names.*row.name).get();
        PyObject* fn = nullptr;
        Ref wrapped;
        if (row.owner == contract::Owner::Pathlib) {
            fn = dict_item(d, name);
            // Whatever calls itself an lru_cache wrapper: its __wrapped__ is
            // read only where the reading runs no code.
            if (row.kind == contract::Kind::Cached) {
                if (fn && std::strcmp(Py_TYPE(fn)->tp_name, "functools._lru_cache_wrapper") == 0 &&
                    plain::is_plain_instance_attribute(fn, names.dunder_wrapped.get())) {
                    wrapped = Ref::steal(PyObject_GetAttr(fn, names.dunder_wrapped.get()));
                    if (!wrapped) PyErr_Clear();
                }
                fn = wrapped.get();
            }
        } else if (static_cast<std::size_t>(row.owner) < std::size(owners)) {
            if (PyTypeObject* owner = owners[static_cast<int>(row.owner)])
                fn =
                    type_function(owner, name, row.kind == contract::Kind::ClassMethod ? 'c' : 'f');
        }
        if (!fn && PyErr_Occurred()) return -1;
        int known = is_known(fn, row.qualname, row.shapes[0], d);
        if (row.shapes[1].names) {
            if (known == 0) {
                known = is_known(fn, row.qualname, row.shapes[1], d);
                if (known > 0) PL->is_dir_follows_symlinks = true;
            } else if (known > 0) {
                PL->is_dir_follows_symlinks = false;
            }
        }
        if (known < 0) return -1;
        if (!known) return record(false, row.qualname);
    }

    if (PyErr_Occurred()) return -1;
    S.posix_path = posix_path;
    S.recursive = recursive;
    S.wildcard = wildcard;
    S.terminating = terminating;
    return record(true);
}

}  // namespace

int pathlib_is_plain() {
    if (!plain::pathlib_unchanged()) return 0;
    if (unchanged()) return S.plain ? 1 : 0;
    return check_pathlib();
}

bool pathlib_is_plain_now() {
    if (!plain::pathlib_unchanged()) return false;
    if (unchanged()) return S.plain;
    // As pathlib_unchanged(): the caller's pending exception is kept, the
    // check's own is dropped.
    capi::SavedException pending;
    const int plain = check_pathlib();
    if (plain < 0) PyErr_Clear();
    return plain > 0;
}

bool walk_root(PyObject* root) {
    return Py_TYPE(root) == S.posix_path && plain::is_plain(root);
}

bool sys_audit_is_original() {
    // The sys namespace is not among what the walk watches: its rows are
    // checked afresh as each walk starts.
    PyObject* sys_dict = S.sys_module ? PyModule_GetDict(S.sys_module) : nullptr;
    if (!plain::str_keyed(sys_dict))
        return decline("sys's namespace holds a key that is not a str");
    for (std::size_t i = 0; i < contract::kRowCount; ++i) {
        const contract::Row& row = contract::kRows[i];
        if (!(row.ops & contract::kEachWalk) || row.owner != contract::Owner::Sys) continue;
        const char* name = PyUnicode_AsUTF8((names.*row.name).get());
        if (!name) PyErr_Clear();
        if (!name || row.kind != contract::Kind::Builtin ||
            !is_builtin_function(dict_item(sys_dict, (names.*row.name).get()), S.sys_module, name))
            return decline(row.qualname);
    }
    return true;
}

PyObject* os_scandir() {
    return PyDict_GetItem(S.os_dict, names.scandir.get());
}

Ref pathlib_global(PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(S.module_dict, name);
    if (found) return Ref::borrow(found);
    if (PyErr_Occurred()) return {};
    found = PyDict_GetItemWithError(S.builtins_dict, name);
    if (found) return Ref::borrow(found);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

namespace {

// The instance dict of a selector, when its keys are all str (so that
// looking its attributes up runs no code).
PyObject* selector_dict(PyObject* selector) {
    PyObject** dict = capi::instance_dict_ptr(selector);
    if (!dict) PyErr_Clear();
    return dict && plain::str_keyed(*dict) ? *dict : nullptr;
}

// A C type whose attribute `name` is a member: reading it runs no code.
bool is_member_of_fixed_type(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    if (!PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE) ||
        type->tp_getattro != PyObject_GenericGetAttr)
        return false;
    PyObject* descr = capi::type_lookup(type, name);
    return descr && Py_IS_TYPE(descr, &PyMemberDescr_Type);
}

// The bound fullmatch of the pattern that fnmatch makes of "*".
bool matches_anything(PyObject* match) {
    if (!match || !PyCFunction_Check(match)) return false;
    auto* bound = reinterpret_cast<PyCFunctionObject*>(match);
    if (std::strcmp(bound->m_ml->ml_name, "fullmatch") != 0 || !bound->m_self ||
        std::strcmp(Py_TYPE(bound->m_self)->tp_name, "re.Pattern") != 0 ||
        !is_member_of_fixed_type(bound->m_self, names.pattern.get()))
        return false;
    Ref pattern = Ref::steal(PyObject_GetAttr(bound->m_self, names.pattern.get()));
    if (!pattern) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_CheckExact(pattern.get()) &&
           PyUnicode_Compare(pattern.get(), PL->expected_match_pattern.get()) == 0;
}

}  // namespace

Ref usual_selector_match(PyObject* selector) {
    if (!S.plain || Py_TYPE(selector) != S.recursive) return {};
    // Each selector holds only what its __init__ sets, so nothing shadows
    // their methods; the rows say what those attributes must be.
    PyObject* recursive_dict = selector_dict(selector);
    if (!recursive_dict || PyDict_GET_SIZE(recursive_dict) != 3) {
        decline("the recursive selector's attributes");
        return {};
    }
    PyObject* wildcard_dict = nullptr;
    PyObject* match = nullptr;
    for (std::size_t i = 0; i < contract::kRowCount; ++i) {
        const contract::Row& row = contract::kRows[i];
        if (!(row.ops & contract::kEachWalk)) continue;
        PyObject* dict;
        if (row.owner == contract::Owner::RecursiveInstance)
            dict = recursive_dict;
        else if (row.owner == contract::Owner::WildcardInstance)
            dict = wildcard_dict;
        else
            continue;
        PyObject* found = dict ? dict_item(dict, (names.*row.name).get()) : nullptr;
        bool ok = false;
        switch (row.expect) {
            case contract::Expect::WildcardSuccessor:
                wildcard_dict =
                    found && Py_TYPE(found) == S.wildcard ? selector_dict(found) : nullptr;
                ok = wildcard_dict && PyDict_GET_SIZE(wildcard_dict) == 4;
                break;
            case contract::Expect::TerminatingSuccessor: {
                if (!found || Py_TYPE(found) != S.terminating) break;
                PyObject** own = capi::instance_dict_ptr(found);
                if (!own) PyErr_Clear();
                ok = !own || !*own || PyDict_GET_SIZE(*own) == 0;
                break;
            }
            case contract::Expect::False:
                ok = found == Py_False;
                break;
            case contract::Expect::MatchesAnything:
                ok = matches_anything(found);
                match = ok ? found : nullptr;
                break;
            default:
                break;
        }
        if (!ok) {
            decline(row.qualname);
            return {};
        }
    }
    return match ? Ref::borrow(match) : Ref();
}

}  // namespace dv

#endif  // DV_PATHLIB_311
