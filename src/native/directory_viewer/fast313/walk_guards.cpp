/*
 * Decides whether the interpreter's pathlib and glob are still the ones the native walk imitates,
 * and whether a given rglob map holds the usual, unstarted generator. walk_world() answers the
 * first question from a cached record while its snapshot is unchanged, and otherwise runs
 * verify(), which locates modules and classes, starts watching them and then tests the contract
 * rows. recognize() takes the world found that way, takes the map apart and fills a Recognized
 * with its parts, pinning the closures in a snapshot of their own. The row helpers read the shared
 * `verified` record, so verify() has to fill it before the first row is tested. A mismatch ends in
 * a decline, with no Python exception left behind.
 */
#include "directory_viewer/fast313/walk_guards.hpp"

#include "common/capi/version_api.hpp"
#if DV_PATHLIB_313

#include <cstring>

#include "common/guards/decline_log.hpp"
#include "common/guards/reads.hpp"
#include "common/guards/watch.hpp"
#include "directory_viewer/fast/contract.hpp"
#include "directory_viewer/names.hpp"

namespace dv::fast313 {
namespace {

using contract::Expect;
using contract::Kind;
using contract::Owner;
using contract::Row;
using guards::Declined;
using guards::dict_item;

// PosixPath and its bases but object, the globber and its base; the
// modules' namespaces; the code of the functions called on every path.
constexpr guards::Capacity kWatched{.types = 8, .dicts = 6, .pins = 8};

// The pointers are stored without taking a reference here, so outside verify() they mean something
// only while `valid` is set and the snapshot is unchanged.
struct Verified {
    WalkWorld world;
    guards::Snapshot<kWatched> snapshot;
    // Set as verify()'s last step: an early return leaves it false, and the next walk_world() call
    // starts over.
    bool valid = false;
    // Where the rows' owners are, as last found.
    PyObject* local_dict = nullptr;  // the module that defines PurePath
    // Null also keeps it out of the key check and the watches in verify().
    PyObject* abc_dict = nullptr;    // 3.13's pathlib._abc (PurePathBase), else null
    PyObject* os_dict = nullptr;
    // Taken from PosixPath's bases, not from a module's name; member_offset() accepts only slots
    // that this very class declares.
    PyTypeObject* pure_path = nullptr;
};
// Lives as long as the process: what it holds is never released at exit,
// after the interpreter is gone.
Verified& verified = *new Verified;

// Null and str subclasses answer false, so the comparison runs no Python code.
bool equals_ascii(PyObject* text, const char* ascii) {
    return text && PyUnicode_CheckExact(text) && PyUnicode_CompareWithASCIIString(text, ascii) == 0;
}

// The function a staticmethod wraps (borrowed), read through its member.
PyObject* static_callable(PyObject* descr) {
    // The exact type is wanted: a subclass could answer __func__ with code of its own.
    if (!descr || !Py_IS_TYPE(descr, &PyStaticMethod_Type)) return nullptr;
    Ref func = Ref::steal(PyObject_GetAttr(descr, names.dunder_func.get()));
    if (!func) PyErr_Clear();
    return func.get();  // the staticmethod keeps it
}

// A row may carry shapes for several versions. The first that fits the running one is used; null
// means none does, which both callers treat as a mismatch.
const guards::Shape* shape_of_this_version(const Row& row) {
    for (const guards::Shape& shape : row.shapes)
        if (contract::of_this_version(shape)) return &shape;
    return nullptr;
}

// The shape alone is not enough: the same code over other globals would look its names up
// elsewhere. The globals must therefore be one of the three namespaces that verify() watches.
bool function_of_shape(PyObject* fn, const Row& row) {
    const guards::Shape* shape = shape_of_this_version(row);
    if (!fn || !PyFunction_Check(fn) || !shape) return false;
    PyObject* globals = PyFunction_GET_GLOBALS(fn);
    const Verified& v = verified;
    if (globals != v.local_dict && globals != v.abc_dict && globals != v.world.glob_dict)
        return false;
    return guards::has_shape(reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(fn)), *shape);
}

// The object a Kind::Is row must find. The path classes come from `verified` and the built-in
// types from the C API, so rebinding a name in a module cannot change both sides of the
// comparison. Null means the value has no case here, and row_holds() then fails the row.
PyObject* expected_object(Expect expect) {
    switch (expect) {
        case Expect::PurePath:
            return reinterpret_cast<PyObject*>(verified.pure_path);
        case Expect::PosixPathClass:
            return reinterpret_cast<PyObject*>(verified.world.posix_path);
        // Entry 1 is Path in both base orders that posix_path_layout() accepts.
        case Expect::PathClass: {
            PyObject* mro = verified.world.posix_path->tp_mro;
            return mro && PyTuple_CheckExact(mro) && PyTuple_GET_SIZE(mro) > 1
                       ? PyTuple_GET_ITEM(mro, 1)
                       : nullptr;
        }
        case Expect::OsModule:
            return guards::loaded_module(names.os.get());
        case Expect::StrType:
            return reinterpret_cast<PyObject*>(&PyUnicode_Type);
        case Expect::ObjectType:
            return reinterpret_cast<PyObject*>(&PyBaseObject_Type);
        case Expect::ListType:
            return reinterpret_cast<PyObject*>(&PyList_Type);
        case Expect::TypeType:
            return reinterpret_cast<PyObject*>(&PyType_Type);
        case Expect::SuperType:
            return reinterpret_cast<PyObject*>(&PySuper_Type);
        case Expect::OSError:
            return PyExc_OSError;
        case Expect::TypeError:
            return PyExc_TypeError;
        default:
            return nullptr;
    }
}

// A Kind::Builtin row whose expectation has no case here gets null and fails, and with it the
// whole verification.
const char* module_of(Expect expect) {
    switch (expect) {
        case Expect::BuiltinsModule:
            return "builtins";
        case Expect::PosixModule:
            return "posix";
        case Expect::OperatorModule:
            return "_operator";
        default:
            return nullptr;
    }
}

// PosixPath made by object.__new__ and PurePath.__init__ alone: its
// metaclass is type, it is not abstract, it has no instance dict and reads
// attributes generically, and its bases are pathlib's.
bool posix_path_layout(PyTypeObject* type) {
    // The walk's make_path() allocates with tp_alloc and writes two slots directly. A metaclass,
    // an instance dict, attribute hooks or a finalizer would make a real PosixPath(text) differ
    // from that, so each one rules the class out.
    if (!Py_IS_TYPE(reinterpret_cast<PyObject*>(type), &PyType_Type) ||
        PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT) || type->tp_dictoffset != 0 ||
        PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) ||
        type->tp_getattro != PyObject_GenericGetAttr ||
        type->tp_setattro != PyObject_GenericSetAttr || type->tp_finalize || type->tp_del)
        return false;
    PyObject* mro = type->tp_mro;
    if (!mro || !PyTuple_CheckExact(mro)) return false;
    // 3.13: PosixPath, Path, PathBase, PurePosixPath, PurePath, PurePathBase, object;
    // 3.14: PosixPath, Path, PurePosixPath, PurePath, object.
    static const char* const kBases[] = {
#if DV_PYTHON_MINOR == 13
        "PosixPath", "Path", "PathBase", "PurePosixPath", "PurePath", "PurePathBase",
#else
        "PosixPath", "Path", "PurePosixPath", "PurePath",
#endif
    };
    // Six names on 3.13 and four on 3.14; object comes last and is compared by identity, so the
    // tuple must have seven or five entries.
    constexpr Py_ssize_t n = sizeof(kBases) / sizeof(*kBases);
    if (PyTuple_GET_SIZE(mro) != n + 1 ||
        PyTuple_GET_ITEM(mro, n) != reinterpret_cast<PyObject*>(&PyBaseObject_Type))
        return false;
    // For a class made by a class statement tp_name is the bare name, without its module. The
    // order counts as much as the names, because expected_object() and verify() index this tuple
    // by position.
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (!PyType_Check(reinterpret_cast<PyObject*>(base)) ||
            std::strcmp(base->tp_name, kBases[i]) != 0)
            return false;
    }
    return true;
}

// Python code can make a class of any name, but not one with the immutable flag. Both tests
// together mean a C type whose __reduce__ cannot have been replaced from Python.
bool is_path_getter(PyObject* obj) {
    if (!obj || std::strcmp(Py_TYPE(obj)->tp_name, "operator.attrgetter") != 0 ||
        !PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_IMMUTABLETYPE))
        return false;
    // (attrgetter, ("path",)), by the type's own C method.
    PyObject* args[] = {obj};
    Ref reduced = Ref::steal(PyObject_VectorcallMethod(names.dunder_reduce.get(), args,
                                                       1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!reduced) {
        PyErr_Clear();
        return false;
    }
    if (!PyTuple_CheckExact(reduced.get()) || PyTuple_GET_SIZE(reduced.get()) != 2) return false;
    PyObject* attrs = PyTuple_GET_ITEM(reduced.get(), 1);
    // Exactly one name: attrgetter("path", "name") would return a tuple of two values instead of
    // the path.
    return PyTuple_CheckExact(attrs) && PyTuple_GET_SIZE(attrs) == 1 &&
           equals_ascii(PyTuple_GET_ITEM(attrs, 0), "path");
}

// What super().__init__ in Path.__init__ finds: the first __init__ of the
// bases after Path (borrowed), or null.
PyObject* first_init_after_path() {
    PyObject* mro = verified.world.posix_path->tp_mro;
    // Starts at 2 to skip PosixPath and Path. On 3.13 PathBase and PurePosixPath come before
    // PurePath, so an __init__ added to either is found first and the SuperInit row, which wants
    // PurePath's own, fails.
    for (Py_ssize_t i = 2; mro && PyTuple_CheckExact(mro) && i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        PyObject* found = dict_item(capi::static_type_dict(base), names.dunder_init.get());
        if (found) return found;
    }
    return nullptr;
}

// Gives the byte offset at which make_path() and recognize() reach into a path object. The slot
// must be PurePath's own, hold an object pointer and carry no flags such as read-only; otherwise
// `offset` is left as it was.
bool member_offset(PyObject* descr, Py_ssize_t& offset) {
    if (!descr || !Py_IS_TYPE(descr, &PyMemberDescr_Type)) return false;
    auto* m = reinterpret_cast<PyMemberDescrObject*>(descr);
    if (m->d_common.d_type != verified.pure_path || m->d_member->type != capi::kMemberObjectEx ||
        m->d_member->flags != 0)
        return false;
    offset = m->d_member->offset;
    return true;
}

// The row holds; functions found are pinned by their code.
bool row_holds(const Row& row) {
    Verified& v = verified;
    // The row holds a pointer to a member of the interned names, which serves for the lookup and,
    // in Kind::Slot, for telling the two slots apart.
    PyObject* name = (names.*row.name).get();
    PyObject* found = nullptr;
    // PosixPath and globber rows look through the bases, as an attribute access would; PurePathOwn
    // reads that one class's dict, so an inherited value cannot stand in for it.
    switch (row.owner) {
        case Owner::PosixPath:
            found = capi::type_lookup(v.world.posix_path, name);
            break;
        case Owner::PurePathOwn:
            found = dict_item(capi::static_type_dict(v.pure_path), name);
            break;
        case Owner::Pathlib:
            found = dict_item(v.local_dict, name);
            break;
        case Owner::PathlibAbc:
            found = dict_item(v.abc_dict, name);
            break;
        case Owner::Glob:
            found = dict_item(v.world.glob_dict, name);
            break;
        case Owner::Globber:
            found = capi::type_lookup(v.world.globber, name);
            break;
        case Owner::Os:
            found = dict_item(v.os_dict, name);
            break;
        case Owner::Builtins:
            // No module the walk's functions run in shadows it.
            if (dict_item(v.local_dict, name) || dict_item(v.abc_dict, name) ||
                dict_item(v.world.glob_dict, name))
                return false;
            found = dict_item(v.world.builtins_dict, name);
            break;
        default:
            return false;
    }
    // `found` may still be null or of an unexpected type at this point; a new kind has to deal
    // with that itself.
    switch (row.kind) {
        // The pin is needed because assigning to fn.__code__ changes neither the class nor the
        // module that holds the function, so the type and dict watches would not notice it.
        case Kind::Function:
            return function_of_shape(found, row) &&
                   v.snapshot.pin(found, &reinterpret_cast<PyFunctionObject*>(found)->func_code);
        case Kind::StaticMethod: {
            PyObject* fn = static_callable(found);
            return function_of_shape(fn, row) &&
                   v.snapshot.pin(fn, &reinterpret_cast<PyFunctionObject*>(fn)->func_code);
        }
        case Kind::Is:
            return found && found == expected_object(row.expect);
        // The row's name is also the name the builtin must have itself, so another builtin bound
        // to this name does not pass.
        case Kind::Builtin: {
            const char* module = module_of(row.expect);
            const char* text = PyUnicode_AsUTF8(name);
            if (!text) PyErr_Clear();
            return module && text && guards::is_builtin_of(found, module, text);
        }
        case Kind::Text:
            return row.expect == Expect::Posix && equals_ascii(found, "posix");
        // This also stores the offset in the world, which is where verify() gets both from. A slot
        // other than _str is taken for the raw paths, so a row for a third slot would need a case
        // of its own.
        case Kind::Slot:
            return member_offset(found, row.name == &InternedNames::_str ? v.world.str_offset
                                                                          : v.world.raw_paths_offset);
        case Kind::Own:
            switch (row.expect) {
                // `found` plays no part here. verify() has already made the same test before the
                // rows, because it needs the bases in order to find PurePath.
                case Expect::PathBases313:
                    return posix_path_layout(v.world.posix_path);
                case Expect::StaticScandir:
                    return guards::is_builtin_of(static_callable(found), "posix", "scandir");
                case Expect::PathGetter:
                    return is_path_getter(found);
                case Expect::OperatorAdd:
                    return guards::is_builtin_of(found, "_operator", "add");
                case Expect::SuperInit:
                    return first_init_after_path() ==
                           dict_item(capi::static_type_dict(v.pure_path), name);
                default:
                    return false;
            }
        case Kind::Code:
            return true;  // checked on the code the walk meets (recognize)
        default:
            return false;
    }
}

// A name bound to something that is not a class gives null, as a missing name does, so the cast is
// made on types only.
PyTypeObject* type_in(PyObject* dict, PyObject* name) {
    PyObject* found = dict_item(dict, name);
    return found && PyType_Check(found) ? reinterpret_cast<PyTypeObject*>(found) : nullptr;
}

// Declared ahead for verify(), which on 3.14 checks a generator expression's code with it.
bool code_is(PyObject* code, const char* role);

// Every walk row of this version, from scratch, and a new snapshot of what
// they read. Sets no exception.
bool verify() {
    Verified& v = verified;
    v.valid = false;
    // Everything from the last run goes before anything can fail. The fresh world is also what
    // lets the tests after the row loop see that an offset was not set.
    v.snapshot.clear();
    v.world = WalkWorld{};
    v.local_dict = v.abc_dict = v.os_dict = nullptr;
    PyObject* pathlib = guards::loaded_module(names.pathlib.get());
    PyObject* glob = guards::loaded_module(names.glob.get());
    PyObject* os = guards::loaded_module(names.os.get());
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed: this frame's, or the interpreter's
    if (!pathlib || !glob || !os || !builtins) return guards::declined(Declined::ModuleMissing);
    PyObject* pathlib_dict = PyModule_GetDict(pathlib);
    v.world.glob_dict = PyModule_GetDict(glob);
    v.os_dict = PyModule_GetDict(os);
    v.world.builtins_dict = builtins;
    // A key that is not a str could bring its own __eq__, and a plain lookup in the dict might
    // then run Python code.
    for (PyObject* dict : {pathlib_dict, v.world.glob_dict, v.os_dict, builtins})
        if (!guards::str_keyed(dict)) return guards::declined(Declined::NamespaceKeys);
    v.world.posix_path = type_in(pathlib_dict, names.PosixPath.get());
    v.world.globber = type_in(v.world.glob_dict, names._StringGlobber.get());
    if (!v.world.posix_path || !v.world.globber) return guards::declined(Declined::ModuleMissing);
    // PurePath as PosixPath's bases have it (the names in the modules are rows).
    if (!posix_path_layout(v.world.posix_path)) {
        // The row is fetched only for its reason, so this early test declines just as the row
        // itself would.
        const Row* row = contract::row_named("PosixPath's bases");
        return guards::declined(row ? contract::reason_of(*row) : Declined::PathlibRelease);
    }
    // Counted from the end: on 3.13 entry 7 - 3 = 4 of the seven, on 3.14 entry 5 - 2 = 3 of the
    // five; both are PurePath.
    v.pure_path = reinterpret_cast<PyTypeObject*>(
        PyTuple_GET_ITEM(v.world.posix_path->tp_mro, PyTuple_GET_SIZE(v.world.posix_path->tp_mro) -
                                                         (DV_PYTHON_MINOR == 13 ? 3 : 2)));
    // The module the path classes are defined in (3.13: pathlib._local), and
    // 3.13's pathlib._abc, where with_segments lives.
    PyObject* from = capi::type_lookup(v.world.posix_path, names._from_parsed_string.get());
    // A function's globals are the namespace its code reads names from, whichever module
    // re-exports the class. This is how the defining module is found without relying on its name.
    if (!from || !PyFunction_Check(from)) return guards::declined(Declined::ModuleMissing);
    v.local_dict = PyFunction_GET_GLOBALS(from);
    PyObject* with = capi::type_lookup(v.world.posix_path, names.with_segments.get());
    // Where both methods come from one module, abc_dict stays null and the loops below skip it.
    if (with && PyFunction_Check(with) && PyFunction_GET_GLOBALS(with) != v.local_dict)
        v.abc_dict = PyFunction_GET_GLOBALS(with);
    for (PyObject* dict : {v.local_dict, v.abc_dict})
        if (dict && !guards::str_keyed(dict)) return guards::declined(Declined::NamespaceKeys);
    // recognize() compares the function that rglob's map calls with this one by identity.
    v.world.from_parsed_string = from;

    // What is watched: a row read now holds until one of these changes.
    bool watched = true;
    PyObject* mro = v.world.posix_path->tp_mro;
    // Stops one short of the end: object cannot be changed from Python, so it needs no watch. On
    // 3.13 this gives six path classes, which together with the globber and its base fill the
    // eight places in kWatched.
    for (Py_ssize_t i = 0; mro && PyTuple_CheckExact(mro) && i + 1 < PyTuple_GET_SIZE(mro); ++i)
        watched = watched &&
                  v.snapshot.watch(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
    PyObject* globber_mro = v.world.globber->tp_mro;
    for (Py_ssize_t i = 0;
         globber_mro && PyTuple_CheckExact(globber_mro) && i + 1 < PyTuple_GET_SIZE(globber_mro);
         ++i)
        watched = watched && v.snapshot.watch(reinterpret_cast<PyTypeObject*>(
                                 PyTuple_GET_ITEM(globber_mro, i)));
    PyObject* const dicts[] = {pathlib_dict, v.local_dict, v.abc_dict, v.world.glob_dict,
                               v.os_dict, builtins};
    for (std::size_t i = 0; i < sizeof(dicts) / sizeof(*dicts); ++i) {
        // Skips a null entry and a dict already listed: pathlib's namespace and local_dict are the
        // same where the path classes are defined in pathlib itself, and a second watch would take
        // another of the six places.
        bool again = !dicts[i];
        for (std::size_t j = 0; j < i; ++j) again = again || dicts[j] == dicts[i];
        if (!again) watched = watched && v.snapshot.watch(dicts[i]);
    }
    // With no failure reported by the dict watches, the decline is put down to the snapshot having
    // no room.
    if (!watched) {
        const Declined why = guards::dict_watch_failure();
        v.snapshot.clear();
        return guards::declined(why == Declined::None ? Declined::SnapshotFull : why);
    }

    // The rows are read after the watches are set, so a change made while they are being tested
    // shows up in the snapshot instead of falling between the two steps.
    for (std::size_t i = 0; i < contract::kRowCount; ++i) {
        const Row& row = contract::kRows[i];
        // `ops` is a set of bits. Rows for other operations or versions are passed over, so a
        // mismatch there does not stop the walk.
        if (!(row.ops & contract::kWalk) || !contract::of_this_version(row)) continue;
        // The first row that fails gives the reason, and the watches and pins gathered so far are
        // dropped.
        if (!row_holds(row)) {
            v.snapshot.clear();
            return guards::declined(contract::reason_of(row));
        }
    }
    // An object's header lies at offset 0, so no slot can be there: zero means that no row set
    // this offset.
    if (!v.world.raw_paths_offset || !v.world.str_offset) {
        v.snapshot.clear();
        return guards::declined(Declined::PathlibRelease);
    }
    PyObject* scandir = capi::type_lookup(v.world.globber, names.scandir.get());
#if DV_PYTHON_MINOR == 13
    // On 3.13 the globber's staticmethod wraps the scandir function directly, so the walk can call
    // what is inside it.
    v.world.scandir = static_callable(scandir);
#else
    // The globber's scandir reads os.scandir at each call, and returns a
    // generator of its own, known by its shape.
    v.world.scandir = dict_item(v.os_dict, names.scandir.get());
    PyObject* fn = static_callable(scandir);
    // The code of a generator expression is a constant of the function around it, so it can be
    // reached here without calling that function.
    PyObject* consts = fn ? reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(fn))->co_consts
                          : nullptr;
    for (Py_ssize_t i = 0; consts && PyTuple_CheckExact(consts) && i < PyTuple_GET_SIZE(consts);
         ++i) {
        PyObject* c = PyTuple_GET_ITEM(consts, i);
        if (PyCode_Check(c) && equals_ascii(reinterpret_cast<PyCodeObject*>(c)->co_name,
                                            "<genexpr>"))
            v.world.scandir_entries = reinterpret_cast<PyCodeObject*>(c);
    }
    if (!code_is(reinterpret_cast<PyObject*>(v.world.scandir_entries), "<genexpr>")) {
        v.snapshot.clear();
        // code_is() has already declined with its own reason, hence the bare false.
        return false;
    }
#endif
    if (!v.world.scandir) {
        v.snapshot.clear();
        return guards::declined(Declined::PathlibRelease);
    }
    v.valid = true;
    return true;
}

// The code is the walk row's of that role: its qualified name and shape.
// Declines with the row's reason otherwise.
bool code_is(PyObject* code, const char* role) {
    const Row* row = nullptr;
    // The role must be the end of the qualified name, starting at its first occurrence there.
    // Asked for "select_recursive", a name ending in "select_recursive_step" contains the role,
    // but the text from there on is longer, so that row is not taken.
    for (std::size_t i = 0; i < contract::kRowCount && !row; ++i) {
        const Row& r = contract::kRows[i];
        if (r.kind == Kind::Code && contract::of_this_version(r) &&
            std::strstr(r.qualname, role) &&
            std::strcmp(std::strstr(r.qualname, role), role) == 0)
            row = &r;
    }
    if (!row) return guards::declined(Declined::PathlibRelease);
    const guards::Shape* shape = shape_of_this_version(*row);
    // Another function's code is another selector; the row's function with
    // other code, another release.
    if (!code || !PyCode_Check(code) ||
        !equals_ascii(reinterpret_cast<PyCodeObject*>(code)->co_qualname, row->qualname))
        return guards::declined(Declined::SelectorAttributes);
    if (!shape || !guards::has_shape(reinterpret_cast<PyCodeObject*>(code), *shape))
        return guards::declined(contract::reason_of(*row));
    return true;
}

// The cell of a function's free variable of that name (borrowed), or null.
PyObject* free_cell(PyObject* fn, const char* name) {
    if (!fn || !PyFunction_Check(fn)) return nullptr;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(fn));
    PyObject* closure = PyFunction_GET_CLOSURE(fn);
    // The names come in the same order as the cells in the closure tuple, so one index serves
    // both.
    Ref freevars = Ref::steal(PyCode_GetFreevars(code));
    if (!freevars) {
        PyErr_Clear();
        return nullptr;
    }
    for (Py_ssize_t i = 0; closure && PyTuple_CheckExact(closure) &&
                           i < PyTuple_GET_SIZE(freevars.get()) && i < PyTuple_GET_SIZE(closure);
         ++i) {
        if (!equals_ascii(PyTuple_GET_ITEM(freevars.get(), i), name)) continue;
        PyObject* cell = PyTuple_GET_ITEM(closure, i);
        return PyCell_Check(cell) ? cell : nullptr;
    }
    return nullptr;
}

// The result is borrowed from the cell. Null stands for a missing variable and for an empty cell
// alike, and recognize() turns down both.
PyObject* free_variable(PyObject* fn, const char* name) {
    PyObject* cell = free_cell(fn, name);
    return cell ? PyCell_GET(cell) : nullptr;
}

// What a traversal of the generator reports: its names and its frame's
// function, code and variables (a handful; more means another frame).
struct Held {
    static constexpr int kMax = 24;
    // Borrowed from the generator's frame: good only until something runs that could change it.
    PyObject* objects[kMax];
    int count = 0;
    bool overflow = false;
};

// Only stores pointers, so nothing can run during the traversal. It returns 0 even when full,
// because another value would end the traversal; recognize() reads `overflow` instead.
int hold_visited(PyObject* obj, void* arg) {
    auto* held = static_cast<Held*>(arg);
    if (held->count < Held::kMax)
        held->objects[held->count++] = obj;
    else
        held->overflow = true;
    return 0;
}

// The globber both closures hold: exactly glob's _StringGlobber, holding only
// what its __init__ sets (so nothing shadows its class's attributes), with
// the separator "/". Its dict is pinned and watched.
bool usual_globber(Recognized& r, const WalkWorld& world) {
    PyObject* globber = r.globber.get();
    if (!globber || Py_TYPE(globber) != world.globber) return false;
    // This is the address of the dict pointer, not the dict: the pin below needs the place that a
    // new __dict__ would be written to.
    PyObject** slot = capi::instance_dict_ptr(globber);
    if (!slot) PyErr_Clear();
    PyObject* dict = slot ? *slot : nullptr;
    if (!guards::str_keyed(dict) || PyDict_GET_SIZE(dict) != 4) return false;
    static const char* const kKeys[] = {"sep", "case_sensitive", "case_pedantic", "recursive"};
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // There are four entries, keys are distinct and each must be one of four names, so passing
    // this loop means exactly these four are present.
    while (PyDict_Next(dict, &pos, &key, &value)) {
        bool known = false;
        for (const char* k : kKeys) known = known || equals_ascii(key, k);
        if (!known) return false;
    }
    // The pin notices the globber being given another dict; the watch notices changes made inside
    // the present one.
    return equals_ascii(dict_item(dict, names.sep.get()), "/") && r.held.pin(globber, slot) &&
           r.held.watch(dict);
}

// The closures' free variables are the usual ones, each cell pinned.
bool usual_cells(Recognized& r, PyObject* fn, const char* const* vars, PyObject* const* values,
                 int n) {
    auto* func = reinterpret_cast<PyFunctionObject*>(fn);
    // Two pins for the function itself; the loop then pins each cell's content, since an
    // assignment to cell_contents alters the cell and leaves the function as it was.
    if (!r.held.pin(fn, &func->func_code) || !r.held.pin(fn, &func->func_closure)) return false;
    // Compared by identity, which is exact for None, True and False and, for the function and the
    // globber, asks for the very same object.
    for (int i = 0; i < n; ++i) {
        PyObject* cell = free_cell(fn, vars[i]);
        if (!cell || PyCell_GET(cell) != values[i] ||
            !r.held.pin(cell, &reinterpret_cast<PyCellObject*>(cell)->ob_ref))
            return false;
    }
    return true;
}

bool closures_usual(Recognized& r, const WalkWorld& world) {
    PyObject* wildcard = r.select_next.get();
    PyObject* step = r.select_recursive_step.get();
    // Both closures must read their globals from the glob namespace that the world watches.
    if (!PyFunction_Check(wildcard) || !PyFunction_Check(step) ||
        PyFunction_GET_GLOBALS(wildcard) != world.glob_dict ||
        PyFunction_GET_GLOBALS(step) != world.glob_dict)
        return false;
    // select_wildcard: every entry ("*" matches all), none of them tested;
    // select_recursive_step: directories only, links not followed.
    static const char* const kWildcard[] = {"match", "dir_only", "self"};
    PyObject* const wildcard_values[] = {Py_None, Py_False, r.globber.get()};
    static const char* const kStep[] = {"match", "dir_only", "follow_symlinks", "select_next",
                                        "self"};
    // Values stand in the order of the names above. `select_next` must be the same function the
    // outer generator uses, because the walk runs one wildcard step for the root and for
    // subdirectories alike.
    PyObject* const step_values[] = {Py_None, Py_True, Py_False, wildcard, r.globber.get()};
    return usual_cells(r, wildcard, kWildcard, wildcard_values, 3) &&
           usual_cells(r, step, kStep, step_values, 5) && usual_globber(r, world);
}

}  // namespace

// The pointer returned leads into the shared record, which a later call may refill in place. A
// failed verification is not remembered: each call repeats the whole check until one succeeds.
const WalkWorld* walk_world() {
    if (verified.valid && verified.snapshot.unchanged()) return &verified.world;
    // Callers may come here with an exception pending: the walk rechecks after a failed scan and
    // only then decides whether to pass the OSError over. It is set aside here, and errors from
    // the check are cleared before it is put back at the end of the scope.
    capi::SavedException pending;
    const bool ok = verify();
    PyErr_Clear();
    return ok ? &verified.world : nullptr;
}

// Fills `r` as far as it gets, so its parts are to be used only when the result is done(). On
// generic(), PlainWalk::start iterates the map as it is.
guards::Result<void> recognize(PyObject* map, PyObject* root, const WalkWorld& world,
                               Recognized& r) {
    using R = guards::Result<void>;
    capi::SavedException pending;
    const R usual = R::generic();
    auto unusual = [&usual]() {
        guards::decline(Declined::SelectorAttributes);
        return usual;
    };
    // Only the caller holds the map: nobody else can have started it.
    if (!map || !Py_IS_TYPE(map, &PyMap_Type) || Py_REFCNT(map) != 1) return unusual();
    PyObject* args[] = {map};
    // __reduce__ hands out the map's function and iterator without advancing either, so the
    // generator can still be walked normally if a later test fails.
    Ref reduced = Ref::steal(PyObject_VectorcallMethod(names.dunder_reduce.get(), args,
                                                       1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    // (map, (func, generator)); 3.14 adds no third item while strict is False.
    PyObject* items = reduced && PyTuple_CheckExact(reduced.get()) &&
                              PyTuple_GET_SIZE(reduced.get()) == 2
                          ? PyTuple_GET_ITEM(reduced.get(), 1)
                          : nullptr;
    if (!items || !PyTuple_CheckExact(items) || PyTuple_GET_SIZE(items) != 2) {
        PyErr_Clear();
        return unusual();
    }
    r.func = Ref::borrow(PyTuple_GET_ITEM(items, 0));
    r.generator = Ref::borrow(PyTuple_GET_ITEM(items, 1));
    reduced.reset();
    // make_path() imitates _from_parsed_string for this class only, so the bound method must
    // belong to this very root and wrap the function verify() found.
    if (!PyMethod_Check(r.func.get()) || PyMethod_GET_SELF(r.func.get()) != root ||
        PyMethod_GET_FUNCTION(r.func.get()) != world.from_parsed_string ||
        !PyGen_CheckExact(r.generator.get()))
        return unusual();
    PyObject* gen = r.generator.get();
    Ref gen_code =
        Ref::steal(reinterpret_cast<PyObject*>(PyGen_GetCode(reinterpret_cast<PyGenObject*>(gen))));
    PyObject* code = gen_code.get();
    // Returns `usual` directly, not through unusual(): code_is() has already declined with its own
    // reason. The same holds for the two closures' code below.
    if (!code_is(code, "select_recursive")) return usual;
    // Not started: neither running nor suspended (these reads are not audited;
    // gi_frame is, so the generator's frame is read by its traversal instead,
    // which reports each object the frame holds and runs no code).
    Ref suspended = Ref::steal(PyObject_GetAttrString(gen, "gi_suspended"));
    Ref running = Ref::steal(PyObject_GetAttrString(gen, "gi_running"));
    // A getter that failed leaves null, which is not False either, so errors end here too. A
    // finished generator gets past this test, but its frame no longer holds the function sought
    // below.
    if (suspended.get() != Py_False || running.get() != Py_False) {
        PyErr_Clear();
        return unusual();
    }
    // Its argument: the root's text as glob() made it (str(self), cached in
    // _str), and on 3.14 joined with "" (a slash added).
    PyObject* text = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(root) + world.str_offset);
    // The slot is null until str() has been called on the root. Turning away the empty text also
    // keeps the n - 1 below in range.
    if (!text || !PyUnicode_CheckExact(text) || PyUnicode_GET_LENGTH(text) == 0) return unusual();
#if DV_PYTHON_MINOR == 13
    // No slash yet: on 3.13 the generator adds it in its first step, and PlainWalk::step does the
    // same.
    r.path = Ref::borrow(text);
#else
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    // For example "/tmp/a" becomes "/tmp/a/", while "/" stays as it is.
    r.path = PyUnicode_READ_CHAR(text, n - 1) == '/'
                 ? Ref::borrow(text)
                 : Ref::steal(PyUnicode_FromFormat("%U/", text));
    if (!r.path) {
        PyErr_Clear();
        return unusual();
    }
#endif
    Held held;
    Py_TYPE(gen)->tp_traverse(gen, hold_visited, &held);
    PyObject* fn = nullptr;  // the frame's function: select_recursive, with its closure
    bool path_seen = false, exists_false = false;
    for (int i = 0; i < held.count; ++i) {
        PyObject* o = held.objects[i];
        // The code object has already passed code_is(), so identity with it is enough to pick the
        // function out of the frame.
        if (PyFunction_Check(o) && PyFunction_GET_CODE(o) == code) fn = o;
        // Stands for the `exists` argument, which PlainWalk::step also takes to be false for the
        // root.
        if (o == Py_False) exists_false = true;
        // Compared by value, since on 3.14 r.path may be a string made just above.
        if (PyUnicode_CheckExact(o) && PyUnicode_Compare(o, r.path.get()) == 0) path_seen = true;
    }
    if (held.overflow || !fn || !path_seen || !exists_false) return unusual();
    r.select_next = Ref::borrow(free_variable(fn, "select_next"));
    r.select_recursive_step = Ref::borrow(free_variable(fn, "select_recursive_step"));
    if (free_variable(fn, "match") != Py_None || !r.select_next ||
        !PyFunction_Check(r.select_next.get()) || !r.select_recursive_step ||
        !PyFunction_Check(r.select_recursive_step.get()))
        return unusual();
    r.globber = Ref::borrow(free_variable(r.select_recursive_step.get(), "self"));
#if DV_PYTHON_MINOR == 13
    if (free_variable(fn, "self") != r.globber.get()) return unusual();  // its own add_slash
#endif
    if (!r.globber) return unusual();
    if (!code_is(PyFunction_GET_CODE(r.select_next.get()), "select_wildcard") ||
        !code_is(PyFunction_GET_CODE(r.select_recursive_step.get()), "select_recursive_step"))
        return usual;
    if (!closures_usual(r, world)) {
        // closures_usual() pins while it tests, so a failure halfway leaves some pins behind.
        r.held.clear();
        return unusual();
    }
    return R::done();
}

// Finds a name as the function's own code would at this moment: globals, then builtins, then
// NameError. The walk uses it once the world is no longer the usual one, so that a rebound `list`
// or `OSError` in glob takes effect. A null result comes with an exception set.
Ref function_global(PyObject* fn, PyObject* name) {
    auto* func = reinterpret_cast<PyFunctionObject*>(fn);
    // func_builtins was fixed when the function was made; a later change of __builtins__ in its
    // globals does not alter it.
    PyObject* const scopes[] = {func->func_globals, func->func_builtins};
    for (PyObject* scope : scopes) {
        if (PyDict_CheckExact(scope)) {
            // This lookup keeps a missing name apart from an error raised during the lookup; only
            // the first moves on to the next scope.
            PyObject* found = PyDict_GetItemWithError(scope, name);
            if (found) return Ref::borrow(found);
            if (PyErr_Occurred()) return {};
            continue;
        }
        // A namespace that is not a plain dict is asked through its own __getitem__. KeyError
        // means not found here; other exceptions go to the caller.
        Ref found = Ref::steal(PyObject_GetItem(scope, name));
        if (found || !PyErr_ExceptionMatches(PyExc_KeyError)) return found;
        PyErr_Clear();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

}  // namespace dv::fast313

#endif  // DV_PATHLIB_313
