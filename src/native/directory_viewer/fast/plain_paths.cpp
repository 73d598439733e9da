// What the module verifies about pathlib before it takes a native short cut,
// and the short cuts themselves. The pathlib code each one replaces is named
// in plain_paths.hpp; the checks below cover every class, function, module
// global and builtin that code reaches on the way the short cut takes.
#include "directory_viewer/fast/plain_paths.hpp"

#include "common/capi/version_api.hpp"
#if DV_PATHLIB_311

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "common/guards/decline_log.hpp"
#include "common/guards/reads.hpp"
#include "common/guards/watch.hpp"
#include "directory_viewer/fast/contract.hpp"
#include "directory_viewer/names.hpp"

namespace dv::plain {

using guards::Declined;
using guards::dict_item;
using guards::is_builtin_of;
using guards::loaded_module;
using guards::str_keyed;

namespace {

// The layouts of property and classmethod objects in 3.11 (not exported).
// Each use is checked against the public attribute at verification.
struct PropertyLayout {
    PyObject_HEAD PyObject* prop_get;
    PyObject* prop_set;
    PyObject* prop_del;
    PyObject* prop_doc;
    PyObject* prop_name;
    int getter_doc;
};
struct ClassMethodLayout {
    PyObject_HEAD PyObject* cm_callable;
    PyObject* cm_dict;
};

// What the verdict rests on: pathlib's, os's and sys's classes and
// namespaces, the builtins, and the fields of pathlib's functions and
// descriptors the short cuts stand in for.
constexpr guards::Capacity kWatched{.types = 8, .dicts = 8, .pins = 96};

struct Offsets {
    Py_ssize_t drv = 0, root = 0, parts = 0, str = 0, hash = 0, pparts = 0, cparts = 0;
};

// Everything verified, and what was seen when it was verified.
struct State {
    bool captured = false;
    ProcessRef pathlib_dict, pathlib_file, posix_path, pure_path, flavour_type, os_module,
        sys_module, stat_result, slash_join, empty, dot, slash;
    ProcessRef builtins_dict;  // the builtins pathlib's functions run with, as verified last

    bool snapshot = false;
    bool result = false;
    guards::Snapshot<kWatched> watched;

    Offsets slot;
    PyObject* flavour = nullptr;              // borrowed: reachable from posix_path while verified
    Declined declined = Declined::None;       // why the last verification said no
    Declined walk_declined = Declined::None;  // the first row only the walk relies on that failed
    int plain_types = 0;                      // how many of the types watched the plain paths read

    // What the walk reads, as its rows last held (the selector classes are
    // watched with the rest).
    WalkScope walk;
    ProcessRef walk_refs[6];  // keep walk's objects alive
};

State* verified = nullptr;  // made at the first check, kept for the process

PyObject*& slot_at(PyObject* obj, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
}

void set_slot(PyObject* obj, Py_ssize_t offset, PyObject* value) {
    Py_INCREF(value);
    Py_XSETREF(slot_at(obj, offset), value);
}

bool equals_ascii(PyObject* text, const char* expected) {
    return text && PyUnicode_CheckExact(text) &&
           PyUnicode_CompareWithASCIIString(text, expected) == 0;
}

// Lookups by interned name (names.hpp); verification only asks whether the
// attribute is there, so an error counts as missing.
PyObject* type_attr(PyObject* type, PyObject* name) {
    return capi::type_lookup(reinterpret_cast<PyTypeObject*>(type), name);
}

Ref get_attr_named(PyObject* obj, PyObject* name) {
    return Ref::steal(PyObject_GetAttr(obj, name));
}

// ---- Verification -------------------------------------------------------

class Verifier {
  public:
    explicit Verifier(State& s) : s_(s) {}

    void watch(PyTypeObject* type) { s_.watched.watch(type); }
    // A dict the checks look things up in: its lookups must run no code.
    bool watch(PyObject* dict) { return str_keyed(dict) && s_.watched.watch(dict); }
    // From now on the field of owner must keep holding what it holds now.
    bool pin(PyObject* owner, PyObject* const* field) { return s_.watched.pin(owner, field); }

    // A function of pathlib's own, with its code, defaults and keyword defaults
    // pinned; code from pathlib's file, and defaults as given.
    bool pathlib_function(PyObject* func, const char* qualname, Py_ssize_t defaults = 0,
                          bool kwdefaults = false) {
        if (!is_pathlib_function(func, qualname)) return false;
        auto* f = reinterpret_cast<PyFunctionObject*>(func);
        if (!pin(func, &f->func_code) || !pin(func, &f->func_defaults) ||
            !pin(func, &f->func_kwdefaults))
            return false;
        auto* code = reinterpret_cast<PyCodeObject*>(f->func_code);
        if (PyUnicode_Compare(code->co_filename, s_.pathlib_file.get()) != 0) {
            PyErr_Clear();
            return false;
        }
        if (f->func_builtins != builtins_dict()) return false;
        const Py_ssize_t n = f->func_defaults ? PyTuple_GET_SIZE(f->func_defaults) : 0;
        if (n != defaults) return false;
        if (!kwdefaults) return f->func_kwdefaults == nullptr;
        return f->func_kwdefaults && watch(f->func_kwdefaults);
    }

    bool classmethod(PyObject* descr, const char* qualname) {
        if (!descr || !Py_IS_TYPE(descr, &PyClassMethod_Type)) return false;
        auto* cm = reinterpret_cast<ClassMethodLayout*>(descr);
        Ref func = get_attr_named(descr, names.dunder_func.get());
        if (!func) PyErr_Clear();
        return func.get() == cm->cm_callable && pin(descr, &cm->cm_callable) &&
               pathlib_function(cm->cm_callable, qualname);
    }

    bool property(PyObject* descr, const char* qualname) {
        if (!descr || !Py_IS_TYPE(descr, &PyProperty_Type)) return false;
        auto* prop = reinterpret_cast<PropertyLayout*>(descr);
        Ref fget = get_attr_named(descr, names.fget.get());
        if (!fget) PyErr_Clear();
        return fget.get() == prop->prop_get && pin(descr, &prop->prop_get) &&
               pathlib_function(prop->prop_get, qualname);
    }

    bool member(PyObject* descr, Py_ssize_t& offset) {
        if (!descr || !Py_IS_TYPE(descr, &PyMemberDescr_Type)) return false;
        auto* m = reinterpret_cast<PyMemberDescrObject*>(descr);
        if (m->d_common.d_type != reinterpret_cast<PyTypeObject*>(s_.pure_path.get()) ||
            m->d_member->type != capi::kMemberObjectEx || m->d_member->flags != 0)
            return false;
        offset = m->d_member->offset;
        return true;
    }

    PyObject* builtins_dict() const { return s_.builtins_dict.get(); }

  private:
    State& s_;
};

bool exact_module(PyObject* obj) {
    return obj && PyModule_CheckExact(obj);
}

// What the module reads once: the objects themselves. Verified again at every
// change, so a name rebound in pathlib later only makes verification fail.
bool capture(State& s) {
    if (s.captured) return true;
    PyObject* pathlib = loaded_module(names.pathlib.get());
    if (!pathlib) return false;
    PyObject* dict = PyModule_GetDict(pathlib);
    if (!str_keyed(dict)) return false;
    PyObject* posix_path = dict_item(dict, names.PosixPath.get());
    PyObject* pure_path = dict_item(dict, names.PurePath.get());
    PyObject* flavour_type = dict_item(dict, names._PosixFlavour.get());
    PyObject* os_module = dict_item(dict, names.os.get());
    PyObject* sys_module = dict_item(dict, names.sys.get());
    PyObject* file = dict_item(dict, names.dunder_file.get());
    if (!posix_path || !PyType_Check(posix_path) || !pure_path || !PyType_Check(pure_path) ||
        !flavour_type || !PyType_Check(flavour_type) || !exact_module(os_module) ||
        !exact_module(sys_module) || !file || !PyUnicode_CheckExact(file))
        return false;
    // A stand-in module whose names are pathlib's would pass the above, but
    // its dict is not the one pathlib's functions run in.
    PyObject* fspath = type_attr(pure_path, names.dunder_fspath.get());
    if (!fspath || !PyFunction_Check(fspath) || PyFunction_GET_GLOBALS(fspath) != dict)
        return false;
    PyObject* os_dict = PyModule_GetDict(os_module);
    PyObject* stat_result =
        str_keyed(os_dict) ? dict_item(os_dict, names.stat_result.get()) : nullptr;
    if (!stat_result || !PyType_Check(stat_result)) return false;
    Ref slash = Ref::steal(PyUnicode_FromString("/"));
    Ref empty = Ref::steal(PyUnicode_FromString(""));
    Ref dot = Ref::steal(PyUnicode_FromString("."));
    Ref join = slash ? get_attr_named(slash.get(), names.join.get()) : Ref();
    if (!slash || !empty || !dot || !join) {
        PyErr_Clear();
        return false;
    }
    s.pathlib_dict.set(Ref::borrow(dict));
    s.pathlib_file.set(Ref::borrow(file));
    s.posix_path.set(Ref::borrow(posix_path));
    s.pure_path.set(Ref::borrow(pure_path));
    s.flavour_type.set(Ref::borrow(flavour_type));
    s.os_module.set(Ref::borrow(os_module));
    s.sys_module.set(Ref::borrow(sys_module));
    s.stat_result.set(Ref::borrow(stat_result));
    s.slash.set(std::move(slash));
    s.empty.set(std::move(empty));
    s.dot.set(std::move(dot));
    s.slash_join.set(std::move(join));
    s.captured = true;
    return true;
}

void clear_snapshot(State& s) {
    s.snapshot = false;
    s.result = false;
    s.watched.clear();
    s.flavour = nullptr;
}

bool ignored_errnos_genuine(PyObject* errnos) {
    const long expected[] = {ENOENT, ENOTDIR, EBADF, ELOOP};
    if (!errnos || !PyTuple_CheckExact(errnos) || PyTuple_GET_SIZE(errnos) != 4) return false;
    for (Py_ssize_t i = 0; i < 4; ++i) {
        PyObject* item = PyTuple_GET_ITEM(errnos, i);
        if (!PyLong_CheckExact(item) || PyLong_AsLong(item) != expected[i]) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

using contract::Expect;
using contract::Kind;
using contract::Owner;
using contract::Row;

// The object an `Is` row expects; null for an expectation of another kind.
PyObject* expected_object(const State& s, Expect expect) {
    switch (expect) {
        case Expect::PurePath:
            return s.pure_path.get();
        case Expect::OsModule:
            return s.os_module.get();
        case Expect::SysModule:
            return s.sys_module.get();
        case Expect::StrType:
            return reinterpret_cast<PyObject*>(&PyUnicode_Type);
        case Expect::TupleType:
            return reinterpret_cast<PyObject*>(&PyTuple_Type);
        case Expect::ObjectType:
            return reinterpret_cast<PyObject*>(&PyBaseObject_Type);
        case Expect::ReversedType:
            return reinterpret_cast<PyObject*>(&PyReversed_Type);
        case Expect::SetType:
            return reinterpret_cast<PyObject*>(&PySet_Type);
        case Expect::ListType:
            return reinterpret_cast<PyObject*>(&PyList_Type);
        case Expect::TypeType:
            return reinterpret_cast<PyObject*>(&PyType_Type);
        case Expect::AttributeError:
            return PyExc_AttributeError;
        case Expect::OSError:
            return PyExc_OSError;
        case Expect::ValueError:
            return PyExc_ValueError;
        case Expect::TypeError:
            return PyExc_TypeError;
        case Expect::PermissionError:
            return PyExc_PermissionError;
        case Expect::NotImplementedError:
            return PyExc_NotImplementedError;
        case Expect::ObjectFormat:
            return dict_item(capi::static_type_dict(&PyBaseObject_Type), names.dunder_format.get());
        case Expect::False:
            return Py_False;
        default:
            return nullptr;
    }
}

// The C module definition a `Builtin` row names.
const char* module_of(Expect expect) {
    switch (expect) {
        case Expect::BuiltinsModule:
            return "builtins";
        case Expect::PosixModule:
            return "posix";
        case Expect::StatModule:
            return "_stat";
        case Expect::SysFunctions:
            return "sys";
        default:
            return nullptr;
    }
}

const char* text_of(Expect expect) {
    switch (expect) {
        case Expect::Slash:
            return "/";
        case Expect::Empty:
            return "";
        default:
            return nullptr;
    }
}

// The offset a `Slot` row fills in.
Py_ssize_t* slot_offset(Offsets& o, ProcessRef InternedNames::* name) {
    struct Field {
        ProcessRef InternedNames::* name;
        Py_ssize_t Offsets::* offset;
    };
    static constexpr Field kFields[] = {{&InternedNames::_drv, &Offsets::drv},
                                        {&InternedNames::_root, &Offsets::root},
                                        {&InternedNames::_parts, &Offsets::parts},
                                        {&InternedNames::_str, &Offsets::str},
                                        {&InternedNames::_hash, &Offsets::hash},
                                        {&InternedNames::_pparts, &Offsets::pparts},
                                        {&InternedNames::_cached_cparts, &Offsets::cparts}};
    for (const Field& field : kFields)
        if (field.name == name) return &(o.*field.offset);
    return nullptr;
}

// What the row's name finds where its owner is; null when nothing is there
// (or the owner is not among the plain paths' scopes).
PyObject* found_by(const State& s, const Row& row) {
    PyObject* name = (names.*row.name).get();
    switch (row.owner) {
        case Owner::PosixPath:
            return type_attr(s.posix_path.get(), name);
        case Owner::Flavour:
            return type_attr(s.flavour_type.get(), name);
        case Owner::Pathlib:
            return dict_item(s.pathlib_dict.get(), name);
        case Owner::Builtins:
            // Read as pathlib's code reads it: a global of that name would stand first.
            if (dict_item(s.pathlib_dict.get(), name)) return nullptr;
            return dict_item(s.builtins_dict.get(), name);
        case Owner::Os:
            return dict_item(PyModule_GetDict(s.os_module.get()), name);
        case Owner::Sys:
            return dict_item(PyModule_GetDict(s.sys_module.get()), name);
        case Owner::StatResult:
            return type_attr(s.stat_result.get(), name);
        case Owner::FlavourInstance: {
            PyObject** dict = s.flavour ? capi::instance_dict_ptr(s.flavour) : nullptr;
            if (!dict) PyErr_Clear();
            return dict && *dict ? dict_item(*dict, name) : nullptr;
        }
        default:
            return nullptr;
    }
}

// The checks of their own (Kind::Own).
bool own_check_holds(State& s, Verifier& v, const Row& row, PyObject* found) {
    switch (row.expect) {
        case Expect::IgnoredErrnos:
            return ignored_errnos_genuine(found);
        case Expect::StModeFirstField:
            return found && Py_IS_TYPE(found, &PyMemberDescr_Type) &&
                   reinterpret_cast<PyMemberDescrObject*>(found)->d_member->offset ==
                       static_cast<Py_ssize_t>(offsetof(PyTupleObject, ob_item));
        case Expect::PlainLayout: {
            PyObject* cls = s.posix_path.get();
            auto* type = reinterpret_cast<PyTypeObject*>(cls);
            return v.pin(cls, reinterpret_cast<PyObject* const*>(&cls->ob_type)) &&
                   v.pin(s.pure_path.get(),
                         reinterpret_cast<PyObject* const*>(&s.pure_path.get()->ob_type)) &&
                   Py_IS_TYPE(cls, &PyType_Type) && Py_IS_TYPE(s.pure_path.get(), &PyType_Type) &&
                   PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(s.pure_path.get())) &&
                   type->tp_getattro == PyObject_GenericGetAttr &&
                   type->tp_setattro == PyObject_GenericSetAttr && type->tp_dictoffset == 0 &&
                   !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) &&
                   !PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT);
        }
        case Expect::FollowSymlinksTrue: {
            if (!found || !PyFunction_Check(found)) return false;
            PyObject* kwdefaults = reinterpret_cast<PyFunctionObject*>(found)->func_kwdefaults;
            return str_keyed(kwdefaults) && PyDict_GET_SIZE(kwdefaults) == 1 &&
                   dict_item(kwdefaults, names.follow_symlinks.get()) == Py_True;
        }
        case Expect::SlashDefault: {
            if (!found || !PyFunction_Check(found)) return false;
            PyObject* defaults = reinterpret_cast<PyFunctionObject*>(found)->func_defaults;
            return defaults && PyTuple_CheckExact(defaults) && PyTuple_GET_SIZE(defaults) == 1 &&
                   equals_ascii(PyTuple_GET_ITEM(defaults, 0), "/");
        }
        case Expect::NoDescriptor:
            return !found;
        case Expect::PathBases: {
            // PosixPath(Path, PurePosixPath): the classes whose methods the walk stands in for.
            PyObject* d = s.pathlib_dict.get();
            PyObject* const bases[] = {s.posix_path.get(), dict_item(d, names.Path.get()),
                                       dict_item(d, names.PurePosixPath.get()), s.pure_path.get(),
                                       reinterpret_cast<PyObject*>(&PyBaseObject_Type)};
            PyObject* mro = reinterpret_cast<PyTypeObject*>(s.posix_path.get())->tp_mro;
            if (!mro || !PyTuple_CheckExact(mro) || PyTuple_GET_SIZE(mro) != 5) return false;
            for (Py_ssize_t i = 0; i < 5; ++i)
                if (!bases[i] || PyTuple_GET_ITEM(mro, i) != bases[i]) return false;
            return true;
        }
        case Expect::FlavourOfPath: {
            PyObject* ftype = s.flavour_type.get();
            auto* type = reinterpret_cast<PyTypeObject*>(ftype);
            if (!found || !Py_IS_TYPE(found, type) || !Py_IS_TYPE(ftype, &PyType_Type) ||
                !v.pin(ftype, reinterpret_cast<PyObject* const*>(&ftype->ob_type)) ||
                type->tp_getattro != PyObject_GenericGetAttr)
                return false;
            PyObject** dict = capi::instance_dict_ptr(found);
            if (!dict || !*dict) {
                PyErr_Clear();
                return false;
            }
            if (!v.pin(found, dict) || !v.watch(*dict)) return false;
            s.flavour = found;
            return true;
        }
        case Expect::SlashJoin: {
            // The instance dict holds only join, the separator's own str.join.
            PyObject** dict = s.flavour ? capi::instance_dict_ptr(s.flavour) : nullptr;
            if (!dict || !*dict || PyDict_GET_SIZE(*dict) != 1 || !found ||
                !PyCFunction_Check(found))
                return false;
            auto* ref = reinterpret_cast<PyCFunctionObject*>(s.slash_join.get());
            auto* actual = reinterpret_cast<PyCFunctionObject*>(found);
            return actual->m_ml == ref->m_ml && equals_ascii(actual->m_self, "/");
        }
        default:
            return false;
    }
}

// One row of the table, where the plain paths' scopes hold it.
bool row_holds(State& s, Verifier& v, const Row& row) {
    PyObject* found = found_by(s, row);
    switch (row.kind) {
        case Kind::Function:
            return v.pathlib_function(found, row.qualname, row.defaults, row.kwdefaults);
        case Kind::ClassMethod:
            return v.classmethod(found, row.qualname);
        case Kind::Property:
            return v.property(found, row.qualname);
        case Kind::Cached:
            return false;
        case Kind::Is:
            return found && found == expected_object(s, row.expect);
        case Kind::Builtin: {
            const char* module = module_of(row.expect);
            const char* name = PyUnicode_AsUTF8((names.*row.name).get());
            if (!name) PyErr_Clear();
            return module && name && is_builtin_of(found, module, name);
        }
        case Kind::Text:
            return equals_ascii(found, text_of(row.expect));
        case Kind::Slot: {
            Py_ssize_t* offset = slot_offset(s.slot, row.name);
            return offset && v.member(found, *offset);
        }
        case Kind::Own:
            return own_check_holds(s, v, row, found);
    }
    return false;
}

// Every row that the plain paths rely on, in the table's order; and, for the
// walk's check, the rows only it relies on that its own scopes cannot see
// (pathlib's functions it knows by code shape it checks itself).
bool verify_rows(State& s, Verifier& v) {
    s.walk_declined = Declined::None;
    for (std::size_t i = 0; i < contract::kRowCount; ++i) {
        const Row& row = contract::kRows[i];
        const bool plain = row.ops & contract::kPlainPaths;
        if (!plain && (!(row.ops & contract::kWalk) || contract::names_a_function(row.kind)))
            continue;
        if (row_holds(s, v, row)) continue;
        if (plain) {
            s.declined = contract::reason_of(row);
            return false;
        }
        if (s.walk_declined == Declined::None) s.walk_declined = contract::reason_of(row);
    }
    return true;
}

// fn is the function of pathlib's namespace with that qualified name and
// code of that shape. Any other body (a wrapper, a patch, another pathlib)
// sends the walk the generic way.
bool has_shape(const State& s, PyObject* fn, const char* qualname, const contract::Shape& shape) {
    return is_pathlib_function(fn, qualname) &&
           reinterpret_cast<PyFunctionObject*>(fn)->func_builtins == s.builtins_dict.get() &&
           guards::has_shape(reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(fn)), shape);
}

// The function under a class attribute: plain, classmethod or property getter
// (borrowed: the descriptor holds it).
PyObject* type_function(PyObject* type, PyObject* name, Kind kind) {
    PyObject* attr = type_attr(type, name);
    if (!attr) return nullptr;
    if (kind == Kind::ClassMethod)
        return Py_IS_TYPE(attr, &PyClassMethod_Type)
                   ? reinterpret_cast<ClassMethodLayout*>(attr)->cm_callable
                   : nullptr;
    if (kind == Kind::Property)
        return Py_IS_TYPE(attr, &PyProperty_Type)
                   ? reinterpret_cast<PropertyLayout*>(attr)->prop_get
                   : nullptr;
    return attr;
}

// What only the walk relies on: the selector classes, watched from now on,
// and the rows of pathlib's functions it knows by code shape. Leaves the
// verdict in s.walk_declined.
void verify_walk(State& s, Verifier& v) {
    PyObject* d = s.pathlib_dict.get();
    ProcessRef InternedNames::* const selector_names[] = {
        &InternedNames::_RecursiveWildcardSelector, &InternedNames::_WildcardSelector,
        &InternedNames::_TerminatingSelector};
    PyObject* selectors[3];
    for (int i = 0; i < 3; ++i) {
        selectors[i] = dict_item(d, (names.*selector_names[i]).get());
        if (!selectors[i] || !PyType_Check(selectors[i])) {
            if (s.walk_declined == Declined::None) s.walk_declined = Declined::SelectorMissing;
            return;
        }
        type_attr(selectors[i], names.dunder_init.get());  // a lookup gives a valid tag
        v.watch(reinterpret_cast<PyTypeObject*>(selectors[i]));
    }
    if (s.walk_declined != Declined::None) return;
    // Where the walk's code finds each row's function.
    PyObject* const owners[] = {s.posix_path.get(), nullptr,      nullptr,
                                selectors[0],       selectors[1], selectors[2]};
    bool follows_symlinks = false;
    for (std::size_t i = 0; i < contract::kRowCount; ++i) {
        const Row& row = contract::kRows[i];
        if (!(row.ops & contract::kWalk) || !contract::names_a_function(row.kind)) continue;
        PyObject* name = (names.*row.name).get();
        PyObject* fn = nullptr;
        Ref wrapped;
        if (row.owner == Owner::Pathlib) {
            fn = dict_item(d, name);
            // Whatever calls itself an lru_cache wrapper: its __wrapped__ is
            // read only where the reading runs no code.
            if (row.kind == Kind::Cached) {
                if (fn && std::strcmp(Py_TYPE(fn)->tp_name, "functools._lru_cache_wrapper") == 0 &&
                    is_plain_instance_attribute(fn, names.dunder_wrapped.get())) {
                    wrapped = get_attr_named(fn, names.dunder_wrapped.get());
                    if (!wrapped) PyErr_Clear();
                }
                fn = wrapped.get();
            }
        } else if (static_cast<std::size_t>(row.owner) < std::size(owners) &&
                   owners[static_cast<int>(row.owner)]) {
            fn = type_function(owners[static_cast<int>(row.owner)], name, row.kind);
        }
        bool known = has_shape(s, fn, row.qualname, row.shapes[0]);
        if (!known && row.shapes[1].names) {
            known = has_shape(s, fn, row.qualname, row.shapes[1]);
            if (known) follows_symlinks = true;
        }
        if (!known) {
            s.walk_declined = contract::reason_of(row);
            return;
        }
    }
    WalkScope& w = s.walk;
    PyObject* const held[] = {d,
                              s.builtins_dict.get(),
                              PyModule_GetDict(s.os_module.get()),
                              selectors[0],
                              selectors[1],
                              selectors[2]};
    for (int i = 0; i < 6; ++i) s.walk_refs[i].set(Ref::borrow(held[i]));
    w.pathlib_dict = held[0];
    w.builtins_dict = held[1];
    w.os_dict = held[2];
    w.sys_module = s.sys_module.get();
    w.posix_path = reinterpret_cast<PyTypeObject*>(s.posix_path.get());
    w.recursive = reinterpret_cast<PyTypeObject*>(selectors[0]);
    w.wildcard = reinterpret_cast<PyTypeObject*>(selectors[1]);
    w.terminating = reinterpret_cast<PyTypeObject*>(selectors[2]);
    w.is_dir_follows_symlinks = follows_symlinks;
}

bool snapshot_holds(const State& s) {
    return s.snapshot && s.watched.unchanged();
}

bool verify(State& s) {
    clear_snapshot(s);
    s.snapshot = true;
    s.declined = Declined::None;
    auto decline = [&s](Declined why) {
        s.declined = why;
        return false;
    };
    if (!capture(s)) {
        s.snapshot = false;  // try again at the next call
        return decline(Declined::ModuleMissing);
    }
    Verifier v(s);
    PyObject* pathlib_dict = s.pathlib_dict.get();
    // The builtins are those pathlib's functions were made with (each
    // verified function must have the same), not whatever sys.modules holds.
    PyObject* fspath = type_attr(s.pure_path.get(), names.dunder_fspath.get());
    if (!fspath || !PyFunction_Check(fspath)) {
        s.snapshot = false;  // nothing is watched yet: look again at the next call
        return decline(contract::reason_of(*contract::row_named("PurePath.__fspath__")));
    }
    s.builtins_dict.set(Ref::borrow(reinterpret_cast<PyFunctionObject*>(fspath)->func_builtins));
    PyObject* builtins = v.builtins_dict();
    PyObject* os_dict = PyModule_GetDict(s.os_module.get());
    PyObject* sys_dict = PyModule_GetDict(s.sys_module.get());
    if (!v.watch(pathlib_dict) || !v.watch(builtins) || !v.watch(os_dict) || !v.watch(sys_dict))
        return decline(Declined::NamespaceKeys);
    // The types are watched before anything is checked, so that a failed
    // check is looked at again once they change. A lookup gives a type whose
    // tag was cleared a new one.
    for (PyObject* type : {s.posix_path.get(), s.flavour_type.get(), s.stat_result.get()}) {
        type_attr(type, names.dunder_init.get());
        v.watch(reinterpret_cast<PyTypeObject*>(type));
    }
    if (s.watched.types() != 3) return decline(Declined::SnapshotFull);

    if (!verify_rows(s, v)) return false;
    verify_walk(s, v);

    // Making the flavour's instance dict may have collected garbage, and so
    // run code: what was read must still stand.
    s.result = snapshot_holds(s);
    return s.result || decline(Declined::Changed);
}

// ---- Path helpers ---------------------------------------------------------

PyObject* drv_of(PyObject* p) {
    return slot_at(p, verified->slot.drv);
}
PyObject* root_of(PyObject* p) {
    return slot_at(p, verified->slot.root);
}
PyObject* parts_of(PyObject* p) {
    return slot_at(p, verified->slot.parts);
}

bool str_equal(PyObject* a, PyObject* b) {
    if (a == b) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    return n == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), n * PyUnicode_KIND(a)) == 0;
}

bool all_exact_str(PyObject* list) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(list, i))) return false;
    return true;
}

// relative_to works on [drv, root] + parts[1:] for an anchored path, parts
// otherwise; these give that list's length and items without making it.
struct AbsParts {
    PyObject* drv;
    PyObject* root;
    PyObject* parts;
    bool anchored;

    explicit AbsParts(PyObject* path)
        : drv(drv_of(path)),
          root(root_of(path)),
          parts(parts_of(path)),
          anchored(PyUnicode_GET_LENGTH(root_of(path)) != 0) {}
    Py_ssize_t size() const {
        const Py_ssize_t n = PyList_GET_SIZE(parts);
        if (!anchored) return n;
        return 2 + (n > 1 ? n - 1 : 0);
    }
    PyObject* at(Py_ssize_t i) const {
        if (!anchored) return PyList_GET_ITEM(parts, i);
        if (i == 0) return drv;
        if (i == 1) return root;
        return PyList_GET_ITEM(parts, i - 1);
    }
};

// _from_parsed_parts(drv, root, parts): object.__new__(PosixPath), then the
// three slots. Takes over parts.
Ref from_parsed_parts(PyObject* drv, PyObject* root, Ref parts) {
    if (!parts) return {};
    auto* type = reinterpret_cast<PyTypeObject*>(verified->posix_path.get());
    Ref args = Ref::steal(PyTuple_New(0));
    if (!args) return {};
    Ref made = Ref::steal(PyBaseObject_Type.tp_new(type, args.get(), nullptr));
    if (!made) return {};
    set_slot(made.get(), verified->slot.drv, drv);
    set_slot(made.get(), verified->slot.root, root);
    Py_XSETREF(slot_at(made.get(), verified->slot.parts), parts.release());
    return made;
}

// _cparts: the cached casefolded parts, or (on POSIX) the parts list itself,
// then cached. Null when the cache holds something the short cuts do not
// handle.
PyObject* cparts(PyObject* path) {
    PyObject*& cached = slot_at(path, verified->slot.cparts);
    if (!cached) set_slot(path, verified->slot.cparts, parts_of(path));
    if (!PyList_CheckExact(cached) || !all_exact_str(cached)) return nullptr;
    return cached;
}

}  // namespace

bool pathlib_unchanged() {
    // A finaliser that runs after sys.modules or gc.callbacks went away (late
    // in finalisation) finds pathlib's namespace cleared: the generic path
    // raises there as pathlib's code does.
    if (!capi::interpreter_whole()) return guards::declined(Declined::Finalizing);
    PyThreadState* ts = PyThreadState_Get();
    // A trace or profile function would see pathlib's frames.
    if (capi::frames_observed(ts)) return guards::declined(Declined::Tracer);
    if (!verified) {
        verified = new (std::nothrow) State;
        if (!verified) return guards::declined(Declined::VerifyFailed);
    }
    if (snapshot_holds(*verified)) return verified->result || guards::declined(verified->declined);
    // Callers ask with their own exception pending (a step that failed, about
    // to be reported): it is set aside while verifying and put back unchanged.
    // An error of verification's own is dropped, and the answer is no until
    // the next call verifies again.
    capi::SavedException pending;
    const bool ok = verify(*verified);
    if (!PyErr_Occurred()) return ok || guards::declined(verified->declined);
    PyErr_Clear();
    verified->snapshot = false;
    verified->result = false;
    verified->declined = Declined::VerifyFailed;
    return guards::declined(Declined::VerifyFailed);
}

const WalkScope* walk_scope() {
    if (!verified || !verified->result) return nullptr;
    if (verified->walk_declined != Declined::None) {
        guards::decline(verified->walk_declined);
        return nullptr;
    }
    return &verified->walk;
}

bool is_pathlib_function(PyObject* func, const char* qualname) {
    if (!func || !Py_IS_TYPE(func, &PyFunction_Type) || !verified || !verified->pathlib_dict)
        return false;
    auto* f = reinterpret_cast<PyFunctionObject*>(func);
    return f->func_globals == verified->pathlib_dict.get() &&
           equals_ascii(f->func_qualname, qualname);
}

bool instance_dict_is_str_keyed(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    PyObject* dict = nullptr;
    if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) {
        if (capi::managed_values_inline(obj)) return true;
        dict = capi::managed_dict(obj);
    } else if (type->tp_dictoffset > 0) {
        dict =
            *reinterpret_cast<PyObject* const*>(reinterpret_cast<char*>(obj) + type->tp_dictoffset);
    } else if (type->tp_dictoffset < 0) {
        return false;
    }
    return !dict || str_keyed(dict);
}

bool is_plain(PyObject* path) {
    if (!verified || !verified->result ||
        Py_TYPE(path) != reinterpret_cast<PyTypeObject*>(verified->posix_path.get()))
        return false;
    PyObject* drv = drv_of(path);
    PyObject* root = root_of(path);
    PyObject* parts = parts_of(path);
    PyObject* str = slot_at(path, verified->slot.str);
    return drv && PyUnicode_CheckExact(drv) && root && PyUnicode_CheckExact(root) && parts &&
           PyList_CheckExact(parts) && all_exact_str(parts) && (!str || PyUnicode_CheckExact(str));
}

Result<void> Root::set(PyObject* path) {
    using R = Result<void>;
    clear();
    if (!is_plain(path)) return R::generic();
    PyObject* drv = drv_of(path);
    PyObject* root = root_of(path);
    PyObject* parts = parts_of(path);
    // Parts that parse to themselves: no drive on POSIX, the root "/" or "//"
    // standing first, and names that are not empty, not "." and hold no "/".
    if (PyUnicode_GET_LENGTH(drv) != 0) return R::generic();
    const bool anchored = PyUnicode_GET_LENGTH(root) != 0;
    Py_ssize_t first = 0;
    if (anchored) {
        if (!equals_ascii(root, "/") && !equals_ascii(root, "//")) return R::generic();
        if (PyList_GET_SIZE(parts) == 0 || !str_equal(PyList_GET_ITEM(parts, 0), root))
            return R::generic();
        first = 1;
    }
    for (Py_ssize_t i = first; i < PyList_GET_SIZE(parts); ++i) {
        PyObject* part = PyList_GET_ITEM(parts, i);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(part);
        if (n == 0 || (n == 1 && PyUnicode_READ_CHAR(part, 0) == '.')) return R::generic();
        if (PyUnicode_FindChar(part, '/', 0, n, 1) != -1) return R::generic();
    }
    // held_: the root's _parts list and its _root; counts_: the number of
    // leading components an item's parts must share with the root's (drive
    // and root counted apart, as relative_to counts them), and the last slot
    // of an item's _parts compared with the root's (the same index whether
    // or not the root is anchored).
    path_ = Ref::borrow(path);
    held_[0] = Ref::borrow(parts);
    held_[1] = Ref::borrow(root);
    counts_[0] = anchored ? 1 + PyList_GET_SIZE(parts) : PyList_GET_SIZE(parts);
    counts_[1] = PyList_GET_SIZE(parts) > 0 ? PyList_GET_SIZE(parts) - 1 : 0;
    return R::done();
}

namespace {

// Whether item's absolute parts start with the n components of a root with
// those parts and that anchor (relative_to's test).
bool below(const AbsParts& item, Py_ssize_t n, PyObject* root_parts, PyObject* anchor) {
    if (n == 0) return !item.anchored && PyUnicode_GET_LENGTH(item.drv) == 0;
    if (item.size() < n) return false;
    const bool anchored = PyUnicode_GET_LENGTH(anchor) != 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* want;
        if (!anchored)
            want = PyList_GET_ITEM(root_parts, i);
        else if (i == 0)
            want = verified->empty.get();
        else if (i == 1)
            want = anchor;
        else
            want = PyList_GET_ITEM(root_parts, i - 1);
        PyObject* have = item.at(i);
        if (have != want && (!PyUnicode_CheckExact(have) || !str_equal(have, want))) return false;
    }
    return true;
}

}  // namespace

Result<Py_ssize_t> relative_depth(const Root& root, PyObject* item) {
    // Only what relative_to reads of the item matters here: its slots, and the
    // components it compares with the root's. The rest of its parts only go
    // into the relative path, whose length is all that is asked.
    if (Py_TYPE(item) != reinterpret_cast<PyTypeObject*>(verified->posix_path.get())) return {};
    PyObject* drv = drv_of(item);
    PyObject* anchor = root_of(item);
    PyObject* parts = parts_of(item);
    if (!drv || !PyUnicode_CheckExact(drv) || !anchor || !PyUnicode_CheckExact(anchor) || !parts ||
        !PyList_CheckExact(parts))
        return {};
    const AbsParts abs(item);
    const Py_ssize_t n = root.counts_[0];
    if (!below(abs, n, root.held_[0].get(), root.held_[1].get())) return {};
    return Result<Py_ssize_t>::done(abs.size() - n);
}

void prefetch_for_depth(const Root& root, PyObject* const* items, Py_ssize_t index,
                        Py_ssize_t size) {
    constexpr Py_ssize_t kStage = 16;  // items between stages: about one memory latency of work
    auto* type = reinterpret_cast<PyTypeObject*>(verified->posix_path.get());
    if (index + 3 * kStage < size) {
        char* object = reinterpret_cast<char*>(items[index + 3 * kStage]);
        __builtin_prefetch(object);
        __builtin_prefetch(object + verified->slot.parts);
    }
    if (index + 2 * kStage < size) {
        PyObject* item = items[index + 2 * kStage];
        if (Py_TYPE(item) == type)
            if (PyObject* parts = parts_of(item)) __builtin_prefetch(parts);
    }
    if (index + kStage < size) {
        PyObject* item = items[index + kStage];
        if (Py_TYPE(item) == type) {
            PyObject* parts = parts_of(item);
            if (parts && PyList_CheckExact(parts)) {
                // Every line of the slots compared with the root's: even a
                // few slots span two lines about half the time.
                PyObject** storage = reinterpret_cast<PyListObject*>(parts)->ob_item;
                const Py_ssize_t last = std::min(root.counts_[1], PyList_GET_SIZE(parts) - 1);
                constexpr Py_ssize_t kPerLine = 64 / sizeof(PyObject*);
                for (Py_ssize_t k = 0; k < last; k += kPerLine) __builtin_prefetch(storage + k);
                if (last >= 0) __builtin_prefetch(storage + last);
            }
        }
    }
}

PyObject* parts_list(PyObject* path) {
    return parts_of(path);
}

Result<Ref> relative_path(const Root& root, PyObject* item) {
    const AbsParts abs(item);
    const Py_ssize_t n = root.counts_[0];
    if (!below(abs, n, root.held_[0].get(), root.held_[1].get())) return {};
    const Py_ssize_t size = abs.size();
    Ref parts = Ref::steal(PyList_New(size - n));
    if (!parts) return Result<Ref>::error();
    for (Py_ssize_t i = n; i < size; ++i) {
        PyObject* part = abs.at(i);
        Py_INCREF(part);
        PyList_SET_ITEM(parts.get(), i - n, part);
    }
    PyObject* empty = verified->empty.get();
    Ref path = from_parsed_parts(empty, n == 1 ? abs.root : empty, std::move(parts));
    return path ? Result<Ref>::done(std::move(path)) : Result<Ref>::error();
}

Result<Ref> make_child(PyObject* parent, PyObject* name) {
    PyObject* parts = parts_of(parent);
    const Py_ssize_t n = PyList_GET_SIZE(parts);
    Ref child = Ref::steal(PyList_New(n + 1));
    if (!child) return Result<Ref>::error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* part = PyList_GET_ITEM(parts, i);
        Py_INCREF(part);
        PyList_SET_ITEM(child.get(), i, part);
    }
    Py_INCREF(name);
    PyList_SET_ITEM(child.get(), n, name);
    Ref path = from_parsed_parts(drv_of(parent), root_of(parent), std::move(child));
    return path ? Result<Ref>::done(std::move(path)) : Result<Ref>::error();
}

// hash(tuple(items)) for a list of exact str, without making the tuple:
// 3.11's tuple hash (xxHash's mixing of the items' hashes), so that no
// allocation that could set off a collection comes between the walk's last
// check and the path it hands out.
namespace {
Py_hash_t tuple_hash_of(PyObject* items) {
    static_assert(sizeof(Py_uhash_t) == 8, "the 64-bit constants of the tuple hash");
    constexpr Py_uhash_t kPrime1 = 11400714785074694791ULL;
    constexpr Py_uhash_t kPrime2 = 14029467366897019727ULL;
    constexpr Py_uhash_t kPrime5 = 2870177450012600261ULL;
    const Py_ssize_t n = PyList_GET_SIZE(items);
    Py_uhash_t acc = kPrime5;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_hash_t lane = PyObject_Hash(PyList_GET_ITEM(items, i));
        if (lane == -1) return -1;
        acc += static_cast<Py_uhash_t>(lane) * kPrime2;
        acc = (acc << 31) | (acc >> 33);
        acc *= kPrime1;
    }
    acc += static_cast<Py_uhash_t>(n) ^ (kPrime5 ^ 3527539UL);
    if (acc == static_cast<Py_uhash_t>(-1)) return 1546275796;
    return static_cast<Py_hash_t>(acc);
}
}  // namespace

Result<Py_hash_t> hash(PyObject* path) {
    using R = Result<Py_hash_t>;
    auto through_hash = [path] {  // as cached, or as the cache holds it: through __hash__
        const Py_hash_t h = PyObject_Hash(path);
        return h == -1 ? R::error() : R::done(h);
    };
    if (slot_at(path, verified->slot.hash)) return through_hash();
    PyObject* parts = cparts(path);
    if (!parts) return through_hash();
    const Py_hash_t h = tuple_hash_of(parts);
    if (h == -1) return R::error();
    Ref value = Ref::steal(PyLong_FromSsize_t(h));
    if (!value) return R::error();
    set_slot(path, verified->slot.hash, value.get());
    return R::done(h);
}

bool hash_cached_as(PyObject* path, Py_hash_t hash) {
    PyObject* cached = slot_at(path, verified->slot.hash);
    if (!cached || !PyLong_CheckExact(cached)) return false;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(cached, &overflow);
    return !overflow && value == hash;
}

Result<Ref> equality_key(PyObject* path) {
    PyObject* parts = cparts(path);
    if (!parts) return {};
    Ref key = Ref::steal(PyList_AsTuple(parts));
    return key ? Result<Ref>::done(std::move(key)) : Result<Ref>::error();
}

namespace {

// drv + root + "/".join(parts[first:]) in one allocation, for two or more
// joined parts: then the join, and so the whole, is a new string, as it is
// in pathlib's code (a join of one part gives that part itself, which
// pathlib's _str would then be). Its kind is the widest of the pieces', as
// join and concatenation choose it.
PyObject* format_joined(PyObject* drv, PyObject* root, PyObject* parts, Py_ssize_t first) {
    const Py_ssize_t n = PyList_GET_SIZE(parts);
    Py_ssize_t length = PyUnicode_GET_LENGTH(drv) + PyUnicode_GET_LENGTH(root) + (n - first - 1);
    Py_UCS4 widest =
        std::max<Py_UCS4>(PyUnicode_MAX_CHAR_VALUE(drv), PyUnicode_MAX_CHAR_VALUE(root));
    for (Py_ssize_t i = first; i < n; ++i) {
        PyObject* part = PyList_GET_ITEM(parts, i);
        if (PyUnicode_GET_LENGTH(part) > PY_SSIZE_T_MAX - length) return PyErr_NoMemory();
        length += PyUnicode_GET_LENGTH(part);
        widest = std::max<Py_UCS4>(widest, PyUnicode_MAX_CHAR_VALUE(part));
    }
    PyObject* text = PyUnicode_New(length, widest);
    if (!text) return nullptr;
    Py_ssize_t at = 0;
    auto put = [&](PyObject* piece) {
        const Py_ssize_t size = PyUnicode_GET_LENGTH(piece);
        if (PyUnicode_KIND(piece) == PyUnicode_KIND(text))
            std::memcpy(static_cast<char*>(PyUnicode_DATA(text)) + at * PyUnicode_KIND(text),
                        PyUnicode_DATA(piece), size * PyUnicode_KIND(text));
        else  // widening only: it cannot fail
            PyUnicode_CopyCharacters(text, at, piece, 0, size);
        at += size;
    };
    put(drv);
    put(root);
    for (Py_ssize_t i = first; i < n; ++i) {
        if (i > first) PyUnicode_WRITE(PyUnicode_KIND(text), PyUnicode_DATA(text), at++, '/');
        put(PyList_GET_ITEM(parts, i));
    }
    return text;
}

}  // namespace

Result<Ref> str(PyObject* path) {
    using R = Result<Ref>;
    PyObject* cached = slot_at(path, verified->slot.str);
    if (cached) return R::done(Ref::borrow(cached));
    PyObject* drv = drv_of(path);
    PyObject* root = root_of(path);
    PyObject* parts = parts_of(path);
    const bool anchored = PyUnicode_GET_LENGTH(drv) || PyUnicode_GET_LENGTH(root);
    if (PyList_GET_SIZE(parts) - anchored >= 2) {
        PyObject* text = format_joined(drv, root, parts, anchored);
        if (!text) return R::error();
        set_slot(path, verified->slot.str, text);
        return R::done(Ref::steal(text));
    }
    Ref text;
    if (anchored) {
        Ref rest = Ref::steal(PyList_GetSlice(parts, 1, PY_SSIZE_T_MAX));
        Ref joined = rest ? Ref::steal(PyUnicode_Join(verified->slash.get(), rest.get())) : Ref();
        Ref anchor = joined ? Ref::steal(PyUnicode_Concat(drv, root)) : Ref();
        if (anchor) text = Ref::steal(PyUnicode_Concat(anchor.get(), joined.get()));
    } else {
        text = Ref::steal(PyUnicode_Join(verified->slash.get(), parts));
    }
    if (!text) return R::error();
    if (PyUnicode_GET_LENGTH(text.get()) == 0) text = Ref::borrow(verified->dot.get());
    set_slot(path, verified->slot.str, text.get());
    return R::done(std::move(text));
}

Result<Ref> parent(PyObject* path) {
    using R = Result<Ref>;
    PyObject* drv = drv_of(path);
    PyObject* root = root_of(path);
    PyObject* parts = parts_of(path);
    const Py_ssize_t n = PyList_GET_SIZE(parts);
    if (n == 1 && (PyUnicode_GET_LENGTH(drv) || PyUnicode_GET_LENGTH(root)))
        return R::done(Ref::borrow(path));
    Ref made =
        from_parsed_parts(drv, root, Ref::steal(PyList_GetSlice(parts, 0, n > 0 ? n - 1 : 0)));
    return made ? R::done(std::move(made)) : R::error();
}

Result<Ref> name(PyObject* path) {
    using R = Result<Ref>;
    PyObject* parts = parts_of(path);
    const Py_ssize_t n = PyList_GET_SIZE(parts);
    const bool anchored = PyUnicode_GET_LENGTH(drv_of(path)) || PyUnicode_GET_LENGTH(root_of(path));
    if (n == (anchored ? 1 : 0)) return R::done(Ref::borrow(verified->empty.get()));
    if (n == 0) return R::generic();  // pathlib's own IndexError
    return R::done(Ref::borrow(PyList_GET_ITEM(parts, n - 1)));
}

Result<bool> less(PyObject* a, PyObject* b) {
    PyObject* left = cparts(a);
    PyObject* right = left ? cparts(b) : nullptr;
    if (!left || !right) return Result<bool>::generic();
    const Py_ssize_t n = PyList_GET_SIZE(left), m = PyList_GET_SIZE(right);
    for (Py_ssize_t i = 0; i < n && i < m; ++i) {
        PyObject* x = PyList_GET_ITEM(left, i);
        PyObject* y = PyList_GET_ITEM(right, i);
        if (str_equal(x, y)) continue;
        return Result<bool>::done(PyUnicode_Compare(x, y) < 0);
    }
    return Result<bool>::done(n < m);
}

namespace {

// stat(2) following symlinks, as os.stat makes it. On Linux through the
// system call itself, which is what the C library's stat does: the wheels
// are built to run on C libraries older than the one they are built on,
// and the stat symbol of newer ones would tie them to it.
int stat_path(const char* path, struct stat* st) {
#if defined(__linux__) && defined(SYS_newfstatat)
    return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, st, 0));
#else
    return stat(path, st);
#endif
}

}  // namespace

Result<bool> file_test(PyObject* path, FileTest test) {
    using R = Result<bool>;
    // os.stat(self) converts through __fspath__, that is str(self), first.
    Result<Ref> made = str(path);
    if (made.failed()) return R::error();
    Ref text = std::move(made.value);
    Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(text.get()));
    if (!encoded) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return R::error();
        PyErr_Clear();  // a name the file system cannot take: pathlib says False
        return R::done(false);
    }
    const char* bytes = PyBytes_AS_STRING(encoded.get());
    if (std::strlen(bytes) != static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())))
        return R::done(false);  // os.stat's ValueError for an embedded null byte
    struct stat st;
    int result;
    int error = 0;
    Py_BEGIN_ALLOW_THREADS
    result = stat_path(bytes, &st);
    if (result != 0) error = errno;
    Py_END_ALLOW_THREADS
    if (result != 0) {
        if (error == ENOENT || error == ENOTDIR || error == EBADF || error == ELOOP)
            return R::done(false);
        return R::generic();  // pathlib raises it: let its own call do so
    }
    return R::done(test == FileTest::File ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode));
}

}  // namespace dv::plain

#endif  // DV_PATHLIB_311
