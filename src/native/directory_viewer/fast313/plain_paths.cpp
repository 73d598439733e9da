// 3.13's and 3.14's plain paths: what the module verifies about their pathlib
// before it takes a native short cut (the rows of fast313/contract.cpp), and
// the short cuts themselves.
//
// A path of these versions parses itself lazily: PurePath.__init__ keeps the
// strings given in _raw_paths, and _drv, _root and _tail_cached are filled
// (all three at once) the first time drive, root or _tail is read; _str,
// _str_normcase_cached, _parts_normcase_cached and _hash are caches filled by
// str(), ==, < and hash(). The paths rglob yields have _raw_paths and _str
// only. Each short cut leaves every path it reads with the slots pathlib's
// code would leave set, holding what that code would put there.
#include "directory_viewer/fast/plain_paths.hpp"

#include "common/capi/version_api.hpp"
#if DV_PATHLIB_313

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "common/guards/decline_log.hpp"
#include "common/guards/reads.hpp"
#include "common/guards/watch.hpp"
#include "directory_viewer/fast/contract.hpp"
#include "directory_viewer/names.hpp"

namespace dv::plain {

using contract::Expect;
using contract::Kind;
using contract::Owner;
using contract::Row;
using guards::Declined;
using guards::dict_item;
using guards::is_builtin_of;
using guards::loaded_module;
using guards::str_keyed;

namespace {

// The layouts of property, classmethod and staticmethod objects (not
// exported; unchanged from 3.11 to 3.14). Each use is checked against the
// public attribute at verification.
struct PropertyLayout {
    PyObject_HEAD PyObject* prop_get;
    PyObject* prop_set;
    PyObject* prop_del;
    PyObject* prop_doc;
    PyObject* prop_name;
    int getter_doc;
};
struct WrapperLayout {  // classmethod and staticmethod
    PyObject_HEAD PyObject* callable;
    PyObject* dict;
};

constexpr guards::Capacity kWatched{.types = 0, .dicts = 48, .pins = 200};

struct Offsets {
    Py_ssize_t raw_paths = 0, drv = 0, root = 0, tail = 0, str = 0, normcase = 0,
               parts_normcase = 0, hash = 0;
};

// Everything verified, and what was seen when it was verified.
struct State {
    bool captured = false;
    // local: the module that defines the paths (3.13 pathlib._local, 3.14
    // pathlib); abc: where with_segments lives (3.13 pathlib._abc, else local).
    ProcessRef local_dict, abc_dict, collections_abc_dict, itertools_dict, abc_module_dict,
        genericpath_dict, stat_dict, stat_module, stat_result, posix_path, pure_path, path,
        path_parents, posixpath, os_module, sys_module, empty, dot, slash;
    ProcessRef builtins_dict;  // the builtins pathlib's functions run with, as verified last

    bool snapshot = false;
    bool result = false;
    guards::Snapshot<kWatched> watched;

    Offsets slot;
    PyObject* splitroot = nullptr;  // posix._path_splitroot_ex, held by posixpath's dict
    PyObject* intern = nullptr;     // 3.13: sys.intern, held by sys's dict
    Declined declined = Declined::None;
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

bool exact_module(PyObject* obj) {
    return obj && PyModule_CheckExact(obj);
}

PyObject* module_dict(PyObject* module) {
    return exact_module(module) ? PyModule_GetDict(module) : nullptr;
}

PyObject* type_attr(PyObject* type, PyObject* name) {
    return capi::type_lookup(reinterpret_cast<PyTypeObject*>(type), name);
}

Ref get_attr_named(PyObject* obj, PyObject* name) {
    return Ref::steal(PyObject_GetAttr(obj, name));
}

// ---- Verification -------------------------------------------------------

// What the module reads once: the objects themselves. Verified again at every
// change, so a name rebound later only makes verification fail.
bool capture(State& s) {
    if (s.captured) return true;
    PyObject* pathlib = loaded_module(names.pathlib.get());
    PyObject* package = module_dict(pathlib);
    if (!str_keyed(package)) return false;
    PyObject* pure_path = dict_item(package, names.PurePath.get());
    if (!pure_path || !PyType_Check(pure_path)) return false;
    // The module pathlib's paths are defined in: the globals of their __str__.
    PyObject* str_fn = type_attr(pure_path, names.dunder_str.get());
    if (!str_fn || !Py_IS_TYPE(str_fn, &PyFunction_Type)) return false;
    PyObject* local = PyFunction_GET_GLOBALS(str_fn);
    if (!str_keyed(local) || dict_item(local, names.PurePath.get()) != pure_path) return false;
    PyObject* posix_path = dict_item(local, names.PosixPath.get());
    PyObject* path = dict_item(local, names.Path.get());
    PyObject* parents = dict_item(local, names._PathParents.get());
    PyObject* posixpath = dict_item(local, names.posixpath.get());
    PyObject* os_module = dict_item(local, names.os.get());
    PyObject* sys_module = loaded_module(names.sys.get());
    if (!posix_path || !PyType_Check(posix_path) ||
        dict_item(package, names.PosixPath.get()) != posix_path || !path || !PyType_Check(path) ||
        !parents || !PyType_Check(parents) || !exact_module(posixpath) ||
        !exact_module(os_module) || !exact_module(sys_module))
        return false;
    PyObject* with_segments = type_attr(pure_path, names.with_segments.get());
    if (!with_segments || !Py_IS_TYPE(with_segments, &PyFunction_Type)) return false;
    PyObject* abc = PyFunction_GET_GLOBALS(with_segments);
    if (abc != local && abc != module_dict(loaded_module(names.pathlib_abc.get()))) return false;
    PyObject* collections_abc = module_dict(loaded_module(names._collections_abc.get()));
    PyObject* itertools = module_dict(loaded_module(names.itertools.get()));
    PyObject* abc_module = module_dict(loaded_module(names.abc.get()));
    PyObject* genericpath = module_dict(loaded_module(names.genericpath.get()));
    PyObject* stat_module = loaded_module(names.stat.get());
    PyObject* os_dict = module_dict(os_module);
    PyObject* stat_result =
        str_keyed(os_dict) ? dict_item(os_dict, names.stat_result.get()) : nullptr;
    if (!collections_abc || !itertools || !abc_module || !genericpath || !stat_module ||
        !stat_result || !PyType_Check(stat_result))
        return false;
    Ref slash = Ref::steal(PyUnicode_FromString("/"));
    Ref empty = Ref::steal(PyUnicode_FromString(""));
    Ref dot = Ref::steal(PyUnicode_FromString("."));
    if (!slash || !empty || !dot) {
        PyErr_Clear();
        return false;
    }
    s.local_dict.set(Ref::borrow(local));
    s.abc_dict.set(Ref::borrow(abc));
    s.collections_abc_dict.set(Ref::borrow(collections_abc));
    s.itertools_dict.set(Ref::borrow(itertools));
    s.abc_module_dict.set(Ref::borrow(abc_module));
    s.genericpath_dict.set(Ref::borrow(genericpath));
    s.stat_module.set(Ref::borrow(stat_module));
    s.stat_dict.set(Ref::borrow(module_dict(stat_module)));
    s.stat_result.set(Ref::borrow(stat_result));
    s.posix_path.set(Ref::borrow(posix_path));
    s.pure_path.set(Ref::borrow(pure_path));
    s.path.set(Ref::borrow(path));
    s.path_parents.set(Ref::borrow(parents));
    s.posixpath.set(Ref::borrow(posixpath));
    s.os_module.set(Ref::borrow(os_module));
    s.sys_module.set(Ref::borrow(sys_module));
    s.slash.set(std::move(slash));
    s.empty.set(std::move(empty));
    s.dot.set(std::move(dot));
    s.captured = true;
    return true;
}

void clear_snapshot(State& s) {
    s.snapshot = false;
    s.result = false;
    s.watched.clear();
    s.splitroot = s.intern = nullptr;
}

class Verifier {
  public:
    explicit Verifier(State& s) : s_(s) {}

    // A dict the checks look things up in: its lookups must run no code.
    bool watch(PyObject* dict) { return str_keyed(dict) && s_.watched.watch(dict); }
    bool pin(PyObject* owner, PyObject* const* field) { return s_.watched.pin(owner, field); }

    // The function of the row: pathlib's own (its globals one of the
    // namespaces the row's owner allows, its builtins the verified ones, its
    // name the row's), with its code of the shape this version's pathlib has,
    // and its code, defaults and closure pinned. Leaves `why` set when it is
    // not.
    bool function(PyObject* fn, const Row& row, Declined& why) {
        why = contract::reason_of(row);
        if (!fn || !Py_IS_TYPE(fn, &PyFunction_Type)) return false;
        auto* f = reinterpret_cast<PyFunctionObject*>(fn);
        if (!allowed_globals(row.owner, f->func_globals) ||
            f->func_builtins != s_.builtins_dict.get() ||
            PyUnicode_Compare(f->func_name, (names.*row.name).get()) != 0) {
            PyErr_Clear();
            return false;
        }
        if (!pin(fn, &f->func_code) || !pin(fn, &f->func_defaults) ||
            !pin(fn, &f->func_kwdefaults) || !pin(fn, &f->func_closure)) {
            why = Declined::SnapshotFull;
            return false;
        }
        const contract::Shape* shape = nullptr;
        for (const contract::Shape& each : row.shapes)
            if (contract::of_this_version(each)) shape = &each;
        // Pathlib's own function with other code: another release of it.
        if (!shape || !guards::has_shape(reinterpret_cast<PyCodeObject*>(f->func_code), *shape)) {
            why = Declined::PathlibRelease;
            return false;
        }
        const Py_ssize_t n = f->func_defaults ? PyTuple_GET_SIZE(f->func_defaults) : 0;
        if (n != row.defaults) return false;
        if (row.kwdefaults ? !(f->func_kwdefaults && watch(f->func_kwdefaults))
                           : f->func_kwdefaults != nullptr)
            return false;
        if (row.expect == Expect::SuperCell) return super_cell(fn, f->func_closure);
        return f->func_closure == nullptr;
    }

  private:
    bool allowed_globals(Owner owner, PyObject* globals) const {
        switch (owner) {
            case Owner::Parser:  // posixpath's own, or genericpath's it takes in
                return globals == module_dict(s_.posixpath.get()) ||
                       globals == s_.genericpath_dict.get();
            case Owner::PathParents:
                return globals == s_.local_dict.get() || globals == s_.collections_abc_dict.get();
            default:
                return globals == s_.local_dict.get() || globals == s_.abc_dict.get();
        }
    }

    // No closure, or (3.13's Path.__init__, for super()) one cell holding Path.
    bool super_cell(PyObject* fn, PyObject* closure) {
        if (!closure) return true;
        if (!PyTuple_CheckExact(closure) || PyTuple_GET_SIZE(closure) != 1) return false;
        PyObject* cell = PyTuple_GET_ITEM(closure, 0);
        if (!PyCell_Check(cell)) return false;
        auto* c = reinterpret_cast<PyCellObject*>(cell);
        (void)fn;
        return c->ob_ref == s_.path.get() && pin(cell, &c->ob_ref);
    }

    State& s_;
};

// The object an `Is` row expects; null for an expectation of another kind.
PyObject* expected_object(const State& s, Expect expect) {
    switch (expect) {
        case Expect::PurePath:
            return s.pure_path.get();
        case Expect::PathClass:
            return s.path.get();
        case Expect::PosixPathClass:
            return s.posix_path.get();
        case Expect::PosixpathModule:
            return s.posixpath.get();
        case Expect::PathParentsType:
            return s.path_parents.get();
        case Expect::OsModule:
            return s.os_module.get();
        case Expect::SysModule:
            return s.sys_module.get();
        case Expect::EnumerateType:
            return reinterpret_cast<PyObject*>(&PyEnum_Type);
        case Expect::StrType:
            return reinterpret_cast<PyObject*>(&PyUnicode_Type);
        case Expect::TypeType:
            return reinterpret_cast<PyObject*>(&PyType_Type);
        case Expect::ObjectType:
            return reinterpret_cast<PyObject*>(&PyBaseObject_Type);
        case Expect::SuperType:
            return reinterpret_cast<PyObject*>(&PySuper_Type);
        case Expect::SliceType:
            return reinterpret_cast<PyObject*>(&PySlice_Type);
        case Expect::BytesType:
            return reinterpret_cast<PyObject*>(&PyBytes_Type);
        case Expect::StatModuleObject:
            return s.stat_module.get();
        case Expect::OSError:
            return PyExc_OSError;
        case Expect::ValueError:
            return PyExc_ValueError;
        case Expect::AttributeError:
            return PyExc_AttributeError;
        case Expect::IndexError:
            return PyExc_IndexError;
        case Expect::NoneValue:
            return Py_None;
        default:
            return nullptr;
    }
}

const char* module_of(Expect expect) {
    switch (expect) {
        case Expect::BuiltinsModule:
            return "builtins";
        case Expect::PosixModule:
            return "posix";
        case Expect::SysFunctions:
            return "sys";
        case Expect::StatModule:
            return "_stat";
        default:
            return nullptr;
    }
}

Py_ssize_t* slot_offset(Offsets& o, ProcessRef InternedNames::* name) {
    struct Field {
        ProcessRef InternedNames::* name;
        Py_ssize_t Offsets::* offset;
    };
    static constexpr Field kFields[] = {
        {&InternedNames::_raw_paths, &Offsets::raw_paths},
        {&InternedNames::_drv, &Offsets::drv},
        {&InternedNames::_root, &Offsets::root},
        {&InternedNames::_tail_cached, &Offsets::tail},
        {&InternedNames::_str, &Offsets::str},
        {&InternedNames::_str_normcase_cached, &Offsets::normcase},
        {&InternedNames::_parts_normcase_cached, &Offsets::parts_normcase},
        {&InternedNames::_hash, &Offsets::hash}};
    for (const Field& field : kFields)
        if (field.name == name) return &(o.*field.offset);
    return nullptr;
}

// What the row's name finds where its owner is; null when nothing is there.
PyObject* found_by(const State& s, const Row& row) {
    PyObject* name = (names.*row.name).get();
    switch (row.owner) {
        case Owner::PosixPath:
            return type_attr(s.posix_path.get(), name);
        case Owner::PurePath:
            return type_attr(s.pure_path.get(), name);
        case Owner::PurePathOwn:
            return dict_item(reinterpret_cast<PyTypeObject*>(s.pure_path.get())->tp_dict, name);
        case Owner::PathParents:
            return type_attr(s.path_parents.get(), name);
        case Owner::Pathlib:
            return dict_item(s.local_dict.get(), name);
        case Owner::PathlibAbc:
            return dict_item(s.abc_dict.get(), name);
        case Owner::Parser:
            return dict_item(module_dict(s.posixpath.get()), name);
        case Owner::Builtins:
            // As pathlib's code reads it: a global of that name would stand first
            // (pathlib's, or posixpath's for the parser's functions).
            if (dict_item(s.local_dict.get(), name) || dict_item(s.abc_dict.get(), name) ||
                dict_item(module_dict(s.posixpath.get()), name) ||
                dict_item(s.genericpath_dict.get(), name))
                return nullptr;
            return dict_item(s.builtins_dict.get(), name);
        case Owner::Os:
            return dict_item(module_dict(s.os_module.get()), name);
        case Owner::Sys:
            return dict_item(module_dict(s.sys_module.get()), name);
        case Owner::GenericPath:
            return dict_item(s.genericpath_dict.get(), name);
        case Owner::StatModule:
            return dict_item(s.stat_dict.get(), name);
        case Owner::StatResult:
            return type_attr(s.stat_result.get(), name);
        default:
            return nullptr;
    }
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

// The function a descriptor row names, with the descriptor's field pinned.
PyObject* function_in(Verifier& v, PyObject* descr, Kind kind, PyObject* attr_name) {
    if (!descr) return nullptr;
    PyTypeObject* type = kind == Kind::ClassMethod    ? &PyClassMethod_Type
                         : kind == Kind::StaticMethod ? &PyStaticMethod_Type
                         : kind == Kind::Property     ? &PyProperty_Type
                                                      : nullptr;
    if (!type) return descr;
    if (!Py_IS_TYPE(descr, type)) return nullptr;
    PyObject* const* field = kind == Kind::Property
                                 ? &reinterpret_cast<PropertyLayout*>(descr)->prop_get
                                 : &reinterpret_cast<WrapperLayout*>(descr)->callable;
    // The layout read against the public attribute (property.fget, __func__).
    Ref public_view = get_attr_named(descr, attr_name);
    if (!public_view) PyErr_Clear();
    if (public_view.get() != *field || !v.pin(descr, field)) return nullptr;
    return *field;
}

bool own_check_holds(State& s, Verifier& v, const Row& row, PyObject* found) {
    switch (row.expect) {
        case Expect::PlainLayout: {
            PyObject* cls = s.posix_path.get();
            auto* type = reinterpret_cast<PyTypeObject*>(cls);
            return v.pin(cls, reinterpret_cast<PyObject* const*>(&cls->ob_type)) &&
                   Py_IS_TYPE(cls, &PyType_Type) && type->tp_getattro == PyObject_GenericGetAttr &&
                   type->tp_setattro == PyObject_GenericSetAttr && type->tp_dictoffset == 0 &&
                   !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) &&
                   !PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT);
        }
        case Expect::PathBases313:  // the walk's row: the same MRO, which it checks its way
        case Expect::PathMro: {
            // 3.13: PosixPath, Path, PathBase, PurePosixPath, PurePath,
            // PurePathBase, object; 3.14 without the two bases of pathlib._abc.
            PyObject* local = s.local_dict.get();
            PyObject* abc = s.abc_dict.get();
            PyObject* const with_abc[] = {s.posix_path.get(),
                                          s.path.get(),
                                          dict_item(abc, names.PathBase.get()),
                                          dict_item(local, names.PurePosixPath.get()),
                                          s.pure_path.get(),
                                          dict_item(abc, names.PurePathBase.get()),
                                          reinterpret_cast<PyObject*>(&PyBaseObject_Type)};
            PyObject* const plain[] = {
                s.posix_path.get(), s.path.get(), dict_item(local, names.PurePosixPath.get()),
                s.pure_path.get(), reinterpret_cast<PyObject*>(&PyBaseObject_Type)};
            const bool separate = abc != local;
            PyObject* const* bases = separate ? with_abc : plain;
            const Py_ssize_t n = separate ? 7 : 5;
            PyObject* mro = reinterpret_cast<PyTypeObject*>(s.posix_path.get())->tp_mro;
            if (!mro || !PyTuple_CheckExact(mro) || PyTuple_GET_SIZE(mro) != n) return false;
            for (Py_ssize_t i = 0; i < n; ++i)
                if (!bases[i] || PyTuple_GET_ITEM(mro, i) != bases[i]) return false;
            return true;
        }
        case Expect::PathParentsLayout: {
            // An ABCMeta class (abc's own, watched) whose first base is
            // Sequence, with generic attribute access: `in` reaches Sequence's
            // __contains__ and __iter__ through the class.
            PyObject* cls = s.path_parents.get();
            auto* type = reinterpret_cast<PyTypeObject*>(cls);
            PyObject* meta = dict_item(s.abc_module_dict.get(), names.ABCMeta.get());
            PyObject* sequence = dict_item(s.collections_abc_dict.get(), names.Sequence.get());
            PyObject* mro = type->tp_mro;
            return meta && reinterpret_cast<PyObject*>(Py_TYPE(cls)) == meta &&
                   v.pin(cls, reinterpret_cast<PyObject* const*>(&cls->ob_type)) &&
                   PyType_Check(meta) &&
                   s.watched.watch_namespaces(reinterpret_cast<PyTypeObject*>(meta)) && sequence &&
                   mro && PyTuple_CheckExact(mro) && PyTuple_GET_SIZE(mro) > 1 &&
                   PyTuple_GET_ITEM(mro, 1) == sequence &&
                   type->tp_getattro == PyObject_GenericGetAttr;
        }
        case Expect::IgnoredErrnos:
            return ignored_errnos_genuine(found);
        case Expect::StModeFirstField:
            return found && Py_IS_TYPE(found, &PyMemberDescr_Type) &&
                   reinterpret_cast<PyMemberDescrObject*>(found)->d_member->offset ==
                       static_cast<Py_ssize_t>(offsetof(PyTupleObject, ob_item));
        case Expect::FollowSymlinksTrue: {
            if (!found || !Py_IS_TYPE(found, &PyFunction_Type)) return false;
            PyObject* kwdefaults = reinterpret_cast<PyFunctionObject*>(found)->func_kwdefaults;
            return str_keyed(kwdefaults) && PyDict_GET_SIZE(kwdefaults) == 1 &&
                   dict_item(kwdefaults, names.follow_symlinks.get()) == Py_True &&
                   v.watch(kwdefaults);
        }
        case Expect::PosixSplitroot:
            if (!is_builtin_of(found, "posix", "_path_splitroot_ex")) return false;
            s.splitroot = found;
            return true;
        default:
            return false;
    }
}

bool row_holds(State& s, Verifier& v, const Row& row, Declined& why) {
    why = contract::reason_of(row);
    PyObject* found = found_by(s, row);
    switch (row.kind) {
        case Kind::Function:
            return v.function(found, row, why);
        case Kind::ClassMethod:
        case Kind::StaticMethod:
            return v.function(function_in(v, found, row.kind, names.dunder_func.get()), row, why);
        case Kind::Property:
            return v.function(function_in(v, found, row.kind, names.fget.get()), row, why);
        case Kind::Cached:
        case Kind::Code:  // the walk's own rows (fast313/walk_guards.*)
            return false;
        case Kind::Is:
            if (row.expect == Expect::ChainType) {
                // itertools.chain itself: a static type, or from 3.12 an immutable
                // heap type of itertools (no class statement makes one), and the
                // one itertools holds.
                if (!found || !PyType_Check(found)) return false;
                auto* type = reinterpret_cast<PyTypeObject*>(found);
                return (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) ||
                        PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE)) &&
                       std::strcmp(type->tp_name, "itertools.chain") == 0 &&
                       found == dict_item(s.itertools_dict.get(), names.chain.get());
            }
            return found && found == expected_object(s, row.expect);
        case Kind::Builtin: {
            const char* module = module_of(row.expect);
            const char* name = PyUnicode_AsUTF8((names.*row.name).get());
            if (!name) PyErr_Clear();
            if (!module || !name || !is_builtin_of(found, module, name)) return false;
            if (row.name == &InternedNames::intern) s.intern = found;
            return true;
        }
        case Kind::Text:
            return equals_ascii(found, row.expect == Expect::Slash ? "/" : "");
        case Kind::Slot: {
            Py_ssize_t* offset = slot_offset(s.slot, row.name);
            if (!offset || !found || !Py_IS_TYPE(found, &PyMemberDescr_Type)) return false;
            auto* m = reinterpret_cast<PyMemberDescrObject*>(found);
            if (m->d_common.d_type != reinterpret_cast<PyTypeObject*>(s.pure_path.get()) ||
                m->d_member->type != capi::kMemberObjectEx || m->d_member->flags != 0)
                return false;
            *offset = m->d_member->offset;
            return true;
        }
        case Kind::Own:
            return own_check_holds(s, v, row, found);
    }
    return false;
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
    // The builtins are those pathlib's functions were made with (each
    // verified function must have the same), not whatever sys.modules holds.
    PyObject* str_fn = type_attr(s.pure_path.get(), names.dunder_str.get());
    if (!str_fn || !Py_IS_TYPE(str_fn, &PyFunction_Type)) {
        s.snapshot = false;  // nothing is watched yet: look again at the next call
        return decline(contract::reason_of(*contract::row_named("PurePath.__str__")));
    }
    s.builtins_dict.set(Ref::borrow(reinterpret_cast<PyFunctionObject*>(str_fn)->func_builtins));
    PyObject* const dicts[] = {s.local_dict.get(),
                               s.abc_dict.get(),
                               s.builtins_dict.get(),
                               module_dict(s.posixpath.get()),
                               module_dict(s.os_module.get()),
                               module_dict(s.sys_module.get()),
                               s.collections_abc_dict.get(),
                               s.abc_module_dict.get(),
                               s.genericpath_dict.get(),
                               s.stat_dict.get()};
    for (PyObject* dict : dicts) {
        if (!str_keyed(dict)) return decline(Declined::NamespaceKeys);
        if (!s.watched.watch(dict)) return decline(guards::dict_watch_failure());
    }
    // The types are watched before anything is checked, so that a failed
    // check is looked at again once they change: by their namespaces, since
    // the tests (and a patching process) can use up a class's version tags.
    for (PyObject* type : {s.posix_path.get(), s.path_parents.get(), s.stat_result.get()})
        if (!s.watched.watch_namespaces(reinterpret_cast<PyTypeObject*>(type)))
            return decline(guards::dict_watch_failure());
    for (std::size_t i = 0; i < contract::kRowCount; ++i) {
        const Row& row = contract::kRows[i];
        if (!contract::of_this_version(row) || !(row.ops & contract::kPlainPaths)) continue;
        Declined why;
        if (!row_holds(s, v, row, why)) return decline(why);
    }
    if (!s.splitroot || (DV_PYTHON_MINOR == 13 && !s.intern)) return decline(Declined::Changed);
    // Copying a namespace or reading an attribute may have collected
    // garbage, and so run code: what was read must still stand.
    s.result = snapshot_holds(s);
    return s.result || decline(Declined::Changed);
}

// ---- Path helpers ---------------------------------------------------------

PyObject* raw_paths_of(PyObject* p) {
    return slot_at(p, verified->slot.raw_paths);
}
PyObject* drv_of(PyObject* p) {
    return slot_at(p, verified->slot.drv);
}
PyObject* root_of(PyObject* p) {
    return slot_at(p, verified->slot.root);
}
PyObject* tail_of(PyObject* p) {
    return slot_at(p, verified->slot.tail);
}
PyObject* str_of(PyObject* p) {
    return slot_at(p, verified->slot.str);
}
PyObject* normcase_of(PyObject* p) {
    return slot_at(p, verified->slot.normcase);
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

bool unset_or_str(PyObject* value) {
    return !value || PyUnicode_CheckExact(value);
}

// The path's slots hold what pathlib's code puts there, so that the short
// cuts read them as that code would: _raw_paths a list of str, the parsed
// slots all unset or all set (drive and root str, the tail a list of str),
// the caches unset or of their types.
bool slots_plain(PyObject* path) {
    PyObject* raw = raw_paths_of(path);
    if (!raw || !PyList_CheckExact(raw)) return false;
    PyObject* drv = drv_of(path);
    PyObject* root = root_of(path);
    PyObject* tail = tail_of(path);
    if (drv || root || tail) {
        if (!drv || !PyUnicode_CheckExact(drv) || !root || !PyUnicode_CheckExact(root) || !tail ||
            !PyList_CheckExact(tail) || !all_exact_str(tail))
            return false;
    } else if (!all_exact_str(raw)) {
        return false;
    }
    PyObject* parts = slot_at(path, verified->slot.parts_normcase);
    PyObject* hash = slot_at(path, verified->slot.hash);
    return unset_or_str(str_of(path)) && unset_or_str(normcase_of(path)) &&
           (!parts || PyList_CheckExact(parts)) && (!hash || PyLong_CheckExact(hash));
}

// What a path's drive, root and _tail properties store: its own slots when
// set, else _parse_path(_raw_path): posixpath's splitroot (the builtin
// itself), the rest split at "/" without empty and "." parts, each part
// interned on 3.13 (sys.intern itself). 0, or -1 with an exception (a name
// splitroot refuses, memory).
struct Parsed {
    Ref drv, root, tail;
};

// _raw_path: '' for no raw paths, the one there is, else posixpath.join of
// them: a part starting with "/" starts afresh, and "/" goes between two
// parts unless the text so far is empty or ends with one. Only the text
// counts (it is parsed, then dropped). A new reference, or null with an
// exception.
Ref raw_path(PyObject* raw) {
    const Py_ssize_t n = PyList_GET_SIZE(raw);
    if (n == 0) return Ref::borrow(verified->empty.get());
    Ref path = Ref::borrow(PyList_GET_ITEM(raw, 0));
    for (Py_ssize_t i = 1; i < n && path; ++i) {
        PyObject* part = PyList_GET_ITEM(raw, i);
        const Py_ssize_t length = PyUnicode_GET_LENGTH(path.get());
        if ((PyUnicode_GET_LENGTH(part) && PyUnicode_READ_CHAR(part, 0) == '/') || !length) {
            path = Ref::borrow(part);
        } else if (PyUnicode_READ_CHAR(path.get(), length - 1) == '/') {
            path = Ref::steal(PyUnicode_Concat(path.get(), part));
        } else {
            Ref with_sep = Ref::steal(PyUnicode_Concat(verified->slash.get(), part));
            path = with_sep ? Ref::steal(PyUnicode_Concat(path.get(), with_sep.get())) : Ref();
        }
    }
    return path;
}

int parsed(PyObject* path, Parsed& out) {
    if (tail_of(path)) {
        out = {Ref::borrow(drv_of(path)), Ref::borrow(root_of(path)), Ref::borrow(tail_of(path))};
        return 0;
    }
    PyObject* raw = raw_paths_of(path);
    PyObject* empty = verified->empty.get();
    Ref drv = Ref::borrow(empty), root = Ref::borrow(empty);
    Ref rel;
    Ref joined = raw_path(raw);
    if (!joined) return -1;
    PyObject* text = joined.get();
    if (PyUnicode_GET_LENGTH(text) != 0) {
        Ref split = Ref::steal(PyObject_Vectorcall(verified->splitroot, &text, 1, nullptr));
        if (!split) return -1;
        if (!PyTuple_CheckExact(split.get()) || PyTuple_GET_SIZE(split.get()) != 3) {
            PyErr_SetString(PyExc_SystemError, "splitroot gave no triple");
            return -1;
        }
        drv = Ref::borrow(PyTuple_GET_ITEM(split.get(), 0));
        root = Ref::borrow(PyTuple_GET_ITEM(split.get(), 1));
        rel = Ref::borrow(PyTuple_GET_ITEM(split.get(), 2));
    }
    Ref tail = Ref::steal(PyList_New(0));
    if (!tail) return -1;
    if (rel) {
        Ref pieces = Ref::steal(PyUnicode_Split(rel.get(), verified->slash.get(), -1));
        if (!pieces) return -1;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pieces.get()); ++i) {
            PyObject* piece = PyList_GET_ITEM(pieces.get(), i);
            const Py_ssize_t n = PyUnicode_GET_LENGTH(piece);
            if (n == 0 || (n == 1 && PyUnicode_READ_CHAR(piece, 0) == '.')) continue;
            Ref part = Ref::borrow(piece);
            if (verified->intern) {
                part = Ref::steal(PyObject_Vectorcall(verified->intern, &piece, 1, nullptr));
                if (!part) return -1;
            }
            if (PyList_Append(tail.get(), part.get()) < 0) return -1;
        }
    }
    out = {std::move(drv), std::move(root), std::move(tail)};
    return 0;
}

void store(PyObject* path, const Parsed& p) {
    if (tail_of(path)) return;
    set_slot(path, verified->slot.drv, p.drv.get());
    set_slot(path, verified->slot.root, p.root.get());
    set_slot(path, verified->slot.tail, p.tail.get());
}

// The path parsed into its slots, as the properties leave it.
int parse(PyObject* path) {
    if (tail_of(path)) return 0;
    Parsed p;
    if (parsed(path, p) < 0) return -1;
    store(path, p);
    return 0;
}

// _format_parsed_parts(drv, root, tail) on POSIX: drv + root + "/".join(tail)
// with an anchor, else "/".join(tail) (splitdrive never finds a drive). A new
// reference, or null with an exception.
PyObject* format_parts(PyObject* drv, PyObject* root, PyObject* tail) {
    Ref joined = Ref::steal(PyUnicode_Join(verified->slash.get(), tail));
    if (!joined) return nullptr;
    if (PyUnicode_GET_LENGTH(drv) == 0 && PyUnicode_GET_LENGTH(root) == 0) return joined.release();
    Ref anchor = Ref::steal(PyUnicode_Concat(drv, root));
    return anchor ? PyUnicode_Concat(anchor.get(), joined.get()) : nullptr;
}

// str(path): _str, or the formatted parts (or "."), then cached in _str.
// Borrowed (the path holds it), or null with an exception.
PyObject* path_str(PyObject* path) {
    if (PyObject* cached = str_of(path)) return cached;
    if (parse(path) < 0) return nullptr;
    Ref text = Ref::steal(format_parts(drv_of(path), root_of(path), tail_of(path)));
    if (!text) return nullptr;
    if (PyUnicode_GET_LENGTH(text.get()) == 0) text = Ref::borrow(verified->dot.get());
    set_slot(path, verified->slot.str, text.get());
    return str_of(path);
}

// _str_normcase: on POSIX str(path) itself, cached in _str_normcase_cached.
PyObject* path_normcase(PyObject* path) {
    if (PyObject* cached = normcase_of(path)) return cached;
    PyObject* text = path_str(path);
    if (!text) return nullptr;
    set_slot(path, verified->slot.normcase, text);
    return text;
}

// A new path as _from_parsed_parts(drv, root, tail) makes it (through
// with_segments, that is PosixPath(text)): _raw_paths [text], _str text or
// ".", then _drv, _root and _tail_cached. Takes over tail.
Ref from_parsed_parts(PyObject* drv, PyObject* root, Ref tail) {
    if (!tail) return {};
    Ref text = Ref::steal(format_parts(drv, root, tail.get()));
    if (!text) return {};
    Ref raw = Ref::steal(PyList_New(1));
    if (!raw) return {};
    Py_INCREF(text.get());
    PyList_SET_ITEM(raw.get(), 0, text.get());
    auto* type = reinterpret_cast<PyTypeObject*>(verified->posix_path.get());
    Ref args = Ref::steal(PyTuple_New(0));
    if (!args) return {};
    Ref made = Ref::steal(PyBaseObject_Type.tp_new(type, args.get(), nullptr));
    if (!made) return {};
    PyObject* shown = PyUnicode_GET_LENGTH(text.get()) ? text.get() : verified->dot.get();
    Py_XSETREF(slot_at(made.get(), verified->slot.raw_paths), raw.release());
    set_slot(made.get(), verified->slot.str, shown);
    set_slot(made.get(), verified->slot.drv, drv);
    set_slot(made.get(), verified->slot.root, root);
    Py_XSETREF(slot_at(made.get(), verified->slot.tail), tail.release());
    return made;
}

}  // namespace

bool pathlib_unchanged() {
    // A finaliser run while the interpreter finalizes may find pathlib's
    // namespace cleared: the generic path raises there as pathlib's code does.
    if (!capi::interpreter_whole()) return guards::declined(Declined::Finalizing);
    // A trace or profile function or a monitoring tool would see pathlib's frames.
    if (capi::frames_observed(PyThreadState_Get())) return guards::declined(Declined::Tracer);
    if (!verified) {
        verified = new (std::nothrow) State;
        if (!verified) return guards::declined(Declined::VerifyFailed);
    }
    if (snapshot_holds(*verified)) return verified->result || guards::declined(verified->declined);
    capi::SavedException pending;
    const bool ok = verify(*verified);
    if (!PyErr_Occurred()) return ok || guards::declined(verified->declined);
    PyErr_Clear();
    verified->snapshot = false;
    verified->result = false;
    verified->declined = Declined::VerifyFailed;
    return guards::declined(Declined::VerifyFailed);
}

bool is_plain(PyObject* path) {
    return verified && verified->result &&
           Py_TYPE(path) == reinterpret_cast<PyTypeObject*>(verified->posix_path.get()) &&
           slots_plain(path);
}

bool is_plain_instance_attribute(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr || capi::type_lookup(type, name)) return false;
    PyObject* dict = nullptr;
    if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) {
        // Null while the values are inline: keyed by the class's shared keys.
        dict = capi::managed_dict(obj);
    } else if (type->tp_dictoffset > 0) {
        dict =
            *reinterpret_cast<PyObject* const*>(reinterpret_cast<char*>(obj) + type->tp_dictoffset);
    } else if (type->tp_dictoffset < 0) {
        return false;
    }
    return !dict || str_keyed(dict);
}

// What relative_to reads of the root, made without touching it (the root is
// left as it is until a relative_to would run): held_[0] its _tail list, [1]
// its _str_normcase, [2] its drive and root joined (its anchor); counts_[0]
// the tail's length. The root's slots are filled as relative_to fills them
// when an item is taken against it (`touch`).
struct RootParts {
    static PyObject* tail(const Root& r) { return r.held_[0].get(); }
    static PyObject* text(const Root& r) { return r.held_[1].get(); }
    static PyObject* anchor(const Root& r) { return r.held_[2].get(); }

    // relative_to parses the root (other.parents) and caches its text (==).
    static void touch(const Root& r) {
        PyObject* path = r.path_.get();
        if (normcase_of(path) && tail_of(path)) return;
        if (!tail_of(path)) {
            // Parsed as Root::set parsed it: the drive and the root are the
            // anchor's parts (drive always "" on POSIX).
            set_slot(path, verified->slot.drv, verified->empty.get());
            set_slot(path, verified->slot.root, r.held_[2].get());
            set_slot(path, verified->slot.tail, r.held_[0].get());
        }
        if (!normcase_of(path)) {
            if (!str_of(path)) set_slot(path, verified->slot.str, r.held_[1].get());
            set_slot(path, verified->slot.normcase, r.held_[1].get());
        }
    }
};

Result<void> Root::set(PyObject* path) {
    using R = Result<void>;
    clear();
    if (!is_plain(path)) return R::generic();
    // Only a root whose text is what its parts format to is taken: then an
    // item lies below it exactly when the item's anchor and leading parts
    // are the root's (relative_to compares texts).
    Parsed p;
    if (parsed(path, p) < 0) {
        PyErr_Clear();  // relative_to meets it again and raises it
        return R::generic();
    }
    if (PyUnicode_GET_LENGTH(p.drv.get()) != 0) return R::generic();
    Ref formatted = Ref::steal(format_parts(p.drv.get(), p.root.get(), p.tail.get()));
    if (!formatted) return R::error();
    if (PyUnicode_GET_LENGTH(formatted.get()) == 0) formatted = Ref::borrow(verified->dot.get());
    // The text == reads: the cached one, else str(root)'s (its _str, else formatted).
    PyObject* text = normcase_of(path) ? normcase_of(path) : str_of(path);
    if (text && !str_equal(text, formatted.get())) return R::generic();
    path_ = Ref::borrow(path);
    held_[0] = std::move(p.tail);
    held_[1] = text ? Ref::borrow(text) : std::move(formatted);
    held_[2] = std::move(p.root);
    counts_[0] = PyList_GET_SIZE(held_[0].get());
    return R::done();
}

namespace {

// How many leading parts of item's tail are the root's, when item lies below
// the root (or is it): -1 when it does not, as relative_to tells it; the
// item parsed and its text cached as relative_to leaves it. -2 with an
// exception.
Py_ssize_t below(const Root& root, PyObject* item) {
    RootParts::touch(root);
    if (parse(item) < 0) return -2;
    PyObject* text = path_normcase(item);
    if (!text) return -2;
    PyObject* root_tail = RootParts::tail(root);
    PyObject* tail = tail_of(item);
    const Py_ssize_t n = PyList_GET_SIZE(root_tail);
    const Py_ssize_t m = PyList_GET_SIZE(tail);
    // `root == item`, else `root in item.parents`: a parent's text is its
    // parts formatted, equal to the root's exactly when its anchor and parts
    // are the root's; either way relative_to then takes the parts after the
    // root's. The parents are asked first: an item below the root has its
    // answer there without its text being read.
    bool parent = m > n && PyUnicode_GET_LENGTH(drv_of(item)) == 0 &&
                  str_equal(root_of(item), RootParts::anchor(root));
    for (Py_ssize_t i = 0; parent && i < n; ++i)
        parent = str_equal(PyList_GET_ITEM(tail, i), PyList_GET_ITEM(root_tail, i));
    if (parent) return n;
    return str_equal(text, RootParts::text(root)) && n <= m ? n : -1;
}

}  // namespace

namespace {

// The collector paused: an allocation then runs no gc callback or finaliser,
// so no Python code runs while it lasts.
class CollectorPause {
  public:
    CollectorPause() : was_enabled_(PyGC_Disable()) {}
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }

  private:
    int was_enabled_;
};

}  // namespace

Result<Py_ssize_t> relative_depth(const Root& root, PyObject* item) {
    using R = Result<Py_ssize_t>;
    if (Py_TYPE(item) != reinterpret_cast<PyTypeObject*>(verified->posix_path.get()))
        return R::generic();
    // Its callers read the item list without references until code may run:
    // parsing an item (or caching its text) allocates, and must not collect.
    // An item parsed and compared before needs only what relative_to reads
    // then: its parsed slots and its cached text (the other slots go unread).
    PyObject* drv = drv_of(item);
    PyObject* anchor = root_of(item);
    PyObject* tail = tail_of(item);
    PyObject* text = normcase_of(item);
    Py_ssize_t n;
    if (tail && text && PyUnicode_CheckExact(text) && drv && PyUnicode_CheckExact(drv) && anchor &&
        PyUnicode_CheckExact(anchor) && PyList_CheckExact(tail) && all_exact_str(tail)) {
        n = below(root, item);
    } else if (!slots_plain(item)) {
        return R::generic();
    } else {
        CollectorPause pause;
        n = below(root, item);
    }
    if (n == -2) {
        PyErr_Clear();  // memory: the generic call meets it again and raises it
        return R::generic();
    }
    if (n < 0) return R::generic();
    return R::done(PyList_GET_SIZE(tail_of(item)) - n);
}

void prefetch_for_depth(const Root&, PyObject* const* items, Py_ssize_t index, Py_ssize_t size) {
    // Stages a few items apart, each reading only what an earlier stage asked
    // for: the item, its tail list and text, the list's storage, then every
    // part (3.14 does not intern them: each item's are objects of its own,
    // and relative_to reads all but the last).
    constexpr Py_ssize_t kStage = 8;
    auto* type = reinterpret_cast<PyTypeObject*>(verified->posix_path.get());
    if (index + 3 * kStage < size) __builtin_prefetch(items[index + 3 * kStage]);
    if (index + 2 * kStage < size) {
        PyObject* item = items[index + 2 * kStage];
        if (Py_TYPE(item) == type) {
            if (PyObject* tail = tail_of(item)) __builtin_prefetch(tail);
            if (PyObject* text = normcase_of(item)) __builtin_prefetch(text);
        }
    }
    if (index + kStage < size) {
        PyObject* item = items[index + kStage];
        PyObject* tail = Py_TYPE(item) == type ? tail_of(item) : nullptr;
        if (tail && PyList_CheckExact(tail)) {
            PyObject** storage = reinterpret_cast<PyListObject*>(tail)->ob_item;
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(tail); k += 8)
                __builtin_prefetch(storage + k);
        }
    }
    if (index + kStage / 2 < size) {
        PyObject* item = items[index + kStage / 2];
        PyObject* tail = Py_TYPE(item) == type ? tail_of(item) : nullptr;
        if (tail && PyList_CheckExact(tail))
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(tail); ++k)
                __builtin_prefetch(PyList_GET_ITEM(tail, k));
    }
}

PyObject* parts_list(PyObject* path) {
    return tail_of(path);
}

Result<Ref> relative_path(const Root& root, PyObject* item) {
    using R = Result<Ref>;
    const Py_ssize_t n = below(root, item);
    if (n == -2) {
        PyErr_Clear();  // the generic call meets it again and raises it as pathlib does
        return R::generic();
    }
    if (n < 0) return R::generic();
    PyObject* tail = tail_of(item);
    Ref parts = Ref::steal(PyList_GetSlice(tail, n, PyList_GET_SIZE(tail)));
    PyObject* empty = verified->empty.get();
    Ref path = from_parsed_parts(empty, empty, std::move(parts));
    return path ? R::done(std::move(path)) : R::error();
}

Result<Ref> make_child(PyObject*, PyObject*) {
    return {};
}

Result<Py_hash_t> hash(PyObject* path) {
    using R = Result<Py_hash_t>;
    if (!slot_at(path, verified->slot.hash)) {
        PyObject* text = path_normcase(path);
        if (!text) return R::error();
        const Py_hash_t h = PyObject_Hash(text);
        if (h == -1) return R::error();
        Ref value = Ref::steal(PyLong_FromSsize_t(h));
        if (!value) return R::error();
        set_slot(path, verified->slot.hash, value.get());
        return R::done(h);
    }
    const Py_hash_t h = PyObject_Hash(path);  // as cached, through __hash__
    return h == -1 ? R::error() : R::done(h);
}

bool hash_cached_as(PyObject* path, Py_hash_t hash) {
    PyObject* cached = slot_at(path, verified->slot.hash);
    if (!cached || !PyLong_CheckExact(cached)) return false;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(cached, &overflow);
    return !overflow && value == hash;
}

Result<Ref> equality_key(PyObject* path) {
    // == compares the _str_normcase of both (and their parser, the same).
    PyObject* text = path_normcase(path);
    return text ? Result<Ref>::done(Ref::borrow(text)) : Result<Ref>::error();
}

Result<Ref> str(PyObject* path) {
    using R = Result<Ref>;
    if (PyObject* text = path_str(path)) return R::done(Ref::borrow(text));
    // A name splitroot refuses, or memory: pathlib's own __str__ raises it.
    PyErr_Clear();
    Ref text = Ref::steal(PyObject_Str(path));
    return text ? R::done(std::move(text)) : R::error();
}

Result<Ref> parent(PyObject* path) {
    using R = Result<Ref>;
    if (parse(path) < 0) return R::error();
    PyObject* tail = tail_of(path);
    const Py_ssize_t n = PyList_GET_SIZE(tail);
    if (n == 0) return R::done(Ref::borrow(path));
    Ref made =
        from_parsed_parts(drv_of(path), root_of(path), Ref::steal(PyList_GetSlice(tail, 0, n - 1)));
    return made ? R::done(std::move(made)) : R::error();
}

Result<Ref> name(PyObject* path) {
    using R = Result<Ref>;
    if (parse(path) < 0) {
        PyErr_Clear();  // memory: the attribute read meets it again and raises it
        return R::generic();
    }
    PyObject* tail = tail_of(path);
    const Py_ssize_t n = PyList_GET_SIZE(tail);
    return R::done(Ref::borrow(n ? PyList_GET_ITEM(tail, n - 1) : verified->empty.get()));
}

namespace {

// _parts_normcase: _str_normcase split at "/", cached in
// _parts_normcase_cached. Null when the cache holds something the short cut
// does not handle; -1 (in *failed) with an exception.
PyObject* parts_normcase(PyObject* path, bool* failed) {
    PyObject* cached = slot_at(path, verified->slot.parts_normcase);
    if (!cached) {
        PyObject* text = path_normcase(path);
        Ref split = text ? Ref::steal(PyUnicode_Split(text, verified->slash.get(), -1)) : Ref();
        if (!split) {
            *failed = true;
            return nullptr;
        }
        set_slot(path, verified->slot.parts_normcase, split.get());
        cached = split.get();
    }
    return PyList_CheckExact(cached) && all_exact_str(cached) ? cached : nullptr;
}

}  // namespace

Result<bool> less(PyObject* a, PyObject* b) {
    bool failed = false;
    PyObject* left = parts_normcase(a, &failed);
    PyObject* right = left ? parts_normcase(b, &failed) : nullptr;
    if (failed) PyErr_Clear();  // memory: the generic comparison meets it again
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
    PyObject* text = path_str(path);
    if (!text) {
        PyErr_Clear();  // the method meets it again and raises it as pathlib does
        return R::generic();
    }
    Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(text));
    if (!encoded) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return R::error();
        PyErr_Clear();  // a name the file system cannot take: False on both versions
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
        // 3.14's os.path.isfile and isdir say False for every OSError; 3.13's
        // PathBase methods for those _ignore_error names, and raise the rest.
        if (DV_PYTHON_MINOR >= 14 || error == ENOENT || error == ENOTDIR || error == EBADF ||
            error == ELOOP)
            return R::done(false);
        return R::generic();  // pathlib raises it: let its own call do so
    }
    return R::done(test == FileTest::File ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode));
}

const WalkScope* walk_scope() {
    return nullptr;
}

bool is_pathlib_function(PyObject* func, const char* qualname) {
    if (!func || !Py_IS_TYPE(func, &PyFunction_Type) || !verified || !verified->captured)
        return false;
    auto* f = reinterpret_cast<PyFunctionObject*>(func);
    return (f->func_globals == verified->local_dict.get() ||
            f->func_globals == verified->abc_dict.get()) &&
           equals_ascii(f->func_qualname, qualname);
}

}  // namespace dv::plain

#endif  // DV_PATHLIB_313
