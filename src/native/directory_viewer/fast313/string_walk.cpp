// The walk of `root.rglob("*")` on 3.13 and 3.14, done natively.
//
// rglob returns `map(root._from_parsed_string, select_recursive(text))`
// from glob's globber, which works on strings: a wildcard step yields the
// entries' paths of one directory's scan; the recursive step scans a
// directory again, and for each subdirectory (links not followed) runs the
// wildcard step on it and pushes it on a stack, whose top is walked next.
// Every OSError of a scan or a directory test is passed over. The walk lets
// rglob make the map (its audit events, its pattern and globber), checks
// that the generator is the usual one (walk_guards.hpp), and then takes each
// step the generator would: the same os.scandir calls in the same order,
// the same tests, the same paths. After anything that may have run Python
// code it looks again; where the world is no longer the usual, the step
// runs through the generator's own functions (its closures), called as it
// would call them, or looks up what the generator's code looks up.
#include "directory_viewer/fast/plain_walk.hpp"

#include "common/capi/version_api.hpp"
#if DV_PATHLIB_313

#include <new>
#include <utility>

#include "common/guards/decline_log.hpp"
#include "directory_viewer/fast/plain_paths.hpp"
#include "directory_viewer/fast313/walk_guards.hpp"
#include "directory_viewer/names.hpp"

namespace dv {

using fast313::WalkWorld;
using guards::Declined;

struct PlainWalk::Strings {
    fast313::Recognized r;
    Ref root;
    Ref map;                 // rglob's map: held as long as its generator would live
    bool delegated = false;  // the map is not the usual one: iterated as it is
    bool started = false;    // the root's wildcard step was set up
    bool done = false;
    Ref stack;               // the generator's stack of directories' texts
    Py_ssize_t match_pos = 0;
    // The wildcard step in progress, on `wild_path` (null: none).
    Ref wild_path;
    Ref wild_entries;         // its scan; null until scanned
    Py_ssize_t wild_index = 0;
    bool wild_exists = false;  // the `exists` it is called with
    Ref wild_delegate;         // select_next(...)'s generator, when it runs as Python
    // The recursive step in progress (in_step), on the directory popped last.
    bool in_step = false;
    Ref step_entries;
    Py_ssize_t step_index = 0;
    Ref step_delegate;  // select_recursive_step(...)'s generator, when it runs as Python
    Ref kwnames;        // ("follow_symlinks",)
    unsigned steps = 0;
    const WalkWorld* world = nullptr;  // while plain: what the last check found
};

namespace {

// `except OSError:` as glob's code evaluates it: 1 caught (still pending), 0
// not, -1 when evaluating the clause raised (which replaces the exception).
int glob_catches_os_error(PyObject* fn, bool plain) {
    if (plain) return PyErr_ExceptionMatches(PyExc_OSError);
    capi::SavedException error;
    Ref caught = fast313::function_global(fn, names.OSError.get());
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

// `except OSError: pass`: 0 when the error was passed over, -1 when an
// exception is still (or newly) set.
int pass_os_error(PyObject* fn, bool plain) {
    const int caught = glob_catches_os_error(fn, plain);
    if (caught <= 0) return -1;
    PyErr_Clear();
    return 0;
}

// `with os.scandir(path) as it: entries = list(it)`, for the interpreter's
// own scandir: its iterator enters as itself and leaves by closing. Its
// audit hooks may have changed glob's `list`, read after the call: fn is a
// function of glob's, whose globals say what `list` is then.
Ref scan(PyObject* scandir, PyObject* path, PyObject* fn) {
    Ref iterator = Ref::steal(PyObject_CallOneArg(scandir, path));
    if (!iterator) return {};
    Ref entries;
    if (fast313::walk_world()) {
        entries = Ref::steal(PySequence_List(iterator.get()));
    } else {
        Ref list = fast313::function_global(fn, names.list.get());
        entries = list ? Ref::steal(PyObject_CallOneArg(list.get(), iterator.get())) : Ref();
        if (entries && !PyList_CheckExact(entries.get()))
            entries = Ref::steal(PySequence_List(entries.get()));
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

// A path the way `_from_parsed_string(text)` makes one for a plain
// PosixPath: `PosixPath(text)` (object.__new__, then __init__ leaves
// _raw_paths = [text]), then `_str = text`.
Ref make_path(const WalkWorld& world, PyObject* text) {
    PyTypeObject* type = world.posix_path;
    Ref raw = Ref::steal(PyList_New(1));
    if (!raw) return {};
    Py_INCREF(text);
    PyList_SET_ITEM(raw.get(), 0, text);
    Ref path = Ref::steal(type->tp_alloc(type, 0));
    if (!path) return {};
    char* base = reinterpret_cast<char*>(path.get());
    *reinterpret_cast<PyObject**>(base + world.raw_paths_offset) = raw.release();
    Py_INCREF(text);
    *reinterpret_cast<PyObject**>(base + world.str_offset) = text;
    return path;
}

Ref call_method(PyObject* obj, PyObject* name, PyObject* arg) {
    PyObject* args[] = {obj, arg};
    return Ref::steal(PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                nullptr));
}

}  // namespace

PlainWalk::~PlainWalk() {
    delete strings_;
}

plain::Result<void> PlainWalk::start(PyObject* root, PyObject* pattern) {
    using R = plain::Result<void>;
    if (!PyUnicode_CheckExact(pattern) || PyUnicode_CompareWithASCIIString(pattern, "*") != 0)
        return R::generic();
    const WalkWorld* world = fast313::walk_world();
    if (!world || Py_TYPE(root) != world->posix_path) return R::generic();
    // The generators' frames would be seen by a tracer or a monitoring tool.
    if (capi::frames_observed(PyThreadState_Get())) {
        guards::decline(Declined::Tracer);
        return R::generic();
    }
    auto* s = new (std::nothrow) Strings;
    if (!s) {
        PyErr_NoMemory();
        return R::error();
    }
    delete strings_;
    strings_ = s;
    s->root = Ref::borrow(root);
    // rglob itself, as the caller would call it: its audit events, its
    // pattern and its globber are pathlib's own.
    PyObject* args[] = {root, pattern};
    Ref made = Ref::steal(PyObject_VectorcallMethod(names.rglob.get(), args,
                                                    2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!made) return R::error();
    world = fast313::walk_world();  // rglob ran Python code
    const bool usual = world && Py_TYPE(root) == world->posix_path &&
                       fast313::recognize(made.get(), root, *world, s->r).is_done();
    if (!usual) {
        s->map = Ref::steal(PyObject_GetIter(made.get()));
        if (!s->map) return R::error();
        s->delegated = true;
        return R::done();
    }
    s->map = std::move(made);
    s->kwnames = Ref::steal(PyTuple_Pack(1, names.follow_symlinks.get()));
    s->stack = Ref::steal(PyList_New(0));
    if (!s->kwnames || !s->stack) return R::error();
    plain_ = true;
    return R::done();
}

void PlainWalk::finish() {
    if (!strings_) return;
    strings_->done = true;
    // What the generator held goes as it would when it ends.
    Strings* s = strings_;
    s->wild_delegate.reset();
    s->step_delegate.reset();
    s->wild_entries.reset();
    s->step_entries.reset();
    s->stack.reset();
    s->map.reset();
    s->r.held.clear();
}

// The one rule of the walk's short cuts: after anything that may have run
// Python code (a call out, an audit hook, a signal handler, a collection,
// another thread while the lock was released), look again before the next
// one. While nothing watched changed this is a few comparisons.
void PlainWalk::recheck() {
    Strings* s = strings_;
    untouched_ = false;
    const WalkWorld* world = fast313::walk_world();
    plain_ = world && Py_TYPE(s->root.get()) == world->posix_path && s->r.held.unchanged();
    s->world = plain_ ? world : nullptr;
}

Ref PlainWalk::next() {
    vouched_ = nullptr;
    Strings* s = strings_;
    if (!s || s->done) return {};
    // Where the caller's loop would check for signals before the next step.
    if (PyErr_CheckSignals() < 0) {
        finish();
        return {};
    }
    quiet_visit_ = false;
    if (s->delegated) {
        Ref path = Ref::steal(PyIter_Next(s->map.get()));
        if (!path) finish();
        return path;
    }
    recheck();
    Ref text = step();
    if (!text) {
        finish();
        return {};
    }
    recheck();
    if (plain_ && PyUnicode_CheckExact(text.get()) && PyUnicode_GET_LENGTH(text.get()) > 0) {
        Ref path = make_path(*s->world, text.get());
        if (!path) {
            finish();
            return {};
        }
        // Nothing ran since the check: the paths' contract stands as it
        // left it, if it held.
        if (plain::pathlib_unchanged()) vouched_ = path.get();
        return path;
    }
    Ref path = Ref::steal(PyObject_CallOneArg(s->r.func.get(), text.get()));
    if (!path) finish();
    return path;
}

// The next text the generator yields; null at its end or on an error.
Ref PlainWalk::step() {
    Strings* s = strings_;
    if (!s->started) {
        s->started = true;
        Ref path = s->r.path.copy();
#if DV_PYTHON_MINOR == 13
        // `path = self.add_slash(path)`
        if (plain_) {
            const Py_ssize_t n = PyUnicode_GET_LENGTH(path.get());
            if (n > 0 && PyUnicode_READ_CHAR(path.get(), n - 1) != '/') {
                path = Ref::steal(PyUnicode_FromFormat("%U/", path.get()));
                if (!path) return {};
            }
        } else {
            Ref slashed = call_method(s->r.globber.get(), names.add_slash.get(), path.get());
            recheck();
            if (!slashed) return {};
            path = std::move(slashed);
        }
#endif
        // `match_pos = len(str(path))`: the text's own length, or what str()
        // and len() give of anything else.
        if (PyUnicode_CheckExact(path.get())) {
            s->match_pos = PyUnicode_GET_LENGTH(path.get());
        } else {
            Ref text = Ref::steal(PyObject_Str(path.get()));
            recheck();
            s->match_pos = text ? PyObject_Length(text.get()) : -1;
            if (s->match_pos < 0) return {};
        }
        s->wild_path = std::move(path);
        s->wild_exists = false;
    }
    while (true) {
        if (s->wild_path) {
            Ref text = wildcard_step();
            if (text || PyErr_Occurred()) return text;
            // `stack.append(path)` once its wildcard step is done (the root's:
            // `stack = [path]`).
            Ref path = std::move(s->wild_path);
            if (PyList_Append(s->stack.get(), path.get()) < 0) return {};
            continue;
        }
        if (s->in_step) {
            const int found = directories_step();
            if (found < 0) return {};
            if (found > 0) {
                Ref text = Ref::steal(PyIter_Next(s->step_delegate.get()));
                recheck();
                if (text) return text;
                if (PyErr_Occurred()) return {};
                s->step_delegate.reset();
                s->in_step = false;
            }
            continue;
        }
        // `while stack: yield from select_recursive_step(stack, match_pos)`
        if (PyList_GET_SIZE(s->stack.get()) == 0) return {};
        s->in_step = true;
        s->step_index = 0;
        s->step_entries.reset();
        if (!plain_) {
            Ref match_pos = Ref::steal(PyLong_FromSsize_t(s->match_pos));
            PyObject* args[] = {s->stack.get(), match_pos.get()};
            Ref gen = match_pos ? Ref::steal(PyObject_Vectorcall(s->r.select_recursive_step.get(),
                                                                 args, 2, nullptr))
                                : Ref();
            s->step_delegate = gen ? Ref::steal(PyObject_GetIter(gen.get())) : Ref();
            recheck();
            if (!s->step_delegate) return {};
            continue;
        }
        const Py_ssize_t last = PyList_GET_SIZE(s->stack.get()) - 1;
        Ref path = Ref::borrow(PyList_GET_ITEM(s->stack.get(), last));
        if (PyList_SetSlice(s->stack.get(), last, last + 1, nullptr) < 0) return {};
        s->step_entries = scan(s->world->scandir, path.get(), s->r.select_recursive_step.get());
        recheck();
        if (!s->step_entries) {
            if (pass_os_error(s->r.select_recursive_step.get(), plain_) < 0) return {};
            s->in_step = false;  // its scan failed: nothing below it
        }
    }
}

// The wildcard step on wild_path: its next entry's path, or null (no error)
// when it is done.
Ref PlainWalk::wildcard_step() {
    Strings* s = strings_;
    if (!s->wild_entries && !s->wild_delegate) {
        if (!plain_) {
            // `yield from select_next(path, exists)`, as Python.
            PyObject* args[] = {s->wild_path.get(), s->wild_exists ? Py_True : Py_False};
            Ref gen = Ref::steal(PyObject_Vectorcall(s->r.select_next.get(), args, 2, nullptr));
            s->wild_delegate = gen ? Ref::steal(PyObject_GetIter(gen.get())) : Ref();
            recheck();
            if (!s->wild_delegate) return {};
        } else {
            s->wild_entries = scan(s->world->scandir, s->wild_path.get(), s->r.select_next.get());
            s->wild_index = 0;
            recheck();
            if (!s->wild_entries) {
                if (pass_os_error(s->r.select_next.get(), plain_) < 0) return {};
                return {};  // nothing to yield; the directory is still pushed
            }
        }
    }
    if (s->wild_delegate) {
        Ref text = Ref::steal(PyIter_Next(s->wild_delegate.get()));
        recheck();
        if (text || PyErr_Occurred()) return text;
        s->wild_delegate.reset();
        return {};
    }
    if (s->wild_index >= PyList_GET_SIZE(s->wild_entries.get())) {
        s->wild_entries.reset();
        return {};
    }
    PyObject* entry = PyList_GET_ITEM(s->wild_entries.get(), s->wild_index++);
    return entry_path(entry);
}

// What the generator makes of an entry: 3.13 `self.parse_entry(entry)`,
// 3.14 the scan's `entry.path`.
Ref PlainWalk::entry_path(PyObject* entry) {
    Strings* s = strings_;
#if DV_PYTHON_MINOR == 13
    if (!plain_) {
        Ref text = call_method(s->r.globber.get(), names.parse_entry.get(), entry);
        recheck();
        return text;
    }
#endif
    (void)s;
    return Ref::steal(PyObject_GetAttr(entry, names.path.get()));
}

// The recursive step's loop over the popped directory's entries: 0 when it
// set up the wildcard step of a subdirectory or ended, 1 when the step runs
// as Python (its generator in step_delegate), -1 on an error.
int PlainWalk::directories_step() {
    Strings* s = strings_;
    if (s->step_delegate) return 1;
    PyObject* step_fn = s->r.select_recursive_step.get();
    while (s->step_index < PyList_GET_SIZE(s->step_entries.get())) {
        if ((++s->steps & 1023) == 0) {
            // The loop's backward jump, where the interpreter runs handlers.
            const int signalled = PyErr_CheckSignals();
            recheck();
            if (signalled < 0) return -1;
        }
        Ref entry = Ref::borrow(PyList_GET_ITEM(s->step_entries.get(), s->step_index++));
        // `if entry.is_dir(follow_symlinks=follow_symlinks): is_dir = True`,
        // every OSError passed over.
        PyObject* args[] = {entry.get(), Py_False};
        Ref answer = Ref::steal(PyObject_VectorcallMethod(names.is_dir.get(), args,
                                                          1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                          s->kwnames.get()));
        const int is_dir = answer ? PyObject_IsTrue(answer.get()) : -1;
        answer.reset();
        recheck();
        if (is_dir < 0) {
            if (pass_os_error(step_fn, plain_) < 0) return -1;
            continue;
        }
        if (!is_dir) continue;
        Ref path = entry_path(entry.get());
        if (!path) return -1;
#if DV_PYTHON_MINOR == 14
        // `entry_path_str = str(entry_path)`, then
        // `entry_path = self.concat_path(entry_path, self.sep)`.
        if (!plain_ || !PyUnicode_CheckExact(path.get())) {
            Ref text = Ref::steal(PyObject_Str(path.get()));
            recheck();
            if (!text) return -1;
            Ref concat = Ref::steal(PyObject_GetAttr(s->r.globber.get(), names.concat_path.get()));
            recheck();
            if (!concat) return -1;
            Ref sep = Ref::steal(PyObject_GetAttr(s->r.globber.get(), names.sep.get()));
            recheck();
            if (!sep) return -1;
            PyObject* concat_args[] = {path.get(), sep.get()};
            Ref joined = Ref::steal(PyObject_Vectorcall(concat.get(), concat_args, 2, nullptr));
            recheck();
            if (!joined) return -1;
            path = std::move(joined);
        } else {
            Ref joined = Ref::steal(PyUnicode_FromFormat("%U/", path.get()));
            if (!joined) return -1;
            path = std::move(joined);
        }
#endif
        s->wild_path = std::move(path);
        s->wild_exists = true;
        return 0;
    }
    s->in_step = false;
    s->step_entries.reset();
    return 0;
}

}  // namespace dv

#endif  // DV_PATHLIB_313
