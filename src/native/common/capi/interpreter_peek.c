/* See interpreter_peek.h. */
#include <patchlevel.h>  // the version alone, before Python.h is configured

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000 && \
    (!defined(DV_PATHLIB_311) || DV_PATHLIB_311)
#define DV_PEEK 1
#define Py_BUILD_CORE_MODULE 1
#else
#define DV_PEEK 0
#endif
/* 3.12-3.14: the audit hook lists alone (the other fields moved or changed
 * meaning), and not on a free-threaded build, where another thread may add a
 * hook while this one reads. */
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030F0000 && !defined(Py_GIL_DISABLED)
#define DV_PEEK_AUDIT 1
#define Py_BUILD_CORE_MODULE 1
#else
#define DV_PEEK_AUDIT 0
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/capi/interpreter_peek.h"

#if DV_PEEK
#include <internal/pycore_atomic.h>
#include <internal/pycore_fileutils.h>
#include <internal/pycore_interp.h>
#include <internal/pycore_runtime.h>
#include <string.h>
#endif
#if DV_PEEK_AUDIT
#include <internal/pycore_global_objects.h>
#include <internal/pycore_interp.h>
#include <internal/pycore_runtime.h>
#include <string.h>
#endif

static int usable = 0;
#if DV_PEEK_AUDIT
static int audit_usable = 0; /* the two hook lists sit where expected */

static int ignore_type_change(PyTypeObject* type) {
    (void)type;
    return 0;
}

/* Whether the running interpreter's hook lists are where this build reads
 * them: every field compared here sits next to one of them and is compared
 * with what a public call gives. The runtime's C hooks lie between its
 * interpreters and GIL state on one side and its static objects (the small
 * ints) on the other; the interpreter's Python hooks between its dict and its
 * type watchers, which a watcher added and cleared again shows. From 3.13 the
 * runtime also gives its own size and the interpreter's (for debuggers): both
 * must be this build's. Python code runs in none of the calls. */
static int audit_layout_checks(void) {
    if (PyErr_Occurred()) return 0; /* the caller's error stays as it is */
    PyInterpreterState* interp = PyInterpreterState_Get();
    if ((Py_Version >> 16) != (PY_VERSION_HEX >> 16) || interp != PyInterpreterState_Main() ||
        _PyRuntime.interpreters.main != interp ||
        _PyRuntime.gilstate.autoInterpreterState != interp)
        return 0;
#if PY_VERSION_HEX >= 0x030D0000
    const _Py_DebugOffsets* offsets = &_PyRuntime.debug_offsets;
    if (memcmp(offsets->cookie, _Py_Debug_Cookie, sizeof offsets->cookie) != 0 ||
        offsets->version != (uint64_t)Py_Version ||
        offsets->runtime_state.size != sizeof(_PyRuntimeState) ||
        offsets->interpreter_state.size != sizeof(PyInterpreterState))
        return 0;
#endif
    PyObject* zero = PyLong_FromLong(0);
    if (zero == NULL) {
        PyErr_Clear();
        return 0;
    }
    int small_ints = zero == (PyObject*)&_Py_SINGLETON(small_ints)[_PY_NSMALLNEGINTS];
    Py_DECREF(zero);
    if (!small_ints) return 0;

    PyObject* dict = PyInterpreterState_GetDict(interp);
    if (dict == NULL || interp->dict != dict) {
        PyErr_Clear();
        return 0;
    }
    int watcher = PyType_AddWatcher(ignore_type_change);
    if (watcher < 0) {
        PyErr_Clear(); /* every watcher taken: can't be told */
        return 0;
    }
    int watchers =
        watcher < TYPE_MAX_WATCHERS && interp->type_watchers[watcher] == ignore_type_change;
    if (PyType_ClearWatcher(watcher) < 0) {
        PyErr_Clear();
        return 0;
    }
    if (!watchers || interp->type_watchers[watcher] != NULL) return 0;
    /* the Python hooks: none yet, or the list sys.addaudithook made */
    return interp->audit_hooks == NULL || PyList_CheckExact(interp->audit_hooks);
}
#endif
#if DV_PEEK
static int gc_usable = 0;   /* the collector's callback list sits where expected */
static int lock_usable = 0; /* the interpreter lock's state sits where expected */
static int fs_usable = 0;   /* the file system codec sits where expected */
#endif

int dv_peek_init(void) {
#if DV_PEEK
    /* Same minor version, and fields on either side of the ones read sit
     * where this build expects them: the runtime's main interpreter and the
     * interpreter's recursion limit, each compared with a public call. */
    PyInterpreterState* interp = PyInterpreterState_Get();
    usable = (Py_Version >> 16) == (PY_VERSION_HEX >> 16) &&
             _PyRuntime.interpreters.main == PyInterpreterState_Main() &&
             interp == PyInterpreterState_Main() &&
             interp->ceval.recursion_limit == Py_GetRecursionLimit();
    /* The collector's state sits where expected: its enabled flag is what
     * the public call says, and its callback list is a list. Nothing is
     * imported for this (an import runs code, and the gc module may not be
     * loaded yet: it holds the same list once it is). */
    gc_usable = usable && interp->gc.enabled == PyGC_IsEnabled() && interp->gc.callbacks != NULL &&
                PyList_CheckExact(interp->gc.callbacks);
    /* The caller holds the lock: it is taken, and by this thread last. */
    lock_usable = usable && _Py_atomic_load_relaxed(&_PyRuntime.ceval.gil.locked) == 1 &&
                  (PyThreadState*)_Py_atomic_load_relaxed(&_PyRuntime.ceval.gil.last_holder) ==
                      PyThreadState_Get();
    /* The codec's name is the one the public variable gives. */
    fs_usable = usable && interp->unicode.fs_codec.encoding != NULL &&
                Py_FileSystemDefaultEncoding != NULL &&
                strcmp(interp->unicode.fs_codec.encoding, Py_FileSystemDefaultEncoding) == 0;
#endif
#if DV_PEEK_AUDIT
    audit_usable = audit_layout_checks();
#endif
    return usable;
}

int dv_peek_audit_hooked(void) {
#if DV_PEEK
    if (usable) {
        PyInterpreterState* interp = PyInterpreterState_Get();
        return _PyRuntime.audit_hook_head != NULL ||
               (interp->audit_hooks != NULL && PyList_GET_SIZE(interp->audit_hooks) > 0);
    }
#endif
#if DV_PEEK_AUDIT
    if (audit_usable) {
        PyInterpreterState* interp = PyInterpreterState_Get();
        return _PyRuntime.audit_hooks.head != NULL ||
               (interp->audit_hooks != NULL && PyList_GET_SIZE(interp->audit_hooks) > 0);
    }
#endif
    return 1;
}

int dv_peek_interpreter_whole(void) {
#if DV_PEEK
    if (usable) {
        PyInterpreterState* interp = PyInterpreterState_Get();
        if (interp->modules == NULL) return 0;
        if (gc_usable) return interp->gc.callbacks != NULL;
    }
    return !_Py_IsFinalizing();
#else
    return 0;
#endif
}

int dv_peek_eval_breaker(void) {
#if DV_PEEK
    if (usable) {
        PyInterpreterState* interp = PyInterpreterState_Get();
        return _Py_atomic_load_relaxed(&interp->ceval.eval_breaker) != 0;
    }
#endif
    return 1;
}

int dv_peek_gc_callbacks(void) {
#if DV_PEEK
    if (gc_usable) {
        PyInterpreterState* interp = PyInterpreterState_Get();
        return interp->gc.callbacks == NULL || PyList_GET_SIZE(interp->gc.callbacks) > 0;
    }
#endif
    return 1;
}

unsigned long long dv_peek_collections(void) {
#if DV_PEEK
    if (gc_usable) {
        PyInterpreterState* interp = PyInterpreterState_Get();
        unsigned long long total = 0;
        for (int i = 0; i < NUM_GENERATIONS; i++)
            total += (unsigned long long)interp->gc.generation_stats[i].collections;
        return total;
    }
#endif
    static unsigned long long calls = 0;
    return ++calls;
}

unsigned long long dv_peek_lock_handovers(void) {
#if DV_PEEK
    if (lock_usable) return (unsigned long long)_PyRuntime.ceval.gil.switch_number;
#endif
    static unsigned long long calls = 0;
    return ++calls;
}

int dv_peek_fs_encoding_native(void) {
#if DV_PEEK
    if (fs_usable) {
        const PyInterpreterState* interp = PyInterpreterState_Get();
        return interp->unicode.fs_codec.utf8 &&
               interp->unicode.fs_codec.error_handler == _Py_ERROR_SURROGATEESCAPE;
    }
#endif
    return 0;
}
