/* See interpreter_peek.h. */
#include <patchlevel.h>  // the version alone, before Python.h is configured

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000 && \
    (!defined(DV_PATHLIB_311) || DV_PATHLIB_311)
#define DV_PEEK 1
#define Py_BUILD_CORE_MODULE 1
#else
#define DV_PEEK 0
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

static int usable = 0;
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
