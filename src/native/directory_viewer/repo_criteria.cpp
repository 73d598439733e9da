#include "directory_viewer/repo_criteria.hpp"

#include "common/object_calls.hpp"
#include "directory_viewer/globals.hpp"
#include "directory_viewer/names.hpp"
#include "directory_viewer/static_type.hpp"

namespace dv {
namespace {

// What a criteria callable captured from its factory call: the repository's
// git predicate. Owned by the callable alone and never exposed to Python code.
struct ClosureRecord {
    PyObject_HEAD PyObject* is_git_interest;
};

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
    as_record(self)->is_git_interest = Py_NewRef(Py_None);
    Py_XDECREF(old);
    return 0;
}

// The predicate may be another criteria: see function_dealloc for the trashcan.
void record_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, record_dealloc);
    Py_CLEAR(as_record(self)->is_git_interest);
    PyObject_GC_Del(self);
    Py_TRASHCAN_END;
}

}  // namespace

DV_TYPE_DATA_BEGIN
PyTypeObject ClosureRecordType = {
    .ob_base = DV_STATIC_TYPE_HEAD,
    .tp_name = "directory_viewer.closure_record",
    .tp_basicsize = sizeof(ClosureRecord),
    .tp_dealloc = record_dealloc,
    .tp_flags = kStaticTypeFlags,
    .tp_traverse = record_traverse,
    .tp_clear = record_clear,
};
DV_TYPE_DATA_END

namespace {

Ref new_record() {
    ClosureRecord* record = PyObject_GC_New(ClosureRecord, &ClosureRecordType);
    if (!record) return {};
    record->is_git_interest = nullptr;
    PyObject_GC_Track(record);
    return Ref::steal(reinterpret_cast<PyObject*>(record));
}

// The truth of a test's result: 1, 0, or -1 on an error (also when the test
// itself failed). A false result is the callable's result, as with `and`.
int truth_of(const Ref& result) {
    return result ? PyObject_IsTrue(result.get()) : -1;
}

}  // namespace

PyObject* mk_repo_file_criteria(FunctionObject* fn, PyObject* const* args) {
    PyObject* repo_path = args[0];
    Ref record = new_record();
    if (!record) return nullptr;
    Ref make_filter = lookup_global(fn->globals, names.git_file_of_interest_filter.get());
    if (!make_filter) return nullptr;
    Ref is_git_interest = call_one(make_filter.get(), repo_path);
    if (!is_git_interest) return nullptr;
    as_record(record.get())->is_git_interest = is_git_interest.release();
    return make_inner_function(fn, record.get()).release();
}

PyObject* repo_file_criteria(FunctionObject* fn, PyObject* const* args) {
    PyObject* filepath = args[0];

    Ref is_not_hidden = lookup_global(fn->globals, names.is_not_hidden.get());
    if (!is_not_hidden) return nullptr;
    Ref visible = call_one(is_not_hidden.get(), filepath);
    switch (truth_of(visible)) {
        case -1:
            return nullptr;
        case 0:
            return visible.release();
    }

    PyObject* record = fn->closure;
    // Held for the call: the predicate may drop the last other reference to it.
    Ref is_git_interest = Ref::borrow(record ? as_record(record)->is_git_interest : nullptr);
    if (!is_git_interest) {
        PyErr_Format(PyExc_NameError,
                     "free variable '%s' referenced before assignment in enclosing scope",
                     "is_git_interest");
        return nullptr;
    }
    Ref of_interest = call_one(is_git_interest.get(), filepath);
    switch (truth_of(of_interest)) {
        case -1:
            return nullptr;
        case 0:
            return of_interest.release();
    }

    Ref is_source_code = lookup_global(fn->globals, names.is_source_code.get());
    if (!is_source_code) return nullptr;
    Ref text = Ref::steal(PyObject_Str(filepath));
    if (!text) return nullptr;
    return PyObject_CallOneArg(is_source_code.get(), text.get());
}

PyObject* repo_criteria_predicate(PyObject* criteria, PyObject** globals) {
    if (!Py_IS_TYPE(criteria, &FunctionType)) return nullptr;
    auto* fn = reinterpret_cast<FunctionObject*>(criteria);
    if (fn->data->body != repo_file_criteria || !fn->closure ||
        !Py_IS_TYPE(fn->closure, &ClosureRecordType))
        return nullptr;
    *globals = fn->globals;
    return as_record(fn->closure)->is_git_interest;
}

}  // namespace dv
