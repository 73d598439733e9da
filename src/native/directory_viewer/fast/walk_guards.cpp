/*
 * Answers, from the scope in which the contract's rows were last verified, whether pathlib, sys, a
 * root, a selector and a directory entry are still what the native walk stands in for.
 * pathlib_is_plain() comes first: it copies that scope into walk_seen and makes walk_values, and
 * the other checks read both. As a walk starts, the root, sys and the selector's instance
 * attributes are checked; entries are tested against a method recorded on first sight. A failed
 * check answers false or generic rather than raising, whereas pathlib_global() leaves an exception
 * set, as a name lookup in Python would.
 */
#include "directory_viewer/fast/walk_guards.hpp"

#include "common/capi/version_api.hpp"
#if DV_PATHLIB_311

#include <cstring>
#include <iterator>
#include <new>

#include "common/guards/decline_log.hpp"
#include "common/guards/reads.hpp"
#include "directory_viewer/fast/contract.hpp"
#include "directory_viewer/fast/plain_paths.hpp"
#include "directory_viewer/names.hpp"

namespace dv {

// Set by make_values() once its three Refs all exist, so a non-null pointer means they can be read
// without a test. The type pointers in it may still be null.
PathlibValues* walk_values = nullptr;

namespace {

// The scope the walk's rows were last found in; kept once seen, so that the
// walk's generic steps read pathlib's globals as the generators do.
plain::WalkScope walk_seen;

// Returns 0 when the values exist already or were made now, and -1 with an exception set
// otherwise.
int make_values() {
    if (walk_values) return 0;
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
        // Releases whichever of the three objects were made; walk_values is still null, so the
        // next check tries again from the start.
        delete values;
        return -1;
    }
    walk_values = values;
    return 0;
}

// For a module's C function m_self is the module, so a function of the same name from another
// module is refused. The name compared is the one in the C method table, not the key it was found
// under.
bool is_builtin_function(PyObject* obj, PyObject* owner, const char* name) {
    if (!obj || !PyCFunction_Check(obj)) return false;
    auto* cfunc = reinterpret_cast<PyCFunctionObject*>(obj);
    return cfunc->m_self == owner && std::strcmp(cfunc->m_ml->ml_name, name) == 0;
}

using guards::Declined;
using guards::dict_item;
using guards::str_keyed;

}  // namespace

bool pathlib_is_plain() {
    // The order matters: the scope is asked for after the rows have been checked, and a missing
    // scope counts as not plain.
    if (!plain::pathlib_unchanged()) return false;
    const plain::WalkScope* scope = plain::walk_scope();
    if (!scope) return false;
    if (!walk_values) {
        // As pathlib_unchanged(): a pending exception is kept, an own one dropped.
        capi::SavedException pending;
        if (make_values() < 0) {
            PyErr_Clear();
            return false;
        }
    }
    // Copied on each success and left alone on failure, so a walk that loses the contract midway
    // still has the last good scope to read from.
    walk_seen = *scope;
    walk_values->is_dir_follows_symlinks = walk_seen.is_dir_follows_symlinks;
    return true;
}

// The type is compared exactly, so a subclass of PosixPath is refused even if it overrides
// nothing.
bool walk_root(PyObject* root) {
    return Py_TYPE(root) == walk_seen.posix_path && plain::is_plain(root);
}

bool sys_audit_is_original() {
    // The sys namespace is not among what the walk watches: its rows are
    // checked afresh as each walk starts.
    PyObject* sys_dict = walk_seen.sys_module ? PyModule_GetDict(walk_seen.sys_module) : nullptr;
    // With str keys alone, the lookups below cannot reach a key's own Python __eq__.
    if (!str_keyed(sys_dict)) return guards::declined(Declined::SysNamespaceKeys);
    for (std::size_t i = 0; i < contract::kRowCount; ++i) {
        const contract::Row& row = contract::kRows[i];
        if (!(row.ops & contract::kEachWalk) || row.owner != contract::Owner::Sys) continue;
        const char* name = PyUnicode_AsUTF8((names.*row.name).get());
        if (!name) PyErr_Clear();
        // A row of a kind this loop cannot verify is refused, not skipped, as is a name that
        // cannot be encoded.
        if (!name || row.kind != contract::Kind::Builtin ||
            !is_builtin_function(dict_item(sys_dict, (names.*row.name).get()), walk_seen.sys_module,
                                 name))
            return guards::declined(contract::reason_of(row));
    }
    return true;
}

// Looked up at each call, so it gives what os's namespace holds now, as a borrowed reference.
PyObject* os_scandir() {
    return dict_item(walk_seen.os_dict, names.scandir.get());
}

bool dir_entry_test_is_native(PyObject* entry) {
    // Until the type of scandir's entries has been recorded the answer is false.
    PyTypeObject* type = walk_values ? walk_values->dir_entry_type : nullptr;
    if (!type || Py_TYPE(entry) != type || type->tp_getattro != PyObject_GenericGetAttr)
        return false;
    PyObject* found = capi::type_lookup(type, names.is_dir.get());
    // The first time, the method is checked in full: a C method descriptor, defined by this very
    // type and named is_dir. Later calls need just the pointer comparison at the end.
    if (!walk_values->dir_entry_is_dir) {
        if (!found || !Py_IS_TYPE(found, &PyMethodDescr_Type)) return false;
        auto* method = reinterpret_cast<PyMethodDescrObject*>(found);
        if (method->d_common.d_type != type ||
            std::strcmp(method->d_method->ml_name, "is_dir") != 0)
            return false;
        walk_values->dir_entry_is_dir = found;
        Py_INCREF(found);  // held for the process, as walk_values is
    }
    // The reference held keeps the recorded address from being reused, so equal pointers do mean
    // the same method.
    return found == walk_values->dir_entry_is_dir;
}

Ref pathlib_global(PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(walk_seen.pathlib_dict, name);
    if (found) return Ref::borrow(found);
    // A lookup that raised is not a missing name: its exception goes to the caller and the
    // builtins are not tried.
    if (PyErr_Occurred()) return {};
    found = PyDict_GetItemWithError(walk_seen.builtins_dict, name);
    if (found) return Ref::borrow(found);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

namespace {

// The instance dict of a selector, when its keys are all str (so that
// looking its attributes up runs no code).
PyObject* selector_dict(PyObject* selector) {
    // The dict returned is borrowed from the selector, so it must not be used once the selector
    // may have changed or gone.
    PyObject** dict = capi::instance_dict_ptr(selector);
    if (!dict) PyErr_Clear();
    return dict && str_keyed(*dict) ? *dict : nullptr;
}

// A C type whose attribute `name` is a member: reading it runs no code.
bool is_member_of_fixed_type(PyObject* obj, PyObject* name) {
    // Python code cannot rebind attributes on an immutable type, so the member descriptor found
    // here stays in force for the read that follows.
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
    // The type's name is mere text that a Python class could carry too, so
    // is_member_of_fixed_type() must also pass before the attribute is read.
    if (std::strcmp(bound->m_ml->ml_name, "fullmatch") != 0 || !bound->m_self ||
        std::strcmp(Py_TYPE(bound->m_self)->tp_name, "re.Pattern") != 0 ||
        !is_member_of_fixed_type(bound->m_self, names.pattern.get()))
        return false;
    Ref pattern = Ref::steal(PyObject_GetAttr(bound->m_self, names.pattern.get()));
    if (!pattern) {
        PyErr_Clear();
        return false;
    }
    // The exact str test comes first because a pattern compiled from bytes has a bytes `pattern`,
    // for which PyUnicode_Compare would raise.
    return PyUnicode_CheckExact(pattern.get()) &&
           PyUnicode_Compare(pattern.get(), walk_values->expected_match_pattern.get()) == 0;
}

}  // namespace

plain::Result<Ref> usual_selector_match(PyObject* selector) {
    using R = plain::Result<Ref>;
    // Before pathlib_is_plain() has succeeded walk_seen.recursive is null and matches no type,
    // which also keeps matches_anything() from reading walk_values too early.
    if (Py_TYPE(selector) != walk_seen.recursive || !plain::walk_scope()) return R::generic();
    // Each selector holds only what its __init__ sets, so nothing shadows
    // their methods; the rows say what those attributes must be.
    PyObject* recursive_dict = selector_dict(selector);
    // One attribute added to the instance makes the count 4 and declines the walk.
    if (!recursive_dict || PyDict_GET_SIZE(recursive_dict) != 3) {
        guards::decline(Declined::SelectorAttributes);
        return R::generic();
    }
    // Filled in by the WildcardSuccessor row and read by the wildcard's own rows, so that row must
    // come before them in kRows; in the other order they find nothing and decline.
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
                    found && Py_TYPE(found) == walk_seen.wildcard ? selector_dict(found) : nullptr;
                ok = wildcard_dict && PyDict_GET_SIZE(wildcard_dict) == 4;
                break;
            case contract::Expect::TerminatingSuccessor: {
                if (!found || Py_TYPE(found) != walk_seen.terminating) break;
                PyObject** own = capi::instance_dict_ptr(found);
                if (!own) PyErr_Clear();
                // No dict slot, a slot not yet filled and an empty dict all mean that nothing on
                // the instance shadows its class.
                ok = !own || !*own || PyDict_GET_SIZE(*own) == 0;
                break;
            }
            case contract::Expect::False:
                // Compared by identity, so another falsy value such as 0 or None is refused.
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
            guards::decline(contract::reason_of(row));
            return R::generic();
        }
    }
    // match was borrowed from the wildcard's dict until here; the result takes its own reference.
    // If no row asked for the match, it is still null and the answer is generic.
    return match ? R::done(Ref::borrow(match)) : R::generic();
}

}  // namespace dv

#endif  // DV_PATHLIB_311
