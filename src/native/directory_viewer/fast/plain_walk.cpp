#include "directory_viewer/fast/plain_walk.hpp"

#include <new>
#include <utility>

#include "common/capi/version_api.hpp"
#if DV_PATHLIB_311

#include <cstring>

#include "common/guards/decline_log.hpp"
#include "directory_viewer/fast/plain_paths.hpp"
#include "directory_viewer/fast/walk_guards.hpp"
#include "directory_viewer/names.hpp"

namespace dv {
namespace {

// An entry that os.scandir made: its tests run no Python code.
bool is_dir_entry(PyObject* entry) {
    return walk_values->dir_entry_type && Py_TYPE(entry) == walk_values->dir_entry_type;
}

// `entry.is_dir(...)`, the test that decides whether the walk descends.
Ref entry_is_dir(PyObject* entry, bool follow_symlinks_variant) {
    PyObject* args[] = {entry, Py_False};
    if (follow_symlinks_variant)
        return Ref::steal(PyObject_VectorcallMethod(names.is_dir.get(), args,
                                                    1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return Ref::steal(PyObject_VectorcallMethod(names.is_dir.get(), args,
                                                1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                walk_values->kwnames_follow_symlinks.get()));
}

// The special method `name` of obj's type, bound to obj, as a with statement finds it.
Ref special_method(PyObject* obj, PyObject* name) {
    PyObject* descr = capi::type_lookup(Py_TYPE(obj), name);
    if (!descr) return {};
    descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
    if (!get) return Ref::borrow(descr);
    return Ref::steal(get(descr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
}

// `list(it)` as pathlib's code calls it: its global `list`, the builtin while
// the walk is plain. Whatever else it gives is taken whole here, where the
// walk's `for entry in entries` would take it item by item.
Ref list_as_pathlib(PyObject* iterable, bool plain) {
    if (plain) return Ref::steal(PySequence_List(iterable));
    Ref list = pathlib_global(names.list.get());
    Ref made = list ? Ref::steal(PyObject_CallOneArg(list.get(), iterable)) : Ref();
    if (!made || PyList_CheckExact(made.get())) return made;
    return Ref::steal(PySequence_List(made.get()));
}

// `with it as scandir_it: entries = list(scandir_it)` for any context manager.
Ref list_within(PyObject* manager) {
    Ref enter = special_method(manager, names.dunder_enter.get());
    if (!enter) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError,
                         "'%.200s' object does not support the context manager protocol",
                         Py_TYPE(manager)->tp_name);
        return {};
    }
    Ref exit = special_method(manager, names.dunder_exit.get());
    if (!exit) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError,
                         "'%.200s' object does not support the context manager protocol "
                         "(missed __exit__ method)",
                         Py_TYPE(manager)->tp_name);
        return {};
    }
    Ref target = Ref::steal(PyObject_CallNoArgs(enter.get()));
    if (!target) return {};
    Ref entries = list_as_pathlib(target.get(), false);
    if (entries) {
        PyObject* args[] = {Py_None, Py_None, Py_None};
        Ref done = Ref::steal(PyObject_Vectorcall(exit.get(), args, 3, nullptr));
        if (!done) return {};
        return entries;
    }
    capi::SavedException error;
    PyObject* args[] = {error.type(), error.value(), error.traceback()};
    Ref handled = Ref::steal(PyObject_Vectorcall(exit.get(), args, 3, nullptr));
    int suppress = handled ? PyObject_IsTrue(handled.get()) : -1;
    if (suppress == 0) return {};  // the with block's exception goes on
    error.discard();
    if (suppress > 0)  // the with block ended without binding the list
        PyErr_SetString(PyExc_UnboundLocalError,
                        "cannot access local variable 'entries' where it is not associated "
                        "with a value");
    return {};
}

// `with scandir(directory) as scandir_it: entries = list(scandir_it)`.
// For a plain directory that is `os.scandir(str(directory))`, as pathlib's
// `_scandir` and `__fspath__` come to, with the string cached as theirs is;
// then `natively` says so.
Ref scan_directory(PyObject* scandir, PyObject* directory, bool plain, bool* natively = nullptr) {
    if (natively) *natively = false;
    Ref iterator;
    const bool own_call = plain && plain::is_plain(directory);
    if (own_call) {
        plain::Result<Ref> text = plain::str(directory);
        if (text.failed()) return {};
        // The guards saw os.scandir in place; should it be gone after all,
        // the call fails as pathlib's own lookup of it would.
        Ref real_scandir = Ref::borrow(os_scandir());
        if (!real_scandir) {
            PyErr_SetString(PyExc_AttributeError, "module 'os' has no attribute 'scandir'");
            return {};
        }
        iterator = Ref::steal(PyObject_CallOneArg(real_scandir.get(), text.value.get()));
        if (iterator && !walk_values->scandir_iterator_type) {
            walk_values->scandir_iterator_type = Py_TYPE(iterator.get());
            Py_INCREF(
                walk_values->scandir_iterator_type);  // held for the process, as walk_values is
        }
    } else {
        iterator = Ref::steal(PyObject_CallOneArg(scandir, directory));
    }
    if (!iterator) return {};
    if (Py_TYPE(iterator.get()) != walk_values->scandir_iterator_type)
        return list_within(iterator.get());
    if (natively) *natively = own_call;
    // os.scandir's own iterator: entering gives itself and leaving closes it.
    // Its audit hooks ran: `list` is looked at again.
    Ref entries = list_as_pathlib(iterator.get(), plain && pathlib_is_plain());
    if (entries && !walk_values->dir_entry_type && PyList_GET_SIZE(entries.get()) > 0) {
        walk_values->dir_entry_type = Py_TYPE(PyList_GET_ITEM(entries.get(), 0));
        Py_INCREF(walk_values->dir_entry_type);
    }
    capi::SavedException list_error;
    PyObject* args[] = {iterator.get()};
    Ref closed = Ref::steal(PyObject_VectorcallMethod(names.close.get(), args,
                                                      1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!closed) {
        list_error.discard();
        return {};
    }
    return entries;
}

// Whether pathlib's `except <name>:` catches the pending exception: the
// builtin while the walk is plain, else the name as its code reads it. 1 or 0
// with the exception still pending; -1 when evaluating the clause raised
// (a name not found, or not an exception class), which replaces it.
int pathlib_catches(PyObject* name, PyObject* builtin, bool plain) {
    if (plain) return PyErr_ExceptionMatches(builtin);
    capi::SavedException error;
    Ref caught = pathlib_global(name);
    bool valid = caught && PyExceptionClass_Check(caught.get());
    if (caught && PyTuple_Check(caught.get())) {
        valid = true;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(caught.get()); ++i)
            valid = valid && PyExceptionClass_Check(PyTuple_GET_ITEM(caught.get(), i));
    }
    if (!valid) {
        error.discard();
        if (caught)
            PyErr_SetString(PyExc_TypeError,
                            "catching classes that do not inherit from BaseException is not "
                            "allowed");
        return -1;
    }
    return PyErr_GivenExceptionMatches(error.type(), caught.get());
}

// pathlib's `except OSError as e: if not _ignore_error(e): raise`. 0 when the
// error is dropped, -1 when an exception is set (the same one or a new one).
int drop_ignored_error(bool plain) {
    if (pathlib_catches(names.OSError.get(), PyExc_OSError, plain) <= 0) return -1;
    capi::SavedException error;
    Ref ignore = pathlib_global(names._ignore_error.get());
    Ref verdict = ignore ? Ref::steal(PyObject_CallOneArg(ignore.get(), error.value())) : Ref();
    const int drop = verdict ? PyObject_IsTrue(verdict.get()) : -1;
    if (drop == 0) return -1;  // raised again
    error.discard();
    return drop > 0 ? 0 : -1;
}

// pathlib's `except PermissionError: return`: true when it swallowed the
// error; false with it (or what the clause raised) pending.
bool swallow_permission_error(bool plain) {
    if (pathlib_catches(names.PermissionError.get(), PyExc_PermissionError, plain) <= 0)
        return false;
    PyErr_Clear();
    return true;
}

// A global as the code of function fn reads it: its globals, then its builtins.
Ref function_global(PyObject* fn, PyObject* name) {
    auto* func = reinterpret_cast<PyFunctionObject*>(fn);
    PyObject* const scopes[] = {func->func_globals, func->func_builtins};
    for (PyObject* scope : scopes) {
        if (PyDict_CheckExact(scope)) {
            PyObject* found = PyDict_GetItemWithError(scope, name);
            if (found) return Ref::borrow(found);
            if (PyErr_Occurred()) return {};
            continue;
        }
        Ref found = Ref::steal(PyObject_GetItem(scope, name));
        if (found || !PyErr_ExceptionMatches(PyExc_KeyError)) return found;
        PyErr_Clear();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

// `a, b, c = value`, as the interpreter unpacks anything that is not a tuple
// or list of that length.
bool unpack_three(PyObject* value, Ref (&out)[3]) {
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == 3) {
        for (int i = 0; i < 3; ++i) out[i] = Ref::borrow(PyTuple_GET_ITEM(value, i));
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(value));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value)->tp_iter &&
            !PySequence_Check(value))
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value)->tp_name);
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        out[i] = Ref::steal(PyIter_Next(it.get()));
        if (!out[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)",
                             i);
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
        return false;
    }
    return !PyErr_Occurred();
}

// `raise made`, for what calling an exception class gave.
void raise_made(PyObject* made) {
    if (PyExceptionInstance_Check(made))
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(made)), made);
    else if (PyExceptionClass_Check(made))
        PyErr_SetNone(made);
    else
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
}

}  // namespace

PlainWalk::~PlainWalk() {
    finish();
}

// The one rule of the walk's short cuts: after anything that may have run
// Python code (a call out, an audit hook, a signal handler, a collection set
// off by an allocation, another thread while the lock was released), look
// again before the next one. While nothing watched changed this is a few
// comparisons of version tags and dict versions. A step's own pending
// exception is kept.
void PlainWalk::recheck() {
    // Code may have run: what was read of the objects is read again, and the
    // kept first scan may no longer be what a second scan would find (a
    // finaliser may have changed the directory).
    untouched_ = false;
    plain_parent_ = nullptr;
    made_ = nullptr;
    first_scan_.reset();
    plain_ = pathlib_is_plain();
    if (plain_ && !selectors_watched_.unchanged())
        plain_ = guards::declined(guards::Declined::SelectorAttributes);
}

// pathlib scans each directory twice: its entries for the wildcard step, then
// again for the directory iteration. The first scan stands in for the second
// only where nobody could tell: no audit hook sees the second `os.scandir`,
// no Python code ran from the start of the first scan on (no criteria call,
// signal handler, collection, other thread or step that went the generic
// way), and the directory iteration's scan would be a native one. The
// entries are untouched in between: the wildcard step of "*" reads only their
// names. A file system that changes between the two scans gives a listing the
// generic walk gives too, had its second scan come at once, as it may: between
// the scans it reads nothing else, and no finaliser ran.
void PlainWalk::keep_first_scan(bool scanned_natively, unsigned long long collections,
                                unsigned long long handovers) {
    first_scan_.reset();
    first_scan_of_.reset();
    if (!scanned_natively || !plain_) return;
    if (capi::gc_callbacks_set()) return guards::decline(guards::Declined::GcCallback);
    first_scan_ = current_entries_.copy();
    first_scan_of_ = current_.copy();
    first_scan_collections_ = collections;
    first_scan_handovers_ = handovers;
}

// The kept first scan of directory, when it may stand in for the second;
// null (no error) when the directory must be scanned again.
Ref PlainWalk::take_first_scan(PyObject* directory) {
    Ref entries = std::move(first_scan_);
    Ref of = std::move(first_scan_of_);
    if (!entries || of.get() != directory) return {};
    // The steps since checked after anything that ran code; a collection
    // set off by an allocation they did not check after (the viewer's
    // visit, the scan's own) still tells, and so does another thread.
    if (capi::collections() != first_scan_collections_ ||
        capi::lock_handovers() != first_scan_handovers_) {
        guards::decline(guards::Declined::CodeMayHaveRun);
        return {};
    }
    recheck();
    if (!plain_ || !plain::is_plain(directory)) return {};
    const guards::Declined why = capi::audit_hooked()       ? guards::Declined::AuditHook
                                 : capi::eval_breaker_set() ? guards::Declined::EvalBreaker
                                 : capi::gc_callbacks_set() ? guards::Declined::GcCallback
                                                            : guards::Declined::None;
    if (why != guards::Declined::None) {
        guards::decline(why);
        return {};
    }
    return entries;
}

void PlainWalk::watch_instance(PyObject* selector) {
    // Room for all three: the snapshot is cleared as each walk ends.
    PyObject** slot = capi::instance_dict_ptr(selector);
    if (!slot) return;  // no dict to have, none to change
    selectors_watched_.pin(selector, slot);
    if (*slot) selectors_watched_.watch(*slot);
}

plain::Result<void> PlainWalk::start(PyObject* root, PyObject* pattern) {
    using R = plain::Result<void>;
    if (!PyUnicode_CheckExact(pattern) || PyUnicode_CompareWithASCIIString(pattern, "*") != 0)
        return R::generic();
    if (!pathlib_is_plain()) return R::generic();
    if (!walk_root(root) || !sys_audit_is_original()) return R::generic();
    // What `root.rglob` found: the generator's body runs from it should the
    // world change before its first step.
    PyObject* rglob = capi::type_lookup(Py_TYPE(root), names.rglob.get());
    if (!rglob || !PyFunction_Check(rglob)) return R::generic();
    rglob_ = Ref::borrow(rglob);
    fs_native_ = capi::fs_encoding_native();  // the entries' paths are decoded, so encodable
    root_ = Ref::borrow(root);
    pattern_ = Ref::borrow(pattern);
    plain_ = true;
    return R::done();
}

void PlainWalk::finish() {
    state_ = State::Done;
    first_scan_.reset();
    first_scan_of_.reset();
    frames_.clear();
    current_.reset();
    current_entries_.reset();
    delegate_.reset();
    yielded_.reset();
    PyMem_Free(hashes_);
    hashes_ = nullptr;
    hashes_capacity_ = 0;
    yielded_index_.reset();
    pending_.reset();
    scandir_.reset();
    match_.reset();
    inner_.reset();
    selector_.reset();
    wildcard_.reset();
    iterate_.reset();
    terminate_.reset();
    is_dir_.reset();
    exists_.reset();
    selectors_watched_.clear();
}

// The recursive selector's `except PermissionError: return`: the walk ends
// with no error, whatever directory it was in.
void PlainWalk::end_quietly() {
    first_scan_.reset();
    current_entries_.reset();
    current_.reset();
    inner_.reset();
    while (frames_.size() > 0) frames_.pop();
    state_ = State::Directories;
}

Ref PlainWalk::next() {
    // The path handed out last was vouched for, the caller's visit of it ran
    // no code and no collection ran since: the contract stands as the walk's
    // last check left it.
    const bool unchanged = vouched_ && quiet_visit_ && capi::collections() == collections_at_vouch_;
    vouched_ = nullptr;
    made_ = nullptr;
    if (state_ == State::Done) return {};
    // The caller's code, or a handler about to run, may tell the scans apart.
    // Handlers run only when the eval loop was asked to stop, as read here: a
    // signal that comes after this look is one that came after this point, so
    // no handler can run unseen between the look and the check.
    const bool breaker = capi::eval_breaker_set();
    if (!quiet_visit_ || breaker) first_scan_.reset();
    quiet_visit_ = false;
    // The caller's loop checks for signals before it asks for the next path;
    // what a handler raises there leaves the walk, as it leaves the loop.
    if (breaker && PyErr_CheckSignals() < 0) {
        finish();
        return {};
    }
    resumed_unchanged_ = unchanged && !breaker;
    untouched_ = resumed_unchanged_;  // until a check says code may have run
    if (!resumed_unchanged_) recheck();
    Ref path = step();
    resumed_unchanged_ = false;
    if (!path) finish();
    return path;
}

Ref PlainWalk::step() {
    if (state_ == State::Fresh) return first_step();
    if (state_ == State::Delegated) return Ref::steal(PyIter_Next(delegate_.get()));
    if (add_pending() < 0) {
        // `yielded.add(p)` stands inside the recursive selector's handler.
        if (swallow_permission_error(plain_)) end_quietly();
        return {};
    }
    while (true) {
        if (state_ == State::Wildcard) {
            Ref path = wildcard_step();
            if (path || PyErr_Occurred()) return path;
            state_ = State::Directories;
        }
        const int descended = directories_step();
        if (descended < 0) return {};
        if (descended == 0) return {};  // the last directory is done
        state_ = State::Wildcard;
    }
}

// rglob's body up to the first starting point: the audit event, the selector,
// select_from's test of the root.
Ref PlainWalk::first_step() {
    // A handler that ran at the signal check may have replaced sys.audit or
    // patched pathlib: the generator's own body runs from its first line.
    if (!plain_ || !sys_audit_is_original()) return hand_over_rglob();
    if (PySys_Audit("pathlib.Path.rglob", "OO", root_.get(), pattern_.get()) < 0) return {};
    recheck();  // audit hooks ran
    if (!plain_) return rglob_after_audit();
    Ref make_selector = pathlib_global(names._make_selector.get());
    if (!make_selector) return {};
    Ref flavour = Ref::steal(PyObject_GetAttr(root_.get(), names._flavour.get()));
    if (!flavour) return {};
    PyObject* args[] = {walk_values->selector_pattern.get(), flavour.get()};
    Ref selector = Ref::steal(PyObject_Vectorcall(make_selector.get(), args, 2, nullptr));
    if (!selector) return {};
    recheck();  // a miss of its cache runs pathlib's code
    plain::Result<Ref> usual =
        plain_ ? usual_selector_match(selector.get()) : plain::Result<Ref>::generic();
    if (!usual.is_done()) return select_from(selector.get());
    match_ = std::move(usual.value);
    // The usual selectors: what their methods would look up as the walk goes
    // on is read again once anything changed.
    selector_ = selector.copy();
    PyObject** wildcard_dict = capi::instance_dict_ptr(selector.get());
    wildcard_ = Ref::borrow(PyDict_GetItem(*wildcard_dict, names.successor.get()));
    PyObject** terminating_dict = capi::instance_dict_ptr(wildcard_.get());
    PyObject* terminating = PyDict_GetItem(*terminating_dict, names.successor.get());
    iterate_ =
        Ref::borrow(capi::type_lookup(Py_TYPE(selector.get()), names._iterate_directories.get()));
    terminate_ = Ref::borrow(capi::type_lookup(Py_TYPE(terminating), names._select_from.get()));
    if (!iterate_ || !terminate_) return select_from(selector.get());
    watch_instance(selector.get());
    watch_instance(wildcard_.get());
    watch_instance(terminating);
    // select_from: the methods of the root's class, then the test of the root.
    PyObject* path_class = reinterpret_cast<PyObject*>(Py_TYPE(root_.get()));
    is_dir_ = Ref::steal(PyObject_GetAttr(path_class, names.is_dir.get()));
    if (!is_dir_) return {};
    exists_ = Ref::steal(PyObject_GetAttr(path_class, names.exists.get()));
    if (!exists_) return {};
    scandir_ = Ref::steal(PyObject_GetAttr(path_class, names._scandir.get()));
    if (!scandir_) return {};
    Ref root_is_dir = Ref::steal(PyObject_CallOneArg(is_dir_.get(), root_.get()));
    if (!root_is_dir) return {};
    const int walkable = PyObject_IsTrue(root_is_dir.get());
    if (walkable <= 0) return {};
    yielded_ = Ref::steal(PyList_New(0));
    if (!yielded_ || frames_.push(root_.copy(), Ref()) < 0) return {};
    current_ = root_.copy();
    recheck();  // the test ran pathlib's code
    state_ = State::Wildcard;
    return step();
}

// `root.rglob(pattern)` as found at the call: its generator does the walk.
Ref PlainWalk::hand_over_rglob() {
    PyObject* args[] = {root_.get(), pattern_.get()};
    Ref generator = Ref::steal(PyObject_Vectorcall(rglob_.get(), args, 2, nullptr));
    if (!generator) return {};
    delegate_ = Ref::steal(PyObject_GetIter(generator.get()));
    if (!delegate_) return {};
    state_ = State::Delegated;
    return Ref::steal(PyIter_Next(delegate_.get()));
}

// The rest of rglob's body after its audit event, when a hook changed what
// it reads: each name and attribute looked up as its code does.
Ref PlainWalk::rglob_after_audit() {
    PyObject* root = root_.get();
    Ref flavour = Ref::steal(PyObject_GetAttr(root, names._flavour.get()));
    if (!flavour) return {};
    Ref patterns = Ref::steal(PyTuple_Pack(1, pattern_.get()));
    if (!patterns) return {};
    Ref parsed = Ref::steal(
        PyObject_CallMethodOneArg(flavour.get(), names.parse_parts.get(), patterns.get()));
    if (!parsed) return {};
    Ref parts[3];
    if (!unpack_three(parsed.get(), parts)) return {};
    parsed.reset();
    for (int i = 0; i < 2; ++i) {
        const int anchored = PyObject_IsTrue(parts[i].get());
        if (anchored < 0) return {};
        if (anchored) {
            Ref error = function_global(rglob_.get(), names.NotImplementedError.get());
            if (!error) return {};
            Ref message = Ref::steal(PyUnicode_FromString("Non-relative patterns are unsupported"));
            Ref made =
                message ? Ref::steal(PyObject_CallOneArg(error.get(), message.get())) : Ref();
            if (made) raise_made(made.get());
            return {};
        }
    }
    Ref pattern_parts = std::move(parts[2]);
    // `if pattern and pattern[-1] in (self._flavour.sep, self._flavour.altsep)`
    Ref last = Ref::steal(PySequence_GetItem(pattern_.get(), -1));
    if (!last) return {};
    Ref separators[2];
    PyObject* const separator_names[] = {names.sep.get(), names.altsep.get()};
    for (int i = 0; i < 2; ++i) {
        Ref again = Ref::steal(PyObject_GetAttr(root, names._flavour.get()));
        if (!again) return {};
        separators[i] = Ref::steal(PyObject_GetAttr(again.get(), separator_names[i]));
        if (!separators[i]) return {};
    }
    Ref candidates = Ref::steal(PyTuple_Pack(2, separators[0].get(), separators[1].get()));
    if (!candidates) return {};
    const int trailing = PySequence_Contains(candidates.get(), last.get());
    if (trailing < 0) return {};
    if (trailing) {
        Ref appended = Ref::steal(
            PyObject_CallMethodOneArg(pattern_parts.get(), names.append.get(), shared.empty.get()));
        if (!appended) return {};
    }
    // `_make_selector(("**",) + tuple(pattern_parts), self._flavour)`
    Ref make_selector = function_global(rglob_.get(), names._make_selector.get());
    if (!make_selector) return {};
    Ref tuple_type = function_global(rglob_.get(), names.tuple.get());
    if (!tuple_type) return {};
    Ref as_tuple = Ref::steal(PyObject_CallOneArg(tuple_type.get(), pattern_parts.get()));
    if (!as_tuple) return {};
    Ref head = Ref::steal(PyTuple_Pack(1, names.star_star.get()));
    Ref selector_parts = head ? Ref::steal(PyNumber_Add(head.get(), as_tuple.get())) : Ref();
    if (!selector_parts) return {};
    Ref selector_flavour = Ref::steal(PyObject_GetAttr(root, names._flavour.get()));
    if (!selector_flavour) return {};
    PyObject* args[] = {selector_parts.get(), selector_flavour.get()};
    Ref selector = Ref::steal(PyObject_Vectorcall(make_selector.get(), args, 2, nullptr));
    if (!selector) return {};
    return select_from(selector.get());
}

// `for p in selector.select_from(self): yield p`: pathlib's own iteration
// goes on from here.
Ref PlainWalk::select_from(PyObject* selector) {
    Ref selected =
        Ref::steal(PyObject_CallMethodOneArg(selector, names.select_from.get(), root_.get()));
    if (!selected) return {};
    delegate_ = Ref::steal(PyObject_GetIter(selected.get()));
    if (!delegate_) return {};
    state_ = State::Delegated;
    return Ref::steal(PyIter_Next(delegate_.get()));
}

// The wildcard step on the current starting point: scans it once and hands
// out each entry's path. Null with no error when it is done.
Ref PlainWalk::wildcard_step() {
    if (!current_entries_) {
        bool natively = false;
        const unsigned long long collections = capi::collections();
        const unsigned long long handovers = capi::lock_handovers();
        current_entries_ = scan_directory(scandir_.get(), current_.get(), plain_, &natively);
        recheck();  // audit hooks may have run
        if (!current_entries_) return wildcard_failed(false);
        current_index_ = 0;
        keep_first_scan(natively, collections, handovers);
    }
    while (true) {
        if (inner_) {  // what a replaced successor yields for the current entry
            Ref p = Ref::steal(PyIter_Next(inner_.get()));
            recheck();
            if (!p) {
                if (PyErr_Occurred()) return wildcard_failed(false);
                inner_.reset();
                continue;
            }
            const int fresh = remember(p.get());
            vouched_ = nullptr;  // someone else's path: its hash may have run code
            if (fresh < 0) return wildcard_failed(true);
            if (fresh) return p;
            continue;
        }
        if (current_index_ >= PyList_GET_SIZE(current_entries_.get())) break;
        PyObject* entry = PyList_GET_ITEM(current_entries_.get(), current_index_++);
        if (!plain_) {
            // `if self.dironly:` and its test, read afresh for every entry.
            Ref dironly = Ref::steal(PyObject_GetAttr(wildcard_.get(), names.dironly.get()));
            const int only_dirs = dironly ? PyObject_IsTrue(dironly.get()) : -1;
            recheck();
            if (only_dirs < 0) return wildcard_failed(false);
            if (only_dirs) {
                PyObject* args[] = {entry};
                Ref answer = Ref::steal(PyObject_VectorcallMethod(
                    names.is_dir.get(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
                const int is_dir = answer ? PyObject_IsTrue(answer.get()) : -1;
                const int verdict =
                    is_dir >= 0 ? is_dir : (drop_ignored_error(plain_) == 0 ? 0 : -1);
                recheck();
                if (verdict < 0) return wildcard_failed(false);
                if (!verdict) continue;
            }
        }
        Ref name = Ref::steal(PyObject_GetAttr(entry, names.name.get()));
        if (!is_dir_entry(entry)) recheck();  // someone else's entry: its name may run code
        if (!name) return wildcard_failed(false);
        if (!PyUnicode_CheckExact(name.get()) || !plain_) {
            // "*" matches every str; only a patched scandir gives other names.
            Ref match = plain_ ? match_.copy()
                               : Ref::steal(PyObject_GetAttr(wildcard_.get(), names.match.get()));
            Ref matched = match ? Ref::steal(PyObject_CallOneArg(match.get(), name.get())) : Ref();
            const int is_match = matched ? PyObject_IsTrue(matched.get()) : -1;
            recheck();
            if (is_match < 0) return wildcard_failed(false);
            if (!is_match) continue;
        }
        Ref path = make_child(current_.get(), name.get());
        if (!path) return wildcard_failed(false);
        if (!plain_) {
            inner_ = successor_iterator(path.get());
            if (inner_) continue;
            if (PyErr_Occurred()) return wildcard_failed(false);
        }
        const int fresh = remember(path.get());
        if (fresh < 0) return wildcard_failed(true);
        if (fresh) return path;
    }
    current_entries_.reset();
    current_.reset();
    return {};
}

// `self.successor._select_from(path, is_dir, exists, scandir)` once the
// selectors may have changed: null (no error) while it is still the
// terminating selector's own, which yields the path itself.
Ref PlainWalk::successor_iterator(PyObject* path) {
    Ref successor = Ref::steal(PyObject_GetAttr(wildcard_.get(), names.successor.get()));
    if (!successor) return {};
    Ref select = Ref::steal(PyObject_GetAttr(successor.get(), names._select_from.get()));
    recheck();
    if (!select) return {};
    if (PyMethod_Check(select.get()) && PyMethod_GET_FUNCTION(select.get()) == terminate_.get() &&
        PyMethod_GET_SELF(select.get()) == successor.get())
        return {};
    PyObject* args[] = {path, is_dir_.get(), exists_.get(), scandir_.get()};
    Ref selected = Ref::steal(PyObject_Vectorcall(select.get(), args, 4, nullptr));
    Ref iterator = selected ? Ref::steal(PyObject_GetIter(selected.get())) : Ref();
    recheck();
    if (!iterator && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "no iterator");
    return iterator;
}

// An error in the wildcard step. Its own `except PermissionError` ends this
// directory's part; the test of the yielded set is outside it, in the
// recursive step, whose handler ends the whole walk.
Ref PlainWalk::wildcard_failed(bool in_recursive_step) {
    first_scan_.reset();  // the directory iteration scans again, and may fail otherwise
    current_entries_.reset();
    current_.reset();
    inner_.reset();
    if (swallow_permission_error(plain_) && in_recursive_step) end_quietly();
    return {};
}

// The directory iteration, resumed in the deepest open directory: 1 when it
// finds a subdirectory to walk next (then the current starting point), 0 when
// the whole tree is done, -1 on an error. Every error inside one directory's
// iteration meets that generator's `except PermissionError: return`.
int PlainWalk::directories_step() {
    const bool follows = walk_values->is_dir_follows_symlinks;
    while (frames_.size() > 0) {
        Frame& top = frames_.top();
        if (top.foreign) {
            // `for p in self._iterate_directories(path, ...): yield p` in the
            // frame below, whose handler takes this iteration's errors.
            Ref point = Ref::steal(PyIter_Next(top.foreign.get()));
            recheck();
            if (point) {
                current_ = std::move(point);
                return 1;
            }
            frames_.pop();
            if (PyErr_Occurred()) {
                if (!swallow_permission_error(plain_)) return -1;
                frames_.pop();
            }
            continue;
        }
        if (!top.entries) top.entries = take_first_scan(top.path.get());
        if (!top.entries) {
            top.entries = scan_directory(scandir_.get(), top.path.get(), plain_);
            recheck();
            if (!top.entries) {
                if (!swallow_permission_error(plain_)) return -1;
                frames_.pop();
                continue;
            }
        }
        bool frame_done = true;
        while (top.index < PyList_GET_SIZE(top.entries.get())) {
            if ((++steps_ & 1023) == 0) {
                // The loop's backward jump, where the interpreter runs handlers
                // (only when asked to stop: see next()).
                const bool breaker = capi::eval_breaker_set();
                if (breaker) first_scan_.reset();
                const int signalled = breaker ? PyErr_CheckSignals() : 0;
                recheck();
                if (signalled < 0) {
                    if (!swallow_permission_error(plain_)) return -1;
                    break;
                }
            }
            PyObject* entry = PyList_GET_ITEM(top.entries.get(), top.index++);
            int descend = 0;
            // The test may release the lock (a symlink, a file system without
            // d_type) or be someone else's: other code may have run. The
            // entry type's own test runs none of its own; where it needs a
            // stat, it encodes the path natively, and then only a collection
            // or another thread could run code.
            const bool own_test = fs_native_ && dir_entry_test_is_native(entry);
            const unsigned long long collections = capi::collections();
            const unsigned long long handovers = capi::lock_handovers();
            Ref answer = entry_is_dir(entry, follows);
            if (!(answer && own_test && capi::collections() == collections &&
                  capi::lock_handovers() == handovers))
                recheck();
            if (answer) {
                descend = PyObject_IsTrue(answer.get());
                if (descend > 0 && follows) {  // and not entry.is_symlink()
                    PyObject* args[] = {entry};
                    Ref link = Ref::steal(PyObject_VectorcallMethod(
                        names.is_symlink.get(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
                    recheck();
                    const int is_link = link ? PyObject_IsTrue(link.get()) : -1;
                    descend = is_link < 0 ? -1 : !is_link;
                }
            } else {
                descend = drop_ignored_error(plain_) == 0 ? 0 : -1;
                recheck();
            }
            if (descend < 0) {
                if (!swallow_permission_error(plain_)) return -1;
                break;  // this directory's iteration ends
            }
            if (!descend) continue;
            Ref name = Ref::steal(PyObject_GetAttr(entry, names.name.get()));
            if (!is_dir_entry(entry)) recheck();
            Ref child = name ? make_child(top.path.get(), name.get()) : Ref();
            if (!child) {
                if (!swallow_permission_error(plain_)) return -1;
                break;
            }
            const int pushed = descend_into(std::move(child));
            if (pushed < 0) {
                if (!swallow_permission_error(plain_)) return -1;
                break;
            }
            frame_done = false;
            break;  // into the new frame: a starting point, or someone else's iteration
        }
        if (!frame_done) {
            if (frames_.top().foreign) continue;
            return 1;
        }
        frames_.pop();
    }
    return 0;
}

// `self._iterate_directories(path, is_dir, scandir)` for a subdirectory: the
// walk's own frame while that is still the method it stands in for, else the
// iterator that the method now found gives. -1 on an error.
int PlainWalk::descend_into(Ref child) {
    if (!plain_) {
        Ref method =
            Ref::steal(PyObject_GetAttr(selector_.get(), names._iterate_directories.get()));
        recheck();
        if (!method) return -1;
        if (!(PyMethod_Check(method.get()) &&
              PyMethod_GET_FUNCTION(method.get()) == iterate_.get() &&
              PyMethod_GET_SELF(method.get()) == selector_.get())) {
            PyObject* args[] = {child.get(), is_dir_.get(), scandir_.get()};
            Ref made = Ref::steal(PyObject_Vectorcall(method.get(), args, 3, nullptr));
            Ref iterator = made ? Ref::steal(PyObject_GetIter(made.get())) : Ref();
            recheck();
            if (!iterator) return -1;
            return frames_.push(Ref(), std::move(iterator));
        }
    }
    current_ = child.copy();
    return frames_.push(std::move(child), Ref());
}

Ref PlainWalk::make_child(PyObject* parent, PyObject* name) {
    Ref child;
    if (plain_ && PyUnicode_CheckExact(name) &&
        (parent == plain_parent_ || plain::is_plain(parent))) {
        plain_parent_ = parent;
        // Only a collection its allocations set off could run code here.
        const unsigned long long collections = capi::collections();
        plain::Result<Ref> made = plain::make_child(parent, name);
        child = std::move(made.value);  // null on an error
        if (capi::collections() == collections) {
            made_ = child.get();  // plain as made, and nothing could reach it since
            return child;
        }
    } else {
        PyObject* args[] = {parent, name};
        child = Ref::steal(PyObject_VectorcallMethod(names._make_child_relpath.get(), args,
                                                     2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    recheck();  // its allocations may have set off a collection, and gc callbacks
    return child;
}

// `if p not in yielded`: 1 for a path not handed out before, 0 for one that
// was, -1 on an error. In plain mode every path is new (each comes from a
// distinct directory and name) and the test leaves only the hash behind.
int PlainWalk::remember(PyObject* path) {
    if (!yielded_index_ && plain_ && (path == made_ || plain::is_plain(path))) {
        const plain::Result<Py_hash_t> hash = plain::hash(path);
        if (hash.failed() || keep(path, hash.value) < 0) return -1;
        pending_ = Ref::borrow(path);
        // The walk checked right before; the hash of a path it made and the
        // append make nothing a collection could be set off by.
        vouched_ = path;
        collections_at_vouch_ = capi::collections();
        return 1;
    }
    if (make_index(PyList_GET_SIZE(yielded_.get())) < 0) return -1;
    const int seen = PySet_Contains(yielded_index_.get(), path);  // hashes it, as `in` does
    recheck();
    if (seen != 0) return seen < 0 ? -1 : 0;
    if (keep(path, 0) < 0) return -1;  // its hash is the set's business now
    pending_ = Ref::borrow(path);      // `yielded.add(p)` runs when the walk resumes
    return 1;
}

// From the first step that is not plain on, the set's lookups can be seen: a
// real set of the first `count` paths handed out stands in for it, laid out
// as pathlib's adds one by one would have left it, so that the next lookups
// probe, hash and compare as they do in pathlib's. The paths go in with the
// hashes they had when they were handed out: asking __hash__ again would show
// (it may be what changed), and the comparisons those adds made were
// pathlib's own __eq__ on distinct paths, which nothing could see.
int PlainWalk::make_index(Py_ssize_t count) {
    if (yielded_index_) return 0;
    PyObject* const* paths = reinterpret_cast<PyListObject*>(yielded_.get())->ob_item;
    yielded_index_ = Ref::steal(capi::set_of_distinct(paths, hashes_, count));
    return yielded_index_ ? 0 : -1;
}

int PlainWalk::keep(PyObject* path, Py_hash_t hash) {
    const Py_ssize_t n = PyList_GET_SIZE(yielded_.get());
    if (n == hashes_capacity_) {
        const Py_ssize_t capacity = hashes_capacity_ ? hashes_capacity_ * 2 : 256;
        auto* hashes =
            static_cast<Py_hash_t*>(PyMem_Realloc(hashes_, capacity * sizeof(Py_hash_t)));
        if (!hashes) {
            PyErr_NoMemory();
            return -1;
        }
        hashes_ = hashes;
        hashes_capacity_ = capacity;
    }
    if (PyList_Append(yielded_.get(), path) < 0) return -1;
    hashes_[n] = hash;
    return 0;
}

// `yielded.add(p)` for the path handed out last, as the walk resumes. Its
// hash is asked again: the caller may have changed the path meanwhile (its
// class, its cached hash), and then the add runs as the set would run it.
int PlainWalk::add_pending() {
    if (!pending_) return 0;
    Ref path = std::move(pending_);
    const Py_ssize_t last = PyList_GET_SIZE(yielded_.get()) - 1;
    if (plain_ && !yielded_index_ && (resumed_unchanged_ || plain::is_plain(path.get())) &&
        plain::hash_cached_as(path.get(), hashes_[last]))
        return 0;
    if (make_index(last) < 0) return -1;
    const int added = PySet_Add(yielded_index_.get(), path.get());
    recheck();
    return added;
}

}  // namespace dv

#endif  // DV_PATHLIB_311

// The frame array is a member in every build but 3.13's wing, which walks
// its own way; without the short cuts it stays empty.
#if !DV_PATHLIB_313
namespace dv {

int PlainWalk::Frames::push(Ref path, Ref foreign) {
    if (size_ == capacity_) {
        const Py_ssize_t capacity = capacity_ ? capacity_ * 2 : 16;
        auto* data = static_cast<Frame*>(PyMem_Malloc(capacity * sizeof(Frame)));
        if (!data) {
            PyErr_NoMemory();
            return -1;
        }
        for (Py_ssize_t i = 0; i < size_; ++i) {  // moved references: nothing released
            new (&data[i]) Frame(std::move(data_[i]));
            data_[i].~Frame();
        }
        PyMem_Free(data_);
        data_ = data;
        capacity_ = capacity;
    }
    new (&data_[size_++]) Frame{std::move(path), Ref(), 0, std::move(foreign)};
    return 0;
}

void PlainWalk::Frames::pop() {
    Frame top = std::move(data_[--size_]);
    data_[size_].~Frame();
    top.path.reset();
    top.entries.reset();
    top.foreign.reset();
}

void PlainWalk::Frames::clear() {
    while (size_ > 0) pop();
    PyMem_Free(data_);
    data_ = nullptr;
    capacity_ = 0;
}

}  // namespace dv
#endif  // !DV_PATHLIB_313
