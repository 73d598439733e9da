// DirectoryViewer: holds the root and the criteria, walks, filters, sorts and
// caches the items.
#include <memory>
#include <new>
#include <utility>

#include "common/object_calls.hpp"
#include "common/plain_attribute.hpp"
#include "directory_viewer/fast/fast.hpp"
#include "directory_viewer/globals.hpp"
#include "directory_viewer/item_sort.hpp"
#include "directory_viewer/names.hpp"
#include "directory_viewer/repo_criteria.hpp"
#include "directory_viewer/viewers.hpp"

namespace dv {
namespace {

[[gnu::cold, gnu::noinline]] PyObject* wrong_result_type(PyObject* value, const char* type_name) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type_name, Py_TYPE(value)->tp_name);
    return nullptr;
}

PyObject* expect_exact(Ref value, PyTypeObject* type, const char* type_name) {
    if (!value) return nullptr;
    if (value.get() == Py_None || Py_IS_TYPE(value.get(), type)) return value.release();
    return wrong_result_type(value.get(), type_name);
}

// The end of an entry's visit: its depth counts and it joins the items.
// quiet, when given, says whether that ran no Python code.
int keep_entry(PyObject* self, PyObject* filepath, Py_ssize_t depth, Py_ssize_t& deepest,
               bool* quiet = nullptr) {
    if (depth > deepest) deepest = depth;
    if (quiet) *quiet = plain::is_plain_instance_attribute(self, names._items.get());
    Ref items = get_attr(self, names._items);
    if (!items) return -1;
    if (quiet) *quiet = *quiet && PyList_CheckExact(items.get());
    return append_to(items.get(), filepath, names.append);
}

// One walked entry: keeps it when the criteria accept it. 0, or -1 on an error.
int visit_entry(PyObject* self, PyObject* filepath, Py_ssize_t& deepest) {
    Ref relpath = relative_to_root(self, filepath);
    if (!relpath) return -1;

    Ref criteria = get_attr(self, names.criteria);
    if (!criteria) return -1;
    const int use_criteria = PyObject_IsTrue(criteria.get());
    if (use_criteria < 0) return -1;
    if (use_criteria) {
        criteria = get_attr(self, names.criteria);
        if (!criteria) return -1;
        Ref verdict = call_one(criteria.get(), relpath.get());
        if (!verdict) return -1;
        const int accepted = PyObject_IsTrue(verdict.get());
        verdict.reset();  // the result is gone before the entry counts, as in Python
        if (accepted <= 0) return accepted;
    }

    Ref parts = get_attr(relpath.get(), names.parts);
    if (!parts) return -1;
    const Py_ssize_t depth = PyObject_Length(parts.get());
    if (depth < 0) return -1;
    return keep_entry(self, filepath, depth, deepest);
}

// Whether the truth of obj is known without running any code of its own.
bool plain_truth(PyObject* obj) {
    if (obj == Py_None || PyBool_Check(obj)) return true;
    PyTypeObject* type = Py_TYPE(obj);
    return !(type->tp_as_number && type->tp_as_number->nb_bool) &&
           !(type->tp_as_mapping && type->tp_as_mapping->mp_length) &&
           !(type->tp_as_sequence && type->tp_as_sequence->sq_length);
}

// What a walk of plain paths keeps: the native walk, the root that
// relative paths are taken against, and the repository criteria's tests.
struct NativeState {
    PlainWalk walk;
    plain::Root root;
    criteria::RepoTests repo_tests;
};

// The same visit for a plain item of a plain viewer: the relative path is
// made natively, and not at all when no criteria will see it (no criteria,
// or a repository criteria whose tests run natively). Generic when the
// generic visit must run instead (nothing has happened yet). quiet says
// whether a visit that was done ran no Python code.
plain::Result<void> visit_plain_entry(PyObject* self, PyObject* filepath, Py_ssize_t& deepest,
                                      NativeState& state, bool& quiet) {
    using R = plain::Result<void>;
    auto kept = [](int status) { return status < 0 ? R::error() : R::done(); };
    quiet = false;
    plain::Root& root = state.root;
    const bool vouched = state.walk.vouches_for(filepath);  // and so plain
    if (!(vouched || (plain::pathlib_unchanged() && plain::is_plain(filepath))) ||
        !plain::is_plain_instance_attribute(self, names.root_path.get()) ||
        !plain::is_plain_instance_attribute(self, names.criteria.get()))
        return R::generic();
    // Plain instance attributes: these reads run no code.
    Ref root_path = get_attr(self, names.root_path);
    if (!root_path) return R::error();
    Ref criteria = get_attr(self, names.criteria);
    if (!criteria) return R::error();
    if (!plain_truth(criteria.get())) return R::generic();
    // Afresh, unless nothing ran since the last visit set it: its parts may
    // have changed in place.
    if (!(root && root.get() == root_path.get() &&
          state.walk.untouched_since_last_visit(filepath)) &&
        !root.set(root_path.get()).is_done())
        return R::generic();
    const plain::Result<Py_ssize_t> depth = plain::relative_depth(root, filepath);
    if (!depth.is_done()) return R::generic();  // relative_to raises: let it
    if (criteria.get() == Py_None || !PyObject_IsTrue(criteria.get()))
        return kept(keep_entry(self, filepath, depth.value, deepest, &quiet));

    PyObject* globals = nullptr;
    if (PyObject* predicate = repo_criteria_predicate(criteria.get(), &globals)) {
        const criteria::Verdict verdict =
            state.repo_tests.run(globals, predicate, plain::parts_list(filepath), depth.value);
        if (verdict.is_done()) {
            if (verdict.value)
                return kept(keep_entry(self, filepath, depth.value, deepest, &quiet));
            quiet = true;  // the tests ran natively: no Python code
            return R::done();
        }
    }

    plain::Result<Ref> made = plain::relative_path(root, filepath);
    if (made.failed()) return R::error();
    if (!made.is_done())
        return R::generic();  // as relative_depth said it is below root: not reached
    Ref relpath = std::move(made.value);
    Ref verdict = call_one(criteria.get(), relpath.get());
    if (!verdict) return R::error();
    const int accepted = PyObject_IsTrue(verdict.get());
    verdict.reset();
    if (accepted <= 0) return accepted < 0 ? R::error() : R::done();
    Ref parts = get_attr(relpath.get(), names.parts);
    if (!parts) return R::error();
    const Py_ssize_t relative_depth = PyObject_Length(parts.get());
    if (relative_depth < 0) return R::error();
    return kept(keep_entry(self, filepath, relative_depth, deepest));
}

// The walk's set-up and its end run out of line, so that only the loop's
// frame stays on the stack while a criteria runs: a criteria may read items
// again, and each such level costs that much stack.
//
// Starts the walk: natively when plain.start() takes it (native is then set
// and the result is only a marker of success), else pathlib's rglob iterator.
[[gnu::noinline]] Ref walk_entries(PyObject* self, PlainWalk& plain, bool& native) {
    Ref root = get_attr(self, names.root_path);
    if (!root) return {};
    const plain::Result<void> started = plain.start(root.get(), shared.star.get());
    if (started.failed()) return {};
    native = started.is_done();
    if (native) return Ref::borrow(Py_None);
    PyObject* rglob_args[] = {root.get(), shared.star.get()};
    Ref entries = Ref::steal(PyObject_VectorcallMethod(
        names.rglob.get(), rglob_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!entries) return {};
    return Ref::steal(PyObject_GetIter(entries.get()));
}

// The loop's next step: pending handlers run first, where the loop's own code
// would run them (the native walk does the same in its next()).
Ref next_entry(PyObject* iterator) {
    if (PyErr_CheckSignals() < 0) return {};
    return Ref::steal(PyIter_Next(iterator));
}

// Sorts self._items and records the depth.
[[gnu::noinline]] int finish_walk(FunctionObject* fn, PyObject* self, Py_ssize_t deepest) {
    Ref items = get_attr(self, names._items);
    if (!items) return -1;
    const plain::Result<void> sorted_natively = sort_plain_items(items.get());
    if (sorted_natively.failed()) return -1;
    if (!sorted_natively.is_done()) {
        Ref sort = get_attr(items.get(), names.sort);
        if (!sort) return -1;
        Ref key = make_inner_function(fn);
        if (!key) return -1;
        PyObject* sort_args[] = {key.get()};
        Ref sorted =
            Ref::steal(PyObject_Vectorcall(sort.get(), sort_args, 0, shared.kwnames_key.get()));
        if (!sorted) return -1;
    }
    // Where the getter's code would run handlers next: an interrupt that came
    // during the sort leaves with nothing cached.
    if (PyErr_CheckSignals() < 0) return -1;

    Ref max_depth = Ref::steal(PyLong_FromSsize_t(deepest));
    if (!max_depth) return -1;
    return set_attr(self, names._max_depth, max_depth.get());
}

// Walks the tree into self._items, sorts it and records the depth.
int walk(FunctionObject* fn, PyObject* self) {
    // On the heap: a criteria that reads items again nests walks, and each
    // level's frame should stay small.
    std::unique_ptr<NativeState> state(new (std::nothrow) NativeState);
    if (!state) {
        PyErr_NoMemory();
        return -1;
    }
    bool native = false;
    Ref iterator = walk_entries(self, state->walk, native);
    if (!iterator) return -1;
    Py_ssize_t deepest = 0;
    while (Ref filepath = native ? state->walk.next() : next_entry(iterator.get())) {
        bool quiet = false;
        const plain::Result<void> visited =
            visit_plain_entry(self, filepath.get(), deepest, *state, quiet);
        if (visited.failed()) return -1;
        if (!visited.is_done() && visit_entry(self, filepath.get(), deepest) < 0) return -1;
        if (quiet) state->walk.note_quiet_visit();
    }
    if (PyErr_Occurred()) return -1;
    return finish_walk(fn, self, deepest);
}

// Whether self._items reads plainly, for the type last asked about.
PlainAttribute plain_items;

// After a failed walk the partial list must not pass for a complete listing:
// drop it, unless something else has taken its place, so that the next read
// walks again. The walk's own exception is what the caller sees.
[[gnu::cold, gnu::noinline]] void forget_failed_walk(PyObject* self, PyObject* walk_list) {
    capi::SavedException walk_error;
    Ref current = get_attr(self, names._items);
    if (current.get() == walk_list && set_attr(self, names._items, Py_None) < 0) current.reset();
    if (!current) PyErr_Clear();
}

}  // namespace

Ref relative_to_root(PyObject* self, PyObject* item) {
    Method relative_to;
    if (relative_to.lookup(item, names.relative_to) < 0) return {};
    Ref root = get_attr(self, names.root_path);
    if (!root) return {};
    return relative_to.call(root.get());
}

PyObject* directory_viewer_init(FunctionObject* fn, PyObject* const* args) {
    PyObject* self = args[0];
    Ref path_type = lookup_global(fn->globals, names.Path.get());
    if (!path_type) return nullptr;
    Ref root_path = call_one(path_type.get(), args[1]);
    if (!root_path) return nullptr;
    if (set_attr(self, names.root_path, root_path.get()) < 0 ||
        set_attr(self, names.criteria, args[2]) < 0 || set_attr(self, names._items, Py_None) < 0 ||
        set_attr(self, names._max_depth, Py_None) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

namespace {

// The reads of items as written: the cached list, read a second time unless
// no code could tell the two reads apart, or else the walk.
PyObject* items_read_or_walk(FunctionObject* fn, PyObject* const* args) {
    PyObject* self = args[0];
    Ref cached = get_attr(self, names._items);
    if (!cached) return nullptr;
    if (cached.get() != Py_None) {
        // A plain instance attribute read twice in a row with nothing run in
        // between gives the same object: only a type's own lookup machinery
        // (a __getattribute__ or a descriptor) or a key's own __eq__ could
        // tell the reads apart.
        if (!plain_items.holds(self, names._items.get())) cached = get_attr(self, names._items);
        return expect_exact(std::move(cached), &PyList_Type, "list");
    }

    Ref walk_list = Ref::steal(PyList_New(0));
    if (!walk_list || set_attr(self, names._items, walk_list.get()) < 0) return nullptr;
    if (walk(fn, self) < 0) {
        forget_failed_walk(self, walk_list.get());
        return nullptr;
    }
    return expect_exact(get_attr(self, names._items), &PyList_Type, "list");
}

}  // namespace

PyObject* directory_viewer_items(FunctionObject* fn, PyObject* const* args) {
    PyObject* self = args[0];
    // The common call, once a walk has cached the list: when no code can
    // observe the reads of _items, one read that runs none stands for both,
    // and the call needs no depth count (the body is a leaf up to here).
    if (plain_items.holds(self, names._items.get())) {
        Ref cached = get_attr(self, names._items);
        if (!cached) return nullptr;
        if (cached.get() != Py_None) return expect_exact(std::move(cached), &PyList_Type, "list");
    }
    return run_nested(items_read_or_walk, fn, args);
}

PyObject* directory_viewer_max_depth(FunctionObject*, PyObject* const* args) {
    PyObject* self = args[0];
    Ref items = get_attr(self, names.items);  // the property runs, and walks if need be
    if (!items) return nullptr;
    return expect_exact(get_attr(self, names._max_depth), &PyLong_Type, "int");
}

PyObject* directory_viewer_visualize(FunctionObject*, PyObject* const*) {
    Py_RETURN_NONE;
}

PyObject* items_sort_key(FunctionObject*, PyObject* const* args) {
    // A call of the key is where a Python key's frame would run pending
    // handlers: an interrupt fails the sort, which leaves the list as it was.
    if (PyErr_CheckSignals() < 0) return nullptr;
    // str() of a plain path is its cached or formatted _str, cached as __str__ does.
    const bool plain = plain::pathlib_unchanged() && plain::is_plain(args[0]);
    Ref text;
    if (plain) {
        plain::Result<Ref> made = plain::str(args[0]);
        if (made.failed()) return nullptr;
        text = std::move(made.value);
    } else {
        text = Ref::steal(PyObject_Str(args[0]));
        if (!text) return nullptr;
    }
    PyObject* lower_args[] = {text.get()};
    return PyObject_VectorcallMethod(names.lower.get(), lower_args,
                                     1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

}  // namespace dv
