/*
 * Builds a per-repository file test and runs it as the native counterpart of a Python closure. The
 * factory calls a filter maker with the repository path, stores the predicate it gets in a
 * garbage-collected record, and wraps that record in a function object. Each later call reads the
 * predicate back from the record and chains three tests, stopping at the first false one. The
 * record type has to be readied before the factory allocates a record.
 */
#include "repo_criteria.hpp"

#include "calling_convention.hpp"
#include "constants.hpp"
#include "object_calls.hpp"

namespace dv {
namespace {

// What a criteria callable captured from its factory call: the repository's
// git predicate. Owned by the callable alone and never exposed to Python code.
struct ClosureRecord {
    PyObject_HEAD PyObject* is_git_interest;
};

// An unchecked cast: the caller must pass a ClosureRecord.
ClosureRecord* as_record(PyObject* self) {
    return reinterpret_cast<ClosureRecord*>(self);
}

int record_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_record(self)->is_git_interest);
    return 0;
}

// The collector breaks cycles through the predicate by putting None in its place.
int record_clear(PyObject* self) {
    PyObject* old = as_record(self)->is_git_interest;
    // None goes in before the old reference is dropped, because that drop can run arbitrary code
    // that reaches this record again.
    as_record(self)->is_git_interest = Py_NewRef(Py_None);
    Py_XDECREF(old);
    return 0;
}

void record_dealloc(PyObject* self) {
    // Untracked first, so a collection set off by the release below can't traverse a
    // half-destroyed record.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_record(self)->is_git_interest);
    PyObject_GC_Del(self);
}

PyTypeObject ClosureRecordType{};

Ref new_record() {
    ClosureRecord* record = PyObject_GC_New(ClosureRecord, &ClosureRecordType);
    if (!record) return {};
    // The allocator leaves this field uninitialised, and the collector may visit the record once
    // it is tracked. Null is skipped by the traversal and by the deallocator, so a factory that
    // fails midway can still drop the record.
    record->is_git_interest = nullptr;
    PyObject_GC_Track(record);
    return Ref::steal(reinterpret_cast<PyObject*>(record));
}

// The false result of a test is the callable's result, as with `and`.
enum class Verdict { Passed, Failed, Error };

// A null result counts as an error, as does a truth test that raises.
Verdict test(const Ref& result) {
    if (!result) return Verdict::Error;
    const int truth = PyObject_IsTrue(result.get());
    if (truth < 0) return Verdict::Error;
    return truth ? Verdict::Passed : Verdict::Failed;
}

}  // namespace

int ready_closure_record_type() {
    // A repeated call returns here and leaves the readied type untouched.
    if (ClosureRecordType.tp_flags & Py_TPFLAGS_READY) return 0;
    Py_SET_REFCNT(&ClosureRecordType, 1);
    ClosureRecordType.tp_name = "directory_viewer.closure_record";
    ClosureRecordType.tp_basicsize = sizeof(ClosureRecord);
    ClosureRecordType.tp_dealloc = record_dealloc;
    ClosureRecordType.tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    ClosureRecordType.tp_traverse = record_traverse;
    ClosureRecordType.tp_clear = record_clear;
    return PyType_Ready(&ClosureRecordType);
}

PyObject* mk_repo_file_criteria(FunctionObject* fn, PyObject* const* args) {
    PyObject* repo_path = args[0];
    Ref record = new_record();
    if (!record) return nullptr;
    Ref make_filter = lookup_global(fn->globals, K->s_git_file_of_interest_filter.get());
    if (!make_filter) return nullptr;
    Ref is_git_interest = call_one(make_filter.get(), repo_path);
    if (!is_git_interest) return nullptr;
    // The record takes over the reference; nothing is left for the local to release.
    as_record(record.get())->is_git_interest = is_git_interest.release();
    return make_function(FunctionId::Criteria, fn->globals, record.get()).release();
}

PyObject* repo_file_criteria(FunctionObject* fn, PyObject* const* args) {
    PyObject* filepath = args[0];

    Ref is_not_hidden = lookup_global(fn->globals, K->s_is_not_hidden.get());
    if (!is_not_hidden) return nullptr;
    Ref visible = call_one(is_not_hidden.get(), filepath);
    switch (test(visible)) {
        case Verdict::Error:
            return nullptr;
        case Verdict::Failed:
            // The object itself goes back, not a bool: if the test gave 0, the caller gets 0.
            return visible.release();
        case Verdict::Passed:
            break;
    }

    PyObject* record = fn->closure;
    // Held for the call: the predicate may drop the last other reference to it.
    Ref is_git_interest = Ref::borrow(record ? as_record(record)->is_git_interest : nullptr);
    // Reached with no record, or with one whose predicate was never filled in.
    if (!is_git_interest) {
        PyErr_Format(PyExc_NameError,
                     "free variable '%s' referenced before assignment in enclosing scope",
                     "is_git_interest");
        return nullptr;
    }
    Ref of_interest = call_one(is_git_interest.get(), filepath);
    switch (test(of_interest)) {
        case Verdict::Error:
            return nullptr;
        case Verdict::Failed:
            return of_interest.release();
        case Verdict::Passed:
            break;
    }

    Ref is_source_code = lookup_global(fn->globals, K->s_is_source_code.get());
    if (!is_source_code) return nullptr;
    Ref text = Ref::steal(PyObject_Str(filepath));
    if (!text) return nullptr;
    // The last operand is returned untested, so its value or its exception passes straight to the
    // caller.
    return PyObject_CallOneArg(is_source_code.get(), text.get());
}

}  // namespace dv
