// The plain-path short cuts for 3.12's pathlib, and what the module verifies
// before it takes one (fast/plain_paths.hpp says what each stands in for).
//
// 3.12's paths parse lazily: a path made from strings holds only _raw_paths
// until drive, root or _tail is read. relative_to makes a new path of the
// other, lists its parents, and asks is_relative_to, which compares the
// case-normalised str of a third copy with the item's and with each of the
// item's parents (functools.cache's `_is_case_sensitive` asked for each);
// the result is a path of raw strings, parsed again (every component through
// sys.intern) when its parts are read. The short cuts leave the same traces:
// the item's _str and _str_normcase_cached, the cache's hit count, and the
// interned components, and nothing else.
#include "directory_viewer/fast/plain_paths.hpp"

#include "common/capi/version_api.hpp"
#if DV_PATHLIB_312

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

using guards::Declined;
using guards::dict_item;
using guards::is_builtin_of;
using guards::loaded_module;
using guards::str_keyed;

namespace {

// The layouts of property, classmethod and staticmethod objects in 3.12 (not
// exported). Each use is checked against the public attribute at verification.
struct PropertyLayout {
    PyObject_HEAD PyObject* prop_get;
    PyObject* prop_set;
    PyObject* prop_del;
    PyObject* prop_doc;
    PyObject* prop_name;
    int getter_doc;
};
struct CallableWrapperLayout {  // classmethod and staticmethod alike
    PyObject_HEAD PyObject* callable;
    PyObject* dict;
};

// functools' lru_cache wrapper of 3.12 (_functoolsmodule.c, not exported):
// checked against the type's size, dict and weak reference offsets, its
// __wrapped__ and its unbounded, untyped form before its hit count is read.
struct LruLinkLayout {
    PyObject_HEAD void* prev;
    void* next;
    Py_hash_t hash;
    PyObject* key;
    PyObject* result;
};
struct LruCacheLayout {
    LruLinkLayout root;
    void* wrapper;
    int typed;
    PyObject* cache;
    Py_ssize_t hits;
    PyObject* func;
    Py_ssize_t maxsize;
    Py_ssize_t misses;
    PyObject* kwd_mark;
    PyTypeObject* lru_list_elem_type;
    PyObject* cache_info_type;
    PyObject* dict;
    PyObject* weakreflist;
};

// What the verdict rests on: pathlib's, os's, sys's, posixpath's and
// collections.abc's namespaces, the builtins, the case cache, pathlib's two
// classes, and the fields of the functions and descriptors the short cuts
// stand in for.
constexpr guards::Capacity kWatched{.types = 4, .dicts = 10, .pins = 128};

struct Offsets {
    Py_ssize_t raw = 0, drv = 0, root = 0, tail = 0, str = 0, normcase = 0, pnormcase = 0, hash = 0;
};

// Everything verified, and what was seen when it was verified.
struct State {
    bool captured = false;
    ProcessRef pathlib_dict, posix_path, pure_posix_path, pure_path, path_parents, os_module,
        sys_module, posixpath_module, ntpath_module, abc_module, stat_result, slash, dot, empty,
        case_key;
    ProcessRef builtins_dict;  // the builtins pathlib's functions run with, as verified last
    // The str values known to be interned: 3.12 makes every interned str
    // immortal, so once one is, an equal one stays interned for good.
    ProcessRef interned;
    // The last absolute root parsed, by its text (a copy), and what it parsed
    // to: new strings of the module's own, the same for every equal text
    // (a walk sets its root again for each entry). `root_interned`: the parts
    // went through intern_piece once.
    ProcessRef root_text, root_anchor, root_parts, root_str;
    bool root_interned = false;

    bool snapshot = false;
    bool result = false;
    guards::Snapshot<kWatched> watched;

    Offsets slot;
    LruCacheLayout* case_cache = nullptr;  // borrowed: pathlib's dict holds it while verified
    Declined declined = Declined::None;    // why the last verification said no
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

bool str_equal(PyObject* a, PyObject* b) {
    if (a == b) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    return n == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), n * PyUnicode_KIND(a)) == 0;
}

PyObject* type_attr(PyObject* type, PyObject* name) {
    return capi::type_lookup(reinterpret_cast<PyTypeObject*>(type), name);
}

Ref get_attr_named(PyObject* obj, PyObject* name) {
    return Ref::steal(PyObject_GetAttr(obj, name));
}

bool exact_module(PyObject* obj) {
    return obj && PyModule_CheckExact(obj);
}

PyObject* module_dict(PyObject* module) {
    return PyModule_GetDict(module);
}

// ---- Verification -------------------------------------------------------

using contract::Expect;
using contract::Kind;
using contract::Owner;
using contract::Row;

class Verifier {
  public:
    explicit Verifier(State& s) : s_(s) {}

    // A namespace the checks look things up in: its lookups must run no code.
    Declined watch_namespace(PyObject* dict) {
        if (!str_keyed(dict)) return Declined::NamespaceKeys;
        return s_.watched.watch(dict) ? Declined::None : guards::dict_watch_failure();
    }
    bool watch(PyObject* dict) { return str_keyed(dict) && s_.watched.watch(dict); }
    bool pin(PyObject* owner, PyObject* const* field) { return s_.watched.pin(owner, field); }

    // A function of that module's namespace and qualified name, with the
    // builtins pathlib's functions have, its code of the row's shape, and its
    // defaults as the row gives them; code, defaults and keyword defaults
    // pinned.
    bool function(PyObject* func, const Row& row) {
        if (!func || !Py_IS_TYPE(func, &PyFunction_Type)) return false;
        auto* f = reinterpret_cast<PyFunctionObject*>(func);
        const char* qualname = row.qualname;
        PyObject* home = s_.pathlib_dict.get();
        if (std::strncmp(qualname, "posixpath.", 10) == 0) {
            home = module_dict(s_.posixpath_module.get());
            qualname += 10;
        } else if (std::strncmp(qualname, "Sequence.", 9) == 0) {
            home = module_dict(s_.abc_module.get());
        }
        if (f->func_globals != home || !equals_ascii(f->func_qualname, qualname) ||
            f->func_builtins != s_.builtins_dict.get())
            return false;
        if (!pin(func, &f->func_code) || !pin(func, &f->func_defaults) ||
            !pin(func, &f->func_kwdefaults))
            return false;
        bool shaped = false;
        for (const contract::Shape& shape : row.shapes)
            if (contract::of_this_version(shape) &&
                guards::has_shape(reinterpret_cast<PyCodeObject*>(f->func_code), shape))
                shaped = true;
        if (!shaped) return false;
        const Py_ssize_t n = f->func_defaults ? PyTuple_GET_SIZE(f->func_defaults) : 0;
        if (n != row.defaults) return false;
        if (!row.kwdefaults) return f->func_kwdefaults == nullptr;
        return f->func_kwdefaults && watch(f->func_kwdefaults);
    }

    // The callable a classmethod, staticmethod or property holds, as its
    // public attribute gives it, pinned.
    PyObject* unwrapped(PyObject* descr, PyTypeObject* type, PyObject* attr) {
        if (!descr || !Py_IS_TYPE(descr, type)) return nullptr;
        PyObject* const* field = type == &PyProperty_Type
                                     ? &reinterpret_cast<PropertyLayout*>(descr)->prop_get
                                     : &reinterpret_cast<CallableWrapperLayout*>(descr)->callable;
        Ref seen = get_attr_named(descr, attr);
        if (!seen) PyErr_Clear();
        if (seen.get() != *field || !pin(descr, field)) return nullptr;
        return *field;
    }

    bool member(PyObject* descr, PyObject* owner, Py_ssize_t* offset) {
        if (!descr || !Py_IS_TYPE(descr, &PyMemberDescr_Type)) return false;
        auto* m = reinterpret_cast<PyMemberDescrObject*>(descr);
        if (m->d_common.d_type != reinterpret_cast<PyTypeObject*>(owner) ||
            m->d_member->type != capi::kMemberObjectEx || m->d_member->flags != 0)
            return false;
        if (offset) *offset = m->d_member->offset;
        return true;
    }

  private:
    State& s_;
};

// What the module reads once: the objects themselves. Verified again at every
// change, so a name rebound in pathlib later only makes verification fail.
bool capture(State& s) {
    if (s.captured) return true;
    PyObject* pathlib = loaded_module(names.pathlib.get());
    PyObject* posixpath = loaded_module(names.posixpath.get());
    PyObject* ntpath = loaded_module(names.ntpath.get());
    PyObject* abc = loaded_module(names._collections_abc.get());
    if (!pathlib || !posixpath || !ntpath || !abc) return false;
    PyObject* dict = module_dict(pathlib);
    if (!str_keyed(dict)) return false;
    PyObject* posix_path = dict_item(dict, names.PosixPath.get());
    PyObject* pure_posix_path = dict_item(dict, names.PurePosixPath.get());
    PyObject* pure_path = dict_item(dict, names.PurePath.get());
    PyObject* path_parents = dict_item(dict, names._PathParents.get());
    PyObject* os_module = dict_item(dict, names.os.get());
    PyObject* sys_module = dict_item(dict, names.sys.get());
    for (PyObject* type : {posix_path, pure_posix_path, pure_path, path_parents})
        if (!type || !PyType_Check(type)) return false;
    if (!exact_module(os_module) || !exact_module(sys_module)) return false;
    PyObject* os_dict = module_dict(os_module);
    PyObject* stat_result =
        str_keyed(os_dict) ? dict_item(os_dict, names.stat_result.get()) : nullptr;
    if (!stat_result || !PyType_Check(stat_result)) return false;
    // A stand-in module whose names are pathlib's would pass the above, but
    // its dict is not the one pathlib's functions run in.
    PyObject* str_fn = type_attr(pure_path, names.dunder_str.get());
    if (!str_fn || !PyFunction_Check(str_fn) || PyFunction_GET_GLOBALS(str_fn) != dict)
        return false;
    Ref slash = Ref::steal(PyUnicode_FromString("/"));
    Ref dot = Ref::steal(PyUnicode_FromString("."));
    Ref empty = Ref::steal(PyUnicode_FromString(""));
    Ref key = Ref::steal(PyTuple_Pack(1, posixpath));
    Ref interned = Ref::steal(PyDict_New());
    if (!slash || !dot || !empty || !key || !interned) {
        PyErr_Clear();
        return false;
    }
    s.pathlib_dict.set(Ref::borrow(dict));
    s.posix_path.set(Ref::borrow(posix_path));
    s.pure_posix_path.set(Ref::borrow(pure_posix_path));
    s.pure_path.set(Ref::borrow(pure_path));
    s.path_parents.set(Ref::borrow(path_parents));
    s.os_module.set(Ref::borrow(os_module));
    s.sys_module.set(Ref::borrow(sys_module));
    s.posixpath_module.set(Ref::borrow(posixpath));
    s.ntpath_module.set(Ref::borrow(ntpath));
    s.abc_module.set(Ref::borrow(abc));
    s.slash.set(std::move(slash));
    s.dot.set(std::move(dot));
    s.empty.set(std::move(empty));
    s.stat_result.set(Ref::borrow(stat_result));
    s.case_key.set(std::move(key));
    s.interned.set(std::move(interned));
    s.captured = true;
    return true;
}

void clear_snapshot(State& s) {
    s.snapshot = false;
    s.result = false;
    s.watched.clear();
    s.case_cache = nullptr;
}

// The object an `Is` row expects; null for an expectation of another kind.
PyObject* expected_object(const State& s, Expect expect) {
    switch (expect) {
        case Expect::PurePath:
            return s.pure_path.get();
        case Expect::OsModule:
            return s.os_module.get();
        case Expect::SysModule:
            return s.sys_module.get();
        case Expect::NtpathModule:
            return s.ntpath_module.get();
        case Expect::PosixpathModule:
            return s.posixpath_module.get();
        case Expect::NoneValue:
            return Py_None;
        case Expect::StrType:
            return reinterpret_cast<PyObject*>(&PyUnicode_Type);
        case Expect::TypeType:
            return reinterpret_cast<PyObject*>(&PyType_Type);
        case Expect::ObjectType:
            return reinterpret_cast<PyObject*>(&PyBaseObject_Type);
        case Expect::ListType:
            return reinterpret_cast<PyObject*>(&PyList_Type);
        case Expect::EnumerateType:
            return reinterpret_cast<PyObject*>(&PyEnum_Type);
        case Expect::SuperType:
            return reinterpret_cast<PyObject*>(&PySuper_Type);
        case Expect::SliceType:
            return reinterpret_cast<PyObject*>(&PySlice_Type);
        case Expect::BytesType:
            return reinterpret_cast<PyObject*>(&PyBytes_Type);
        case Expect::MapType:
            return reinterpret_cast<PyObject*>(&PyMap_Type);
        case Expect::AttributeError:
            return PyExc_AttributeError;
        case Expect::ValueError:
            return PyExc_ValueError;
        case Expect::IndexError:
            return PyExc_IndexError;
        case Expect::OSError:
            return PyExc_OSError;
        case Expect::ObjectFormat:
            return dict_item(capi::static_type_dict(&PyBaseObject_Type), names.dunder_format.get());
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
        {&InternedNames::_raw_paths, &Offsets::raw},
        {&InternedNames::_drv, &Offsets::drv},
        {&InternedNames::_root, &Offsets::root},
        {&InternedNames::_tail_cached, &Offsets::tail},
        {&InternedNames::_str, &Offsets::str},
        {&InternedNames::_str_normcase_cached, &Offsets::normcase},
        {&InternedNames::_parts_normcase_cached, &Offsets::pnormcase},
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
        case Owner::PurePosixPath:
            return type_attr(s.pure_posix_path.get(), name);
        case Owner::PathParents:
            return type_attr(s.path_parents.get(), name);
        case Owner::Pathlib:
            return dict_item(s.pathlib_dict.get(), name);
        case Owner::Builtins:
            // Read as pathlib's code reads it: a global of that name would stand first.
            if (dict_item(s.pathlib_dict.get(), name)) return nullptr;
            return dict_item(s.builtins_dict.get(), name);
        case Owner::Os:
            return dict_item(module_dict(s.os_module.get()), name);
        case Owner::Sys:
            return dict_item(module_dict(s.sys_module.get()), name);
        case Owner::Parser:
            return dict_item(module_dict(s.posixpath_module.get()), name);
        case Owner::StatResult:
            return type_attr(s.stat_result.get(), name);
        default:
            return nullptr;
    }
}

// The class's instances keep their state in slots only, and reading or
// writing them is the generic attribute access. (_PathParents is made by
// ABCMeta, as Sequence is; only its instances' attributes are read.)
bool slots_only(Verifier& v, PyObject* cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    return v.pin(cls, reinterpret_cast<PyObject* const*>(&cls->ob_type)) && PyType_Check(cls) &&
           type->tp_getattro == PyObject_GenericGetAttr &&
           type->tp_setattro == PyObject_GenericSetAttr && type->tp_dictoffset == 0 &&
           !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) &&
           !PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT);
}

// functools.cache's wrapper around pathlib's own function, whose cache
// answers (posixpath,) with True, so that a call of it runs no code and only
// counts a hit.
bool case_cache_holds(State& s, Verifier& v, PyObject* found, const Row& row) {
    if (!found || std::strcmp(Py_TYPE(found)->tp_name, "functools._lru_cache_wrapper") != 0)
        return false;
    PyTypeObject* type = Py_TYPE(found);
    if (type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(LruCacheLayout)) ||
        type->tp_dictoffset != static_cast<Py_ssize_t>(offsetof(LruCacheLayout, dict)) ||
        type->tp_weaklistoffset != static_cast<Py_ssize_t>(offsetof(LruCacheLayout, weakreflist)))
        return false;
    auto* cache = reinterpret_cast<LruCacheLayout*>(found);
    if (!cache->dict || !str_keyed(cache->dict) ||
        dict_item(cache->dict, names.dunder_wrapped.get()) != cache->func || cache->maxsize != -1 ||
        cache->typed != 0 || cache->hits < 0 || cache->misses < 0 || !cache->cache ||
        !PyDict_CheckExact(cache->cache))
        return false;
    if (!v.function(cache->func, row)) return false;
    s.case_cache = cache;
    return true;
}

bool case_cache_answers(State& s, Verifier& v) {
    LruCacheLayout* cache = s.case_cache;
    if (!cache) return false;
    // Every key an exact tuple of modules: comparing one with the key looked
    // up runs no code.
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(cache->cache, &pos, &key, &value)) {
        if (!PyTuple_CheckExact(key)) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i)
            if (!exact_module(PyTuple_GET_ITEM(key, i))) return false;
    }
    PyObject* answer = PyDict_GetItemWithError(cache->cache, s.case_key.get());
    if (!answer) PyErr_Clear();
    return answer == Py_True && s.watched.watch(cache->cache) &&
           v.pin(reinterpret_cast<PyObject*>(cache), &cache->cache);
}

bool own_check_holds(State& s, Verifier& v, const Row& row, PyObject* found) {
    switch (row.expect) {
        case Expect::PlainLayout: {
            PyObject* cls = s.posix_path.get();
            return Py_IS_TYPE(cls, &PyType_Type) && slots_only(v, cls) &&
                   v.pin(s.pure_path.get(),
                         reinterpret_cast<PyObject* const*>(&s.pure_path.get()->ob_type)) &&
                   PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls),
                                    reinterpret_cast<PyTypeObject*>(s.pure_path.get()));
        }
        case Expect::ParentsLayout: {
            PyObject* cls = s.path_parents.get();
            if (found != cls || !slots_only(v, cls)) return false;
            for (PyObject* name :
                 {names._path.get(), names._drv.get(), names._root.get(), names._tail.get()})
                if (!v.member(type_attr(cls, name), cls, nullptr)) return false;
            return true;
        }
        case Expect::CaseSensitiveCache:
            return case_cache_answers(s, v);
        case Expect::IgnoredErrnos: {
            const long expected[] = {ENOENT, ENOTDIR, EBADF, ELOOP};
            if (!found || !PyTuple_CheckExact(found) || PyTuple_GET_SIZE(found) != 4) return false;
            for (Py_ssize_t i = 0; i < 4; ++i) {
                PyObject* item = PyTuple_GET_ITEM(found, i);
                if (!PyLong_CheckExact(item) || PyLong_AsLong(item) != expected[i]) {
                    PyErr_Clear();
                    return false;
                }
            }
            return true;
        }
        case Expect::StModeFirstField:
            return found && Py_IS_TYPE(found, &PyMemberDescr_Type) &&
                   reinterpret_cast<PyMemberDescrObject*>(found)->d_member->offset ==
                       static_cast<Py_ssize_t>(offsetof(PyTupleObject, ob_item));
        case Expect::FollowSymlinksTrue: {
            if (!found || !PyFunction_Check(found)) return false;
            PyObject* kwdefaults = reinterpret_cast<PyFunctionObject*>(found)->func_kwdefaults;
            return str_keyed(kwdefaults) && PyDict_GET_SIZE(kwdefaults) == 1 &&
                   dict_item(kwdefaults, names.follow_symlinks.get()) == Py_True;
        }
        case Expect::WalkUpFalse: {
            if (!found || !PyFunction_Check(found)) return false;
            PyObject* kwdefaults = reinterpret_cast<PyFunctionObject*>(found)->func_kwdefaults;
            return str_keyed(kwdefaults) && PyDict_GET_SIZE(kwdefaults) == 1 &&
                   dict_item(kwdefaults, names.walk_up.get()) == Py_False;
        }
        case Expect::NoShadowedBuiltins: {
            // posixpath's functions and Sequence's mixins take these from the
            // builtins; their functions' rows check which builtins those are.
            if (row.owner == Owner::Parser) {
                PyObject* d = module_dict(s.posixpath_module.get());
                return !dict_item(d, names.isinstance.get()) && !dict_item(d, names.bytes.get()) &&
                       !dict_item(d, names.map.get());
            }
            return !dict_item(module_dict(s.abc_module.get()), names.IndexError.get());
        }
        default:
            return false;
    }
}

bool row_holds(State& s, Verifier& v, const Row& row) {
    PyObject* found = found_by(s, row);
    switch (row.kind) {
        case Kind::Function:
            // A class's __new__ is kept as a staticmethod.
            if (row.name == &InternedNames::dunder_new)
                found = v.unwrapped(found, &PyStaticMethod_Type, names.dunder_func.get());
            return v.function(found, row);
        case Kind::ClassMethod:
            return v.function(v.unwrapped(found, &PyClassMethod_Type, names.dunder_func.get()),
                              row);
        case Kind::Property:
            return v.function(v.unwrapped(found, &PyProperty_Type, names.fget.get()), row);
        case Kind::Cached:
            return case_cache_holds(s, v, found, row);
        case Kind::StaticMethod:  // the kinds of 3.13's and 3.14's rows
        case Kind::Code:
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
            return equals_ascii(found, "/");
        case Kind::Slot: {
            Py_ssize_t* offset = slot_offset(s.slot, row.name);
            return offset && v.member(found, s.pure_path.get(), offset);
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
    if (!str_fn || !PyFunction_Check(str_fn)) {
        s.snapshot = false;  // nothing is watched yet: look again at the next call
        return decline(contract::reason_of(*contract::row_named("PurePath.__str__")));
    }
    s.builtins_dict.set(Ref::borrow(reinterpret_cast<PyFunctionObject*>(str_fn)->func_builtins));
    for (PyObject* dict :
         {s.pathlib_dict.get(), s.builtins_dict.get(), module_dict(s.os_module.get()),
          module_dict(s.sys_module.get()), module_dict(s.posixpath_module.get()),
          module_dict(s.abc_module.get())}) {
        const Declined why = v.watch_namespace(dict);
        if (why != Declined::None) return decline(why);
    }
    // The types are watched before anything is checked, so that a failed
    // check is looked at again once they change.
    for (PyObject* type : {s.posix_path.get(), s.path_parents.get(), s.stat_result.get()}) {
        type_attr(type, names.dunder_init.get());
        if (!s.watched.watch(reinterpret_cast<PyTypeObject*>(type)))
            return decline(Declined::SnapshotFull);
    }
    for (std::size_t i = 0; i < contract::kRowCount; ++i) {
        const Row& row = contract::kRows[i];
        if (!contract::of_this_version(row) || !(row.ops & contract::kPlainPaths)) continue;
        if (!row_holds(s, v, row)) return decline(contract::reason_of(row));
    }
    // The attribute reads above may have run a collection, and so code: what
    // was read must still stand.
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
PyObject* tail_of(PyObject* p) {
    return slot_at(p, verified->slot.tail);
}

bool all_exact_str(PyObject* list) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(list, i))) return false;
    return true;
}

// A component that parses to itself: not empty, not "." and without "/".
bool clean_component(PyObject* part) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(part);
    if (n == 0 || (n == 1 && PyUnicode_READ_CHAR(part, 0) == '.')) return false;
    return PyUnicode_FindChar(part, '/', 0, n, 1) == -1;
}

// `sys.intern(piece)` as pathlib's parse calls it: the interned str of
// piece's value, piece itself when it becomes the one (borrowed: 3.12's
// interned str are immortal). Never an error: as interning's own failures,
// a failure to remember the value is dropped.
PyObject* intern_piece(PyObject* piece) {
    if (PyUnicode_CHECK_INTERNED(piece)) return piece;
    PyObject* known = PyDict_GetItemWithError(verified->interned.get(), piece);
    if (known) return known;
    PyErr_Clear();
    Py_INCREF(piece);
    PyObject* kept = piece;
    PyUnicode_InternInPlace(&kept);
    if (PyUnicode_CHECK_INTERNED(kept) && PyDict_SetItem(verified->interned.get(), kept, kept) < 0)
        PyErr_Clear();
    Py_DECREF(kept);
    return kept;
}

// The same for a new str of text's value, as split makes one from a longer
// str: the interned str of that value (null on failure, cleared).
PyObject* intern_value(PyObject* text) {
    if (PyUnicode_CHECK_INTERNED(text)) return text;
    PyObject* known = PyDict_GetItemWithError(verified->interned.get(), text);
    if (known) return known;
    PyErr_Clear();
    Ref copy = Ref::steal(PyUnicode_FromKindAndData(PyUnicode_KIND(text), PyUnicode_DATA(text),
                                                    PyUnicode_GET_LENGTH(text)));
    if (!copy) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* kept = intern_piece(copy.get());
    return PyUnicode_CHECK_INTERNED(kept) ? kept : nullptr;
}

// drv + root + "/".join(parts[first:]) in one allocation, for two or more
// joined parts: then the join, and so the whole, is a new string, as it is
// in pathlib's code. Its kind is the widest of the pieces', as join and
// concatenation choose it.
PyObject* format_joined(PyObject* drv, PyObject* root, PyObject* parts) {
    const Py_ssize_t n = PyList_GET_SIZE(parts);
    Py_ssize_t length = PyUnicode_GET_LENGTH(drv) + PyUnicode_GET_LENGTH(root) + (n - 1);
    Py_UCS4 widest =
        std::max<Py_UCS4>(PyUnicode_MAX_CHAR_VALUE(drv), PyUnicode_MAX_CHAR_VALUE(root));
    for (Py_ssize_t i = 0; i < n; ++i) {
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
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i > 0) PyUnicode_WRITE(PyUnicode_KIND(text), PyUnicode_DATA(text), at++, '/');
        put(PyList_GET_ITEM(parts, i));
    }
    return text;
}

// _format_parsed_parts(drv, root, tail): the objects pathlib's code gives (a
// join of one part is that part; an anchor joined with nothing is the
// anchor), through the same calls. (posixpath.splitdrive finds no drive.)
Ref format_raw(PyObject* drv, PyObject* root, PyObject* tail) {
    const bool anchored = PyUnicode_GET_LENGTH(drv) || PyUnicode_GET_LENGTH(root);
    if (PyList_GET_SIZE(tail) >= 2) return Ref::steal(format_joined(drv, root, tail));
    Ref joined = Ref::steal(PyUnicode_Join(verified->slash.get(), tail));
    if (!joined || !anchored) return joined;
    Ref anchor = Ref::steal(PyUnicode_Concat(drv, root));
    return anchor ? Ref::steal(PyUnicode_Concat(anchor.get(), joined.get())) : Ref();
}

// ... or '.', as __str__ and _from_parsed_parts keep it.
Ref format_parsed(PyObject* drv, PyObject* root, PyObject* tail) {
    Ref text = format_raw(drv, root, tail);
    if (text && PyUnicode_GET_LENGTH(text.get()) == 0) return Ref::borrow(verified->dot.get());
    return text;
}

// The path's drive, root and tail, as the drive, root and _tail properties
// give them: its slots when set (exact str and a list of exact str), or,
// for a path that holds only its raw strings (as relative_to and
// with_segments make them), parsed as _load_parts parses them, leaving the
// slots and the interned parts it leaves. False where neither holds: the
// caller goes the generic way (nothing was changed).
bool ensure_parts(PyObject* path) {
    PyObject* drv = drv_of(path);
    PyObject* root = root_of(path);
    PyObject* tail = tail_of(path);
    if (drv || root || tail)
        return drv && PyUnicode_CheckExact(drv) && root && PyUnicode_CheckExact(root) && tail &&
               PyList_CheckExact(tail) && all_exact_str(tail);
    PyObject* raw = slot_at(path, verified->slot.raw);
    if (!raw || !PyList_CheckExact(raw)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(raw);
    // Components that parse to themselves: posixpath.join puts "/" between
    // them, and the split gives them back, each interned; one alone is parsed
    // as it is (and interned itself).
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* part = PyList_GET_ITEM(raw, i);
        if (!PyUnicode_CheckExact(part) || !clean_component(part)) return false;
    }
    Ref parsed = Ref::steal(PyList_New(n));
    if (!parsed) {
        PyErr_Clear();
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* part = PyList_GET_ITEM(raw, i);
        PyObject* kept = n == 1 ? intern_piece(part) : intern_value(part);
        if (!kept) kept = part;  // out of memory: the value as split makes it
        Py_INCREF(kept);
        PyList_SET_ITEM(parsed.get(), i, kept);
    }
    PyObject* empty = verified->empty.get();
    set_slot(path, verified->slot.drv, empty);
    set_slot(path, verified->slot.root, empty);
    Py_XSETREF(slot_at(path, verified->slot.tail), parsed.release());
    return true;
}

// _str_normcase: the cached one, or the str, then cached as it (POSIX is
// case-sensitive), with the case cache's hit counted. Null with an error set
// on failure (memory); the parts must be set (ensure_parts).
Ref normcase(PyObject* path) {
    PyObject* cached = slot_at(path, verified->slot.normcase);
    if (cached) return Ref::borrow(cached);
    Result<Ref> text = str(path);
    if (!text.is_done()) return {};
    set_slot(path, verified->slot.normcase, text.value.get());
    verified->case_cache->hits += 1;
    return std::move(text.value);
}

// A path whose comparisons and hash the short cuts take: its parts as
// ensure_parts gives them, and its caches unset or exact (str, list of str,
// int), and a hash only with the str it was made from.
bool comparable(PyObject* path) {
    if (!verified || !verified->result || !verified->case_cache ||
        Py_TYPE(path) != reinterpret_cast<PyTypeObject*>(verified->posix_path.get()))
        return false;
    PyObject* str = slot_at(path, verified->slot.str);
    PyObject* norm = slot_at(path, verified->slot.normcase);
    PyObject* parts = slot_at(path, verified->slot.pnormcase);
    PyObject* hash = slot_at(path, verified->slot.hash);
    if ((str && !PyUnicode_CheckExact(str)) || (norm && !PyUnicode_CheckExact(norm)) ||
        (parts && !(PyList_CheckExact(parts) && all_exact_str(parts))) ||
        (hash && !(PyLong_CheckExact(hash) && norm)))
        return false;
    return ensure_parts(path);
}

// How a parent of the item compares with the root, as relative_to finds it:
// the root's parsed parts (see Root::set).
struct RootView {
    PyObject* parts;   // the root's parsed tail, a list of exact str
    PyObject* anchor;  // its root: "", "/" or "//" (the drive is "" on POSIX)
    PyObject* text;    // its str
    Py_ssize_t size;
    Py_ssize_t* interned;  // whether the parts' values were interned yet
};

}  // namespace

// A wing's own view of what Root holds (fast/plain_paths.hpp).
struct RootParts {
    static RootView of(const Root& root) {
        return RootView{root.held_[0].get(), root.held_[1].get(), root.held_[2].get(),
                        root.counts_[0], const_cast<Py_ssize_t*>(&root.counts_[1])};
    }
};

bool pathlib_unchanged() {
    if (!capi::interpreter_whole()) return guards::declined(Declined::Finalizing);
    PyThreadState* ts = PyThreadState_Get();
    // A trace or profile function would see pathlib's frames.
    if (capi::frames_observed(ts)) return guards::declined(Declined::Tracer);
    if (!verified) {
        verified = new (std::nothrow) State;
        if (!verified) return guards::declined(Declined::VerifyFailed);
    }
    if (snapshot_holds(*verified)) return verified->result || guards::declined(verified->declined);
    // Callers ask with their own exception pending: it is set aside while
    // verifying and put back unchanged. An error of verification's own is
    // dropped, and the answer is no until the next call verifies again.
    capi::SavedException pending;
    const bool ok = verify(*verified);
    if (!PyErr_Occurred()) return ok || guards::declined(verified->declined);
    PyErr_Clear();
    verified->snapshot = false;
    verified->result = false;
    verified->declined = Declined::VerifyFailed;
    return guards::declined(Declined::VerifyFailed);
}

bool is_plain_instance_attribute(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr || capi::type_lookup(type, name)) return false;
    PyObject* dict = nullptr;
    if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) {
        // Values kept inline are keyed by the class's shared keys: exact str only.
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
    PyObject* tail = tail_of(path);
    PyObject* str = slot_at(path, verified->slot.str);
    PyObject* normcase = slot_at(path, verified->slot.normcase);
    return drv && PyUnicode_CheckExact(drv) && root && PyUnicode_CheckExact(root) && tail &&
           PyList_CheckExact(tail) && all_exact_str(tail) && (!str || PyUnicode_CheckExact(str)) &&
           (!normcase || PyUnicode_CheckExact(normcase));
}

Result<void> Root::set(PyObject* path) {
    using R = Result<void>;
    clear();
    // relative_to reads only the root's raw strings (it makes a path of its
    // own from them): the root is parsed here as _parse_path parses them,
    // through the same calls, so that its parts are the objects that parse
    // makes (the root's own string where it is one whole component).
    if (!verified || !verified->result ||
        Py_TYPE(path) != reinterpret_cast<PyTypeObject*>(verified->posix_path.get()))
        return R::generic();
    PyObject* raw = slot_at(path, verified->slot.raw);
    if (!raw || !PyList_CheckExact(raw) || PyList_GET_SIZE(raw) > 1) return R::generic();
    PyObject* text = PyList_GET_SIZE(raw) ? PyList_GET_ITEM(raw, 0) : nullptr;
    if (text && !PyUnicode_CheckExact(text)) return R::generic();
    const Py_ssize_t length = text ? PyUnicode_GET_LENGTH(text) : 0;
    State& s = *verified;
    const bool absolute = length > 0 && PyUnicode_READ_CHAR(text, 0) == '/';
    if (absolute && s.root_text && str_equal(text, s.root_text.get())) {
        path_ = Ref::borrow(path);
        held_[0] = s.root_parts.copy();
        held_[1] = s.root_anchor.copy();
        held_[2] = s.root_str.copy();
        counts_[0] = PyList_GET_SIZE(held_[0].get());
        counts_[1] = s.root_interned;
        return R::done();
    }
    Ref empty = Ref::steal(PyUnicode_FromString(""));
    Ref anchor = empty ? Ref::borrow(empty.get()) : Ref();
    Ref parts = Ref::steal(PyList_New(0));
    if (!anchor || !parts) {
        PyErr_Clear();
        return R::generic();
    }
    if (length > 0) {
        // posixpath.splitroot: "//" stays apart from "/", three or more are "/".
        Py_ssize_t start = 0;
        if (PyUnicode_READ_CHAR(text, 0) == '/') {
            const bool two = length > 1 && PyUnicode_READ_CHAR(text, 1) == '/' &&
                             !(length > 2 && PyUnicode_READ_CHAR(text, 2) == '/');
            start = two ? 2 : 1;
            anchor = Ref::steal(PyUnicode_FromString(two ? "//" : "/"));
        }
        Ref rel = anchor ? Ref::steal(PyUnicode_Substring(text, start, length)) : Ref();
        Ref pieces =
            rel ? Ref::steal(PyUnicode_Split(rel.get(), verified->slash.get(), -1)) : Ref();
        if (!pieces) {
            PyErr_Clear();
            return R::generic();
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pieces.get()); ++i) {
            PyObject* piece = PyList_GET_ITEM(pieces.get(), i);
            const Py_ssize_t n = PyUnicode_GET_LENGTH(piece);
            if (n == 0 || (n == 1 && PyUnicode_READ_CHAR(piece, 0) == '.')) continue;
            if (PyList_Append(parts.get(), piece) < 0) {
                PyErr_Clear();
                return R::generic();
            }
        }
    }
    Ref formatted = format_parsed(empty.get(), anchor.get(), parts.get());
    if (!formatted) {
        PyErr_Clear();
        return R::generic();
    }
    if (absolute) {  // its parts are new strings, none of the root's own
        Ref copy = Ref::steal(
            PyUnicode_FromKindAndData(PyUnicode_KIND(text), PyUnicode_DATA(text), length));
        if (!copy) {
            PyErr_Clear();
        } else {
            s.root_text.set(std::move(copy));
            s.root_anchor.set(Ref::borrow(anchor.get()));
            s.root_parts.set(Ref::borrow(parts.get()));
            s.root_str.set(Ref::borrow(formatted.get()));
            s.root_interned = false;
        }
    }
    path_ = Ref::borrow(path);
    held_[0] = std::move(parts);
    held_[1] = std::move(anchor);
    held_[2] = std::move(formatted);
    counts_[0] = PyList_GET_SIZE(held_[0].get());
    counts_[1] = 0;
    return R::done();
}

namespace {

// What relative_to's comparisons find for a plain item below the root, and
// what they leave on it: k, the number of its components below the root's,
// or -1 where the short cut does not apply (then nothing was changed).
// Leaves the item's _str and _str_normcase_cached as _str_normcase sets
// them, counts the case cache's hits as the comparisons call it, and interns
// the root's parts as parsing the other path does.
Py_ssize_t compare_below(const RootView& root, PyObject* item) {
    if (!root.parts || !verified->case_cache ||
        Py_TYPE(item) != reinterpret_cast<PyTypeObject*>(verified->posix_path.get()))
        return -1;
    PyObject* drv = drv_of(item);
    PyObject* anchor = root_of(item);
    PyObject* tail = tail_of(item);
    PyObject* normcase = slot_at(item, verified->slot.normcase);
    PyObject* cached_str = slot_at(item, verified->slot.str);
    if (!drv || !PyUnicode_CheckExact(drv) || PyUnicode_GET_LENGTH(drv) != 0 || !anchor ||
        !PyUnicode_CheckExact(anchor) || !str_equal(anchor, root.anchor) || !tail ||
        !PyList_CheckExact(tail) || (normcase && !PyUnicode_CheckExact(normcase)) ||
        (!normcase && cached_str && !PyUnicode_CheckExact(cached_str)))
        return -1;
    const Py_ssize_t size = PyList_GET_SIZE(tail);
    const Py_ssize_t n = root.size;
    if (size < n) return -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* have = PyList_GET_ITEM(tail, i);
        PyObject* want = PyList_GET_ITEM(root.parts, i);
        if (have != want && (!PyUnicode_CheckExact(have) || !str_equal(have, want))) return -1;
    }
    // Components below the root that parse to themselves: then no parent but
    // the root's own compares equal to the root, and the relative path's
    // parts are these components again.
    for (Py_ssize_t i = n; i < size; ++i) {
        PyObject* part = PyList_GET_ITEM(tail, i);
        if (!PyUnicode_CheckExact(part) || !clean_component(part)) return -1;
    }
    const Py_ssize_t k = size - n;
    // The item's side of the first comparison: its cached case-normalised
    // str, or its str, then cached as that (POSIX is case-sensitive).
    Ref norm;
    if (normcase) {
        norm = Ref::borrow(normcase);
    } else {
        Result<Ref> made = str(item);
        if (!made.is_done()) {
            PyErr_Clear();
            return -1;
        }
        norm = std::move(made.value);
    }
    const bool equal = str_equal(norm.get(), root.text);
    if (k == 0 && !equal) return -1;  // relative_to raises: let it
    if (!normcase) set_slot(item, verified->slot.normcase, norm.get());
    // One case-normalised str made for the root's copy, one for the item if
    // it had none, and, unless those are equal, one for each parent up to the
    // root's.
    verified->case_cache->hits += 1 + (normcase ? 0 : 1) + (equal ? 0 : k);
    if (!*root.interned) {
        for (Py_ssize_t i = 0; i < n; ++i) intern_piece(PyList_GET_ITEM(root.parts, i));
        *root.interned = 1;
        if (root.parts == verified->root_parts.get()) verified->root_interned = true;
    }
    return k;
}

}  // namespace

Result<Py_ssize_t> relative_depth(const Root& root, PyObject* item) {
    const Py_ssize_t k = compare_below(RootParts::of(root), item);
    if (k < 0) return {};
    // The relative path's parts, read next, parse its raw strings again: one
    // is its own component (interned itself), more are joined and split into
    // new strings (whose values are interned).
    PyObject* tail = tail_of(item);
    const Py_ssize_t size = PyList_GET_SIZE(tail);
    if (k == 1)
        intern_piece(PyList_GET_ITEM(tail, size - 1));
    else
        for (Py_ssize_t i = size - k; i < size; ++i) intern_value(PyList_GET_ITEM(tail, i));
    return Result<Py_ssize_t>::done(k);
}

void prefetch_for_depth(const Root&, PyObject* const* items, Py_ssize_t index, Py_ssize_t size) {
    constexpr Py_ssize_t kStage = 16;  // items between stages: about one memory latency of work
    auto* type = reinterpret_cast<PyTypeObject*>(verified->posix_path.get());
    if (index + 2 * kStage < size) {
        char* object = reinterpret_cast<char*>(items[index + 2 * kStage]);
        __builtin_prefetch(object);
        __builtin_prefetch(object + verified->slot.tail);
    }
    if (index + kStage < size) {
        PyObject* item = items[index + kStage];
        if (Py_TYPE(item) == type)
            if (PyObject* tail = tail_of(item)) {
                __builtin_prefetch(tail);
                if (PyList_CheckExact(tail))
                    __builtin_prefetch(reinterpret_cast<PyListObject*>(tail)->ob_item);
            }
    }
}

PyObject* parts_list(PyObject* path) {
    return tail_of(path);
}

Result<Ref> relative_path(const Root& root, PyObject* item) {
    const Py_ssize_t k = compare_below(RootParts::of(root), item);
    if (k < 0) return {};
    // with_segments(*parts): a new path holding only its raw strings.
    PyObject* tail = tail_of(item);
    const Py_ssize_t size = PyList_GET_SIZE(tail);
    Ref raw = Ref::steal(PyList_GetSlice(tail, size - k, size));
    if (!raw) return Result<Ref>::error();
    auto* type = reinterpret_cast<PyTypeObject*>(verified->posix_path.get());
    Ref args = Ref::steal(PyTuple_New(0));
    if (!args) return Result<Ref>::error();
    Ref made = Ref::steal(PyBaseObject_Type.tp_new(type, args.get(), nullptr));
    if (!made) return Result<Ref>::error();
    Py_XSETREF(slot_at(made.get(), verified->slot.raw), raw.release());
    return Result<Ref>::done(std::move(made));
}

Result<Py_hash_t> hash(PyObject* path) {
    using R = Result<Py_hash_t>;
    PyObject* cached = slot_at(path, verified->slot.hash);
    if (cached || !comparable(path)) {  // as cached, or as the path holds it: through __hash__
        const Py_hash_t h = PyObject_Hash(path);
        return h == -1 ? R::error() : R::done(h);
    }
    Ref norm = normcase(path);
    if (!norm) return R::error();
    const Py_hash_t h = PyObject_Hash(norm.get());
    if (h == -1) return R::error();
    Ref value = Ref::steal(PyLong_FromSsize_t(h));
    if (!value) return R::error();
    set_slot(path, verified->slot.hash, value.get());
    return R::done(h);
}

Result<Ref> equality_key(PyObject* path) {
    // __hash__ and __eq__ both read _str_normcase; a hash cached without it
    // would leave it unread where the groups' lookup reads it.
    if (!comparable(path)) return {};
    Ref norm = normcase(path);
    return norm ? Result<Ref>::done(std::move(norm)) : Result<Ref>::error();
}

Result<Ref> str(PyObject* path) {
    using R = Result<Ref>;
    PyObject* cached = slot_at(path, verified->slot.str);
    if (cached) return R::done(Ref::borrow(cached));
    Ref text = format_parsed(drv_of(path), root_of(path), tail_of(path));
    if (!text) return R::error();
    set_slot(path, verified->slot.str, text.get());
    return R::done(std::move(text));
}

Result<Ref> parent(PyObject* path) {
    using R = Result<Ref>;
    if (!comparable(path)) return R::generic();
    PyObject* drv = drv_of(path);
    PyObject* root = root_of(path);
    PyObject* tail = tail_of(path);
    const Py_ssize_t n = PyList_GET_SIZE(tail);
    if (n == 0) return R::done(Ref::borrow(path));
    // _from_parsed_parts: a path of the formatted str, with its slots set.
    Ref parts = Ref::steal(PyList_GetSlice(tail, 0, n - 1));
    Ref text = parts ? format_raw(drv, root, parts.get()) : Ref();
    Ref raw = text ? Ref::steal(PyList_New(1)) : Ref();
    if (!raw) return R::error();
    Py_INCREF(text.get());
    PyList_SET_ITEM(raw.get(), 0, text.get());
    auto* type = reinterpret_cast<PyTypeObject*>(verified->posix_path.get());
    Ref args = Ref::steal(PyTuple_New(0));
    Ref made = args ? Ref::steal(PyBaseObject_Type.tp_new(type, args.get(), nullptr)) : Ref();
    if (!made) return R::error();
    PyObject* shown = PyUnicode_GET_LENGTH(text.get()) ? text.get() : verified->dot.get();
    Py_XSETREF(slot_at(made.get(), verified->slot.raw), raw.release());
    set_slot(made.get(), verified->slot.str, shown);
    set_slot(made.get(), verified->slot.drv, drv);
    set_slot(made.get(), verified->slot.root, root);
    Py_XSETREF(slot_at(made.get(), verified->slot.tail), parts.release());
    return R::done(std::move(made));
}

Result<Ref> name(PyObject* path) {
    using R = Result<Ref>;
    if (!comparable(path)) return R::generic();
    PyObject* tail = tail_of(path);
    const Py_ssize_t n = PyList_GET_SIZE(tail);
    return R::done(Ref::borrow(n ? PyList_GET_ITEM(tail, n - 1) : verified->empty.get()));
}

namespace {

// _parts_normcase: the cached one, or _str_normcase split at "/", then
// cached. Null with an error set on failure (memory).
PyObject* parts_normcase(PyObject* path) {
    PyObject*& cached = slot_at(path, verified->slot.pnormcase);
    if (cached) return cached;
    Ref norm = normcase(path);
    Ref parts = norm ? Ref::steal(PyUnicode_Split(norm.get(), verified->slash.get(), -1)) : Ref();
    if (!parts) return nullptr;
    Py_XSETREF(cached, parts.release());
    return cached;
}

}  // namespace

Result<bool> less(PyObject* a, PyObject* b) {
    if (!comparable(a) || !comparable(b)) return Result<bool>::generic();
    PyObject* left = parts_normcase(a);
    PyObject* right = left ? parts_normcase(b) : nullptr;
    if (!right) {
        PyErr_Clear();
        return Result<bool>::generic();
    }
    // Lists of exact str: comparing them runs no code.
    const int result = PyObject_RichCompareBool(left, right, Py_LT);
    if (result < 0) {
        PyErr_Clear();
        return Result<bool>::generic();
    }
    return Result<bool>::done(result > 0);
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

#endif  // DV_PATHLIB_312
