#include "plain_walk.hpp"

#include "version_api.hpp"
#if DV_PATHLIB_311

#include <cstring>

#include "names.hpp"
#include "plain_paths.hpp"
#include "walk_guards.hpp"

namespace dv {
namespace {

// An entry that os.scandir made: its tests run no Python code.
bool is_dir_entry(PyObject* entry) {
    return PL->dir_entry_type && Py_TYPE(entry) == PL->dir_entry_type;
}

// `entry.is_dir(...)`, the test that decides whether the walk descends.
Ref entry_is_dir(PyObject* entry, bool follow_symlinks_variant) {
    PyObject* args[] = {entry, Py_False};
    if (follow_symlinks_variant)
        return Ref::steal(PyObject_VectorcallMethod(names.is_dir.get(), args,
                                                    1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return Ref::steal(PyObject_VectorcallMethod(names.is_dir.get(), args,
                                                1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                PL->kwnames_follow_symlinks.get()));
}

// The special method `name` of obj's type, bound to obj, as a with statement finds it.
Ref special_method(PyObject* obj, PyObject* name) {
    PyObject* descr = capi::type_lookup(Py_TYPE(obj), name);
    if (!descr) return {};
    descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
    if (!get) return Ref::borrow(descr);
    return Ref::steal(get(descr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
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
    Ref entries = Ref::steal(PySequence_List(target.get()));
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
// `_scandir` and `__fspath__` come to, with the string cached as theirs is.
Ref scan_directory(PyObject* scandir, PyObject* directory, bool plain) {
    Ref iterator;
    if (plain && plain::is_plain(directory)) {
        Ref text = plain::str(directory);
        if (!text) return {};
        // The guards saw os.scandir in place; should it be gone after all,
        // the call fails as pathlib's own lookup of it would.
        Ref real_scandir = Ref::borrow(os_scandir());
        if (!real_scandir) {
            PyErr_SetString(PyExc_AttributeError, "module 'os' has no attribute 'scandir'");
            return {};
        }
        iterator = Ref::steal(PyObject_CallOneArg(real_scandir.get(), text.get()));
        if (iterator && !PL->scandir_iterator_type) {
            PL->scandir_iterator_type = Py_TYPE(iterator.get());
            Py_INCREF(PL->scandir_iterator_type);  // held for the process, as PL is
        }
    } else {
        iterator = Ref::steal(PyObject_CallOneArg(scandir, directory));
    }
    if (!iterator) return {};
    if (Py_TYPE(iterator.get()) != PL->scandir_iterator_type) return list_within(iterator.get());
    // os.scandir's own iterator: entering gives itself and leaving closes it.
    Ref entries = Ref::steal(PySequence_List(iterator.get()));
    if (entries && !PL->dir_entry_type && PyList_GET_SIZE(entries.get()) > 0) {
        PL->dir_entry_type = Py_TYPE(PyList_GET_ITEM(entries.get(), 0));
        Py_INCREF(PL->dir_entry_type);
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

// pathlib's `except OSError as e: if not _ignore_error(e): raise`. 0 when the
// error is dropped, -1 when an exception is set (the same one or a new one).
int drop_ignored_error() {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return -1;
    capi::SavedException error;
    Ref ignore = pathlib_global(names._ignore_error.get());
    Ref verdict = ignore ? Ref::steal(PyObject_CallOneArg(ignore.get(), error.value())) : Ref();
    const int drop = verdict ? PyObject_IsTrue(verdict.get()) : -1;
    if (drop == 0) return -1;  // raised again
    error.discard();
    return drop > 0 ? 0 : -1;
}

// pathlib's `except PermissionError: return`: true when it swallowed the error.
bool swallow_permission_error() {
    if (!PyErr_ExceptionMatches(PyExc_PermissionError)) return false;
    PyErr_Clear();
    return true;
}

}  // namespace

PlainWalk::~PlainWalk() {
    finish();
}

// Whether the walk may take its native steps. Asked again after anything that
// may have run Python code, which could have patched pathlib meanwhile.
// The check keeps a step's own exception if one is pending.
void PlainWalk::refresh() {
    plain_ = pathlib_is_plain_now();
}

int PlainWalk::start(PyObject* root, PyObject* pattern) {
    if (!PyUnicode_CheckExact(pattern) || PyUnicode_CompareWithASCIIString(pattern, "*") != 0)
        return 0;
    const int plain = pathlib_is_plain();
    if (plain <= 0) return plain;
    if (!walk_root(root) || !sys_audit_is_original()) return 0;
    root_ = Ref::borrow(root);
    pattern_ = Ref::borrow(pattern);
    return 1;
}

void PlainWalk::finish() {
    state_ = State::Done;
    while (depth_ > 0) pop_frame();
    PyMem_Free(frames_);
    frames_ = nullptr;
    capacity_ = 0;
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
}

int PlainWalk::push_frame(Ref path) {
    if (depth_ == capacity_) {
        const Py_ssize_t capacity = capacity_ ? capacity_ * 2 : 16;
        auto* frames = static_cast<Frame*>(PyMem_Realloc(frames_, capacity * sizeof(Frame)));
        if (!frames) {
            PyErr_NoMemory();
            return -1;
        }
        frames_ = frames;
        capacity_ = capacity;
    }
    frames_[depth_++] = Frame{path.release(), nullptr, 0};
    return 0;
}

void PlainWalk::pop_frame() {
    Frame& top = frames_[--depth_];
    Py_XDECREF(top.path);
    Py_XDECREF(top.entries);
}

Ref PlainWalk::next() {
    if (state_ == State::Done) return {};
    if (PyErr_CheckSignals() < 0) {
        finish();
        return {};
    }
    refresh();
    Ref path = step();
    if (!path) finish();
    return path;
}

Ref PlainWalk::step() {
    if (state_ == State::Fresh) return first_step();
    if (state_ == State::Delegated) return Ref::steal(PyIter_Next(delegate_.get()));
    if (add_pending() < 0) return {};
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
    if (PySys_Audit("pathlib.Path.rglob", "OO", root_.get(), pattern_.get()) < 0) return {};
    Ref make_selector = pathlib_global(names._make_selector.get());
    if (!make_selector) return {};
    Ref flavour = Ref::steal(PyObject_GetAttr(root_.get(), names._flavour.get()));
    if (!flavour) return {};
    PyObject* args[] = {PL->selector_pattern.get(), flavour.get()};
    Ref selector = Ref::steal(PyObject_Vectorcall(make_selector.get(), args, 2, nullptr));
    if (!selector) return {};
    match_ = usual_selector_match(selector.get());
    if (!match_) {
        if (PyErr_Occurred()) return {};
        // Someone else's selector: pathlib's own iteration goes on from here.
        Ref selected = Ref::steal(
            PyObject_CallMethodOneArg(selector.get(), names.select_from.get(), root_.get()));
        if (!selected) return {};
        delegate_ = Ref::steal(PyObject_GetIter(selected.get()));
        if (!delegate_) return {};
        state_ = State::Delegated;
        return Ref::steal(PyIter_Next(delegate_.get()));
    }
    // select_from: the methods of the root's class, then the test of the root.
    PyObject* path_class = reinterpret_cast<PyObject*>(Py_TYPE(root_.get()));
    Ref is_dir = Ref::steal(PyObject_GetAttr(path_class, names.is_dir.get()));
    if (!is_dir) return {};
    Ref exists = Ref::steal(PyObject_GetAttr(path_class, names.exists.get()));
    if (!exists) return {};
    scandir_ = Ref::steal(PyObject_GetAttr(path_class, names._scandir.get()));
    if (!scandir_) return {};
    Ref root_is_dir = Ref::steal(PyObject_CallOneArg(is_dir.get(), root_.get()));
    if (!root_is_dir) return {};
    const int walkable = PyObject_IsTrue(root_is_dir.get());
    if (walkable <= 0) return {};
    yielded_ = Ref::steal(PyList_New(0));
    if (!yielded_ || push_frame(root_.copy()) < 0) return {};
    current_ = root_.copy();
    state_ = State::Wildcard;
    return step();
}

// The wildcard step on the current starting point: scans it once and hands
// out each entry's path. Null with no error when it is done.
Ref PlainWalk::wildcard_step() {
    if (!current_entries_) {
        current_entries_ = scan_directory(scandir_.get(), current_.get(), plain_);
        refresh();  // audit hooks may have run
        if (!current_entries_) return wildcard_failed(false);
        current_index_ = 0;
    }
    while (current_index_ < PyList_GET_SIZE(current_entries_.get())) {
        PyObject* entry = PyList_GET_ITEM(current_entries_.get(), current_index_++);
        Ref name = Ref::steal(PyObject_GetAttr(entry, names.name.get()));
        if (!name) return wildcard_failed(false);
        if (!PyUnicode_CheckExact(name.get()) || !plain_) {
            // "*" matches every str; only a patched scandir gives other names.
            Ref matched = Ref::steal(PyObject_CallOneArg(match_.get(), name.get()));
            const int is_match = matched ? PyObject_IsTrue(matched.get()) : -1;
            if (is_match < 0) return wildcard_failed(false);
            if (!is_match) continue;
        }
        Ref path = make_child(current_.get(), name.get());
        if (!path) return wildcard_failed(false);
        const int fresh = remember(path.get());
        if (fresh < 0) return wildcard_failed(true);
        if (fresh) return path;
    }
    current_entries_.reset();
    current_.reset();
    return {};
}

// An error in the wildcard step. Its own `except PermissionError` ends this
// directory's part; the test of the yielded set is outside it, in the
// recursive step, whose handler ends the whole walk.
Ref PlainWalk::wildcard_failed(bool in_recursive_step) {
    current_entries_.reset();
    current_.reset();
    if (swallow_permission_error() && in_recursive_step) {
        while (depth_ > 0) pop_frame();
    }
    return {};
}

// The directory iteration, resumed in the deepest open directory: 1 when it
// finds a subdirectory to walk next (then the current starting point), 0 when
// the whole tree is done, -1 on an error.
int PlainWalk::directories_step() {
    const bool follows = PL->is_dir_follows_symlinks;
    while (depth_ > 0) {
        Frame& top = frames_[depth_ - 1];
        if (!top.entries) {
            top.entries = scan_directory(scandir_.get(), top.path, plain_).release();
            refresh();
            if (!top.entries) {
                if (!swallow_permission_error()) return -1;
                pop_frame();
                continue;
            }
        }
        bool frame_done = true;
        while (top.index < PyList_GET_SIZE(top.entries)) {
            if ((++steps_ & 1023) == 0) {
                if (PyErr_CheckSignals() < 0) return -1;
                refresh();
            }
            PyObject* entry = PyList_GET_ITEM(top.entries, top.index++);
            int descend = 0;
            Ref answer = entry_is_dir(entry, follows);
            if (!is_dir_entry(entry)) refresh();  // someone else's entry: its test may run code
            if (answer) {
                descend = PyObject_IsTrue(answer.get());
                if (descend > 0 && follows) {  // and not entry.is_symlink()
                    PyObject* args[] = {entry};
                    Ref link = Ref::steal(PyObject_VectorcallMethod(
                        names.is_symlink.get(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
                    const int is_link = link ? PyObject_IsTrue(link.get()) : -1;
                    descend = is_link < 0 ? -1 : !is_link;
                }
            } else {
                descend = drop_ignored_error() == 0 ? 0 : -1;
                refresh();
            }
            if (descend < 0) {
                if (!swallow_permission_error()) return -1;
                break;  // this directory's iteration ends
            }
            if (!descend) continue;
            Ref name = Ref::steal(PyObject_GetAttr(entry, names.name.get()));
            Ref child = name ? make_child(top.path, name.get()) : Ref();
            if (!child) {
                if (!swallow_permission_error()) return -1;
                break;
            }
            current_ = child.copy();
            if (push_frame(std::move(child)) < 0) return -1;
            frame_done = false;
            break;
        }
        if (!frame_done) return 1;
        pop_frame();
    }
    return 0;
}

Ref PlainWalk::make_child(PyObject* parent, PyObject* name) {
    made_natively_ = plain_ && PyUnicode_CheckExact(name) && plain::is_plain(parent);
    if (made_natively_) return plain::make_child(parent, name);
    PyObject* args[] = {parent, name};
    Ref child = Ref::steal(PyObject_VectorcallMethod(names._make_child_relpath.get(), args,
                                                     2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    refresh();
    return child;
}

// `if p not in yielded`: 1 for a path not handed out before, 0 for one that
// was, -1 on an error. In plain mode every path is new (each comes from a
// distinct directory and name) and the test leaves only the hash behind.
int PlainWalk::remember(PyObject* path) {
    // A path made natively a moment ago is plain: nothing has run since.
    if (!yielded_index_ && plain_ && (made_natively_ || plain::is_plain(path))) {
        const Py_hash_t hash = plain::hash(path);
        if (hash == -1 || keep(path, hash) < 0) return -1;
        pending_ = Ref::borrow(path);
        return 1;
    }
    if (make_index(PyList_GET_SIZE(yielded_.get())) < 0) return -1;
    const Py_hash_t hash = PyObject_Hash(path);
    if (hash == -1) return -1;
    const int seen = capi::dict_contains_known_hash(yielded_index_.get(), path, hash);
    refresh();
    if (seen != 0) return seen < 0 ? -1 : 0;
    if (keep(path, hash) < 0) return -1;
    pending_ = Ref::borrow(path);  // `yielded.add(p)` runs when the walk resumes
    return 1;
}

// From the first step that is not plain on, the set's lookups can be seen:
// an index of the first `count` paths handed out stands in for it.
int PlainWalk::make_index(Py_ssize_t count) {
    if (yielded_index_) return 0;
    yielded_index_ = Ref::steal(PyDict_New());
    if (!yielded_index_) return -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (capi::dict_set_item_known_hash(yielded_index_.get(), PyList_GET_ITEM(yielded_.get(), i),
                                           Py_None, hashes_[i]) < 0)
            return -1;
    }
    return 0;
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

// `yielded.add(p)` for the path handed out last, as the walk resumes. Only a
// changed pathlib can see it.
int PlainWalk::add_pending() {
    if (!pending_) return 0;
    Ref path = std::move(pending_);
    if (plain_ && !yielded_index_) return 0;
    if (make_index(PyList_GET_SIZE(yielded_.get()) - 1) < 0) return -1;
    const Py_hash_t hash = PyObject_Hash(path.get());
    if (hash == -1) return -1;
    const int added =
        capi::dict_set_item_known_hash(yielded_index_.get(), path.get(), Py_None, hash);
    refresh();
    return added;
}

}  // namespace dv

#endif  // DV_PATHLIB_311
