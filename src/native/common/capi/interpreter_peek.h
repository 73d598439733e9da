/* What the interpreter knows of itself and tells no public call: whether an
 * audit hook is installed, whether the eval loop has work waiting at its
 * next check (a signal, a pending call, an asynchronous exception, another
 * thread asking for the lock), whether a collection calls back into
 * Python, whether another thread took the lock, and whether encoding a name
 * for the file system runs only native code. The native short cuts read it to know whether Python
 * code could run, or could watch, where pathlib's code would have run.
 *
 * The fields are 3.11 internals, so the unit that reads them is C built with
 * Py_BUILD_CORE_MODULE (the internal headers are C only). On 3.12-3.14 only
 * the audit hook lists are read (checked apart at import). On any other
 * version, or when the layout does not check out against the running
 * interpreter, every answer is the cautious one. */
#ifndef DV_INTERPRETER_PEEK_H
#define DV_INTERPRETER_PEEK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Checks once, at import, that the internal layout this unit was built
 * against is the running interpreter's. 1 when it is; 0 when not, and the
 * calls below then give their cautious answers (on 3.12-3.14 always 0: only
 * dv_peek_audit_hooked may answer there, after a check of its own). Sets no
 * exception. */
int dv_peek_init(void);

/* 1 when an audit hook may be installed (the runtime's C hooks or this
 * interpreter's Python hooks), 0 when surely none is. */
int dv_peek_audit_hooked(void);

/* 1 while the interpreter still has its modules dictionary and the
 * collector its callback list; 0 once finalisation took either away (a
 * finaliser run that late may still walk), or when that can't be told and the
 * interpreter is finalising. Asking for sys.modules then ends the process
 * (PyImport_GetModuleDict), so the short cuts ask this before any other read. */
int dv_peek_interpreter_whole(void);

/* 1 when the eval loop would stop at its next check for something other
 * than running bytecode, or when that can't be told; 0 when surely not. */
int dv_peek_eval_breaker(void);

/* 1 when the collector may call back into Python code (gc.callbacks is not
 * empty), or when that can't be told (the list is gone, late in
 * finalisation); 0 when surely not. */
int dv_peek_gc_callbacks(void);

/* How many collections of any generation this interpreter has run: two
 * equal readings mean none ran in between, and so no finaliser, weakref
 * callback or gc callback. When that can't be told, a number that differs
 * at every call. */
unsigned long long dv_peek_collections(void);

/* How many times the interpreter lock went to another thread than the one
 * that held it: two equal readings mean no other thread ran in between.
 * When that can't be told, a number that differs at every call. */
unsigned long long dv_peek_lock_handovers(void);

/* 1 when the file system encoding is UTF-8 with the surrogateescape handler,
 * which encode every str natively but for surrogates outside U+DC80-U+DCFF
 * (those call the registered handler); 0 when not, or when that can't be
 * told. */
int dv_peek_fs_encoding_native(void);

#ifdef __cplusplus
}
#endif

#endif
