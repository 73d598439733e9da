// Every private or version-bound part of the C API that the module uses, each
// wrapped here once, with what became of it in 3.12, 3.13 and 3.14. No other
// unit names a private call or tests the Python version; a port to a new
// version starts and, for the generic path, ends here.
//
// clang-format off
// | what                            | 3.12                     | 3.13                       | 3.14                  |
// |---------------------------------|--------------------------|----------------------------|-----------------------|
// | _PyType_Lookup                  | unchanged                | unchanged (+ _LookupRef)   | unchanged             |
// | _Py_CheckFunctionResult         | unchanged                | internal header            | internal header       |
// | _PyTraceback_Add                | unchanged                | internal header            | internal header       |
// | PyUnicode_READY                 | no-op (every str ready)  | same                       | same                  |
// | _PyUnicodeWriter_*              | unchanged                | unchanged                  | deprecated: public    |
// |                                 |                          |                            | PyUnicodeWriter_*     |
// | _PyDict_SetItem_KnownHash       | unchanged                | internal, still exported   | same                  |
// | _PyDict_Contains_KnownHash      | unchanged                | internal, not exported     | same                  |
// | PyErr_Fetch / _Restore          | deprecated in the docs   | same                       | same                  |
// | structmember.h T_OBJECT(_EX)    | aliases of Py_T_*        | same                       | same                  |
// | Py_EnterRecursiveCall           | fixed C depth, ignores   | fixed C depth (9998)       | C stack size          |
// |                                 | setrecursionlimit        |                            |                       |
// | Py_TRASHCAN_BEGIN / _END        | unchanged                | rewritten, same use        | empty                 |
// | instance attributes' storage    | one tagged word at       | dict at obj[-3], values    | as 3.13               |
// |   (values obj[-4], dict obj[-3])| obj[-3], dict or values  | inline after the object    |                       |
// | 3.11 pathlib short cuts only:   |                          |                            |                       |
// | PyDictObject::ma_version_tag    | deprecated               | deprecated                 | removed               |
// | _Py_CODEUNIT                    | a union                  | internal header            | internal header       |
// | PyBaseObject_Type.tp_dict       | NULL: PyType_GetDict     | same                       | same                  |
// | PyThreadState::c_tracefunc,     | unchanged, but blind to  | same                       | same                  |
// |   c_profilefunc                 | sys.monitoring tools     |                            |                       |
// | _PyObject_GetDictPtr            | unchanged                | unchanged                  | unchanged             |
// | _PySet_NextEntry                | unchanged                | internal header            | internal header       |
// | PyThreadState::recursion_       | replaced by py_recursion_| same                       | same                  |
// |   remaining                     |   remaining              |                            |                       |
// | interpreter_peek.c: the audit   | audit_hooks.head; the    | same; the sizes the        | same                  |
// |   hook lists                    |   neighbours checked     |   runtime gives debuggers  |                       |
// | interpreter_peek.c: eval_       | layout changed: peek     | same                       | same                  |
// |   breaker, gc callback list     |   declines (cautious)    |                            |                       |
// | managed dict layout: values at  | one tagged word at       | dict at obj[-3], values    | as 3.13               |
// |   obj[-4], dict at obj[-3]      | obj[-3], dict or values  | inline after the object    |                       |
//
// Public calls the module relies on that did not change: PyCode_NewEmpty and
// code.replace, PySys_Audit, PyImport_AddModule (borrowed), Py_Version,
// tp_version_tag, static types with tp_vectorcall_offset.
// clang-format on
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>   // PyFrame_New, for traceback entries without _PyTraceback_Add
#include <structmember.h>  // T_OBJECT and READONLY; 3.12's Python.h has them as Py_*

#include <cstdint>
#include <cstring>

#include "common/capi/interpreter_peek.h"

// DV_PATHLIB: the native short cuts that do what a version's pathlib does in
// Python (its walk, its path objects' slots), each built for the version it
// knows. -DDV_PATHLIB=0 leaves out every version's, and every call then takes
// the generic path; DV_PATHLIB_311, its first name, is taken for it too.
// DV_PATHLIB_311 is then whether this build has the 3.11 wing.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define DV_PYTHON_311 1
#else
#define DV_PYTHON_311 0
#endif
#ifndef DV_PATHLIB
#if defined(DV_PATHLIB_311)
#define DV_PATHLIB DV_PATHLIB_311
#else
#define DV_PATHLIB 1
#endif
#endif
#undef DV_PATHLIB_311
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
#define DV_PYTHON_312 1
#else
#define DV_PYTHON_312 0
#endif
// 3.13 and 3.14 share one wing: their pathlib is one design (a package, paths
// parsed lazily from _raw_paths, a globber that works on strings); where they
// differ the wing's rows and code say which is which.
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030F0000
#define DV_PYTHON_313 1
#else
#define DV_PYTHON_313 0
#endif
// Which version's wing this build has (src/native/directory_viewer/fast* ;
// CMake compiles the one folder of the Python it found): at most one is 1.
#if DV_PATHLIB && DV_PYTHON_311
#define DV_PATHLIB_311 1
#else
#define DV_PATHLIB_311 0
#endif
#if DV_PATHLIB && DV_PYTHON_312
#define DV_PATHLIB_312 1
#else
#define DV_PATHLIB_312 0
#endif
#if DV_PATHLIB && DV_PYTHON_313
#define DV_PATHLIB_313 1
#else
#define DV_PATHLIB_313 0
#endif
#define DV_PATHLIB_WING (DV_PATHLIB_311 || DV_PATHLIB_312 || DV_PATHLIB_313)
// The minor version the wing's rows are picked by (13 or 14 in the 3.13 wing).
#define DV_PYTHON_MINOR ((PY_VERSION_HEX >> 16) & 0xFF)

namespace dv::capi {

// ---- Used on every version ------------------------------------------------

// The attribute `name` of a type, from its MRO, without binding and without
// an exception when missing: borrowed, or null. It reads the method cache,
// which no public call offers (3.12's PyType_GetDict walk costs a lookup per
// base); private on every version, and unchanged in all of them.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
    return _PyType_Lookup(type, name);
}

// A type's version tag, 0 while it has none (any change to the type or its
// bases takes it away; a look-up through type_lookup gives it a new one where
// it can). 3.11 marks a valid tag with Py_TPFLAGS_VALID_VERSION_TAG; from 3.12
// the flag is unused and a tag is valid when it is not 0.
inline unsigned int type_version_tag(PyTypeObject* type) {
#if DV_PYTHON_311
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#else
    return type->tp_version_tag;
#endif
}

// Where an instance of a type with Py_TPFLAGS_MANAGED_DICT keeps its
// attributes, read without making its dict: whether they are values kept with
// the object, keyed by its class's shared keys (exact str only), and its dict
// once made (borrowed; null until then). 3.11 keeps the values' pointer at
// obj[-4] and the dict at obj[-3]; 3.12 one word at obj[-3], the values'
// pointer with its low bit set, or the dict; 3.13 and 3.14 the dict at obj[-3]
// and, for a type with Py_TPFLAGS_INLINE_VALUES, the values just past the
// object, whose fourth byte says whether they are still the attributes'.
inline bool attribute_values_inline(PyObject* obj) {
#if PY_VERSION_HEX < 0x030C0000
    return reinterpret_cast<void* const*>(obj)[-4] != nullptr;
#elif PY_VERSION_HEX < 0x030D0000
    return reinterpret_cast<std::uintptr_t const*>(obj)[-3] & 1;
#else
    PyTypeObject* type = Py_TYPE(obj);
    return PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES) &&
           reinterpret_cast<const std::uint8_t*>(obj)[type->tp_basicsize + 3] != 0;
#endif
}
inline PyObject* attribute_dict(PyObject* obj) {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
    if (attribute_values_inline(obj)) return nullptr;
#endif
    return reinterpret_cast<PyObject* const*>(obj)[-3];
}

// Whether an audit hook may be installed: the runtime's C hooks or the
// interpreter's Python hooks (internal fields of 3.11-3.14, read by
// interpreter_peek.c once their layout checked out at import). True whenever
// that can't be told: on any other version or layout.
inline bool audit_hooked() {
    return dv_peek_audit_hooked() != 0;
}

// A vectorcall made through the callable's own function, with the result
// check the interpreter's calls make (a SystemError for a result with an
// exception set, or none without one). From 3.13 the check is internal, and
// PyObject_Vectorcall makes it itself.
inline PyObject* checked_vectorcall(PyObject* callable, vectorcallfunc call, PyObject* const* args,
                                    size_t nargsf) {
#if PY_VERSION_HEX < 0x030D0000
    return _Py_CheckFunctionResult(PyThreadState_Get(), callable,
                                   call(callable, args, nargsf, nullptr), nullptr);
#else
    (void)call;
    return PyObject_Vectorcall(callable, args, nargsf, nullptr);
#endif
}

// Adds a traceback entry (function name, file, line) to the pending exception.
// _PyTraceback_Add builds the code object and frame in one call; from 3.13 it
// is internal, and the same entry is made from the public calls it makes.
// Makes a legacy str (3.11 can still meet one) canonical before its data is
// read; from 3.12 on every str is.
inline int unicode_ready(PyObject* text) {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(text);
#else
    (void)text;
    return 0;
#endif
}

// Whether a str is canonical already (readable without unicode_ready, which
// may allocate); from 3.12 on every str is.
inline bool unicode_is_ready(PyObject* text) {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_IS_READY(text);
#else
    (void)text;
    return true;
#endif
}

// The length of a code object's bytecode in bytes: two bytes a code unit on
// every version; 3.13 moves _Py_CODEUNIT to the internal headers.
inline Py_ssize_t bytecode_length(PyCodeObject* code) {
#if PY_VERSION_HEX < 0x030D0000
    static_assert(sizeof(_Py_CODEUNIT) == 2, "a code unit is two bytes");
#endif
    return Py_SIZE(code) * 2;
}

inline void add_traceback_entry(const char* funcname, const char* filename, int lineno) {
#if PY_VERSION_HEX < 0x030D0000
    _PyTraceback_Add(funcname, filename, lineno);
#else
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* globals = PyDict_New();
    PyCodeObject* code = globals ? PyCode_NewEmpty(filename, funcname, lineno) : nullptr;
    PyFrameObject* frame =
        code ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    Py_XDECREF(code);
    Py_XDECREF(globals);
    if (!frame) PyErr_Clear();  // the pending exception matters, not the entry
    PyErr_SetRaisedException(exc);
    if (frame) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
#endif
}

// A growing str buffer. Up to 3.13 the private _PyUnicodeWriter (the public
// calls had none); 3.14 deprecates it for the public PyUnicodeWriter, made on
// the first write. Both write a str subclass's characters, not its __str__.
class StrWriter {
  public:
    StrWriter() {
#if PY_VERSION_HEX < 0x030E0000
        _PyUnicodeWriter_Init(&writer_);
        writer_.overallocate = 1;
#endif
    }
    StrWriter(const StrWriter&) = delete;
    StrWriter& operator=(const StrWriter&) = delete;
    ~StrWriter() {
#if PY_VERSION_HEX < 0x030E0000
        if (!finished_) _PyUnicodeWriter_Dealloc(&writer_);
#else
        if (writer_) PyUnicodeWriter_Discard(writer_);
#endif
    }
    // 0, or -1 with an exception.
    int write(PyObject* text) {
#if PY_VERSION_HEX < 0x030E0000
        return _PyUnicodeWriter_WriteStr(&writer_, text);
#else
        if (!writer_ && !(writer_ = PyUnicodeWriter_Create(0))) return -1;
        return PyUnicodeWriter_WriteSubstring(writer_, text, 0, PyUnicode_GET_LENGTH(text));
#endif
    }
    // The text (a new reference), or null with an exception; once only.
    PyObject* finish() {
#if PY_VERSION_HEX < 0x030E0000
        finished_ = true;
        return _PyUnicodeWriter_Finish(&writer_);
#else
        PyUnicodeWriter* writer = writer_;
        writer_ = nullptr;
        return writer ? PyUnicodeWriter_Finish(writer) : PyUnicode_New(0, 0);
#endif
    }

  private:
#if PY_VERSION_HEX < 0x030E0000
    _PyUnicodeWriter writer_;
    bool finished_ = false;
#else
    PyUnicodeWriter* writer_ = nullptr;
#endif
};

// `d[key] = value` with the key's hash already known, so that its __hash__
// does not run again. Internal from 3.13 on but still exported there, so the
// declaration is given here. 0, or -1 with an exception.
#if PY_VERSION_HEX >= 0x030D0000
extern "C" int _PyDict_SetItem_KnownHash(PyObject*, PyObject*, PyObject*, Py_hash_t);
#endif
inline int dict_set_item_known_hash(PyObject* dict, PyObject* key, PyObject* value,
                                    Py_hash_t hash) {
    return _PyDict_SetItem_KnownHash(dict, key, value, hash);
}

// A new set laid out exactly as `s = set(); for key in keys: s.add(key)`
// leaves it, for keys known to be distinct whose hashes are given: the same
// table, so that later lookups probe and compare as they would in that set,
// while no __hash__ or __eq__ runs now. Writes the table of PySetObject
// (cpython/setobject.h) by the insertion and growth steps of 3.11's
// setobject.c (linear probes of 9, perturbation shift 5, growth at 3/5 full
// to 4 times the entries, 2 times past 50,000); not checked against later
// versions: only the 3.11 walk uses it. A new reference, or null with
// MemoryError.
inline PyObject* set_of_distinct(PyObject* const* keys, const Py_hash_t* hashes, Py_ssize_t n) {
    constexpr size_t kLinearProbes = 9, kPerturbShift = 5;
    PyObject* made = PySet_New(nullptr);
    if (!made) return nullptr;
    auto* so = reinterpret_cast<PySetObject*>(made);
    // set_insert_clean: the first empty slot of the key's probe sequence.
    auto insert = [&](setentry* table, size_t mask, PyObject* key, Py_hash_t hash) {
        size_t perturb = static_cast<size_t>(hash);
        size_t i = static_cast<size_t>(hash) & mask;
        while (true) {
            setentry* entry = &table[i];
            if (!entry->key) {
                entry->key = key;
                entry->hash = hash;
                return;
            }
            if (i + kLinearProbes <= mask) {
                for (size_t j = 0; j < kLinearProbes; ++j) {
                    ++entry;
                    if (!entry->key) {
                        entry->key = key;
                        entry->hash = hash;
                        return;
                    }
                }
            }
            perturb >>= kPerturbShift;
            i = (i * 5 + 1 + perturb) & mask;
        }
    };
    for (Py_ssize_t k = 0; k < n; ++k) {
        Py_INCREF(keys[k]);
        insert(so->table, static_cast<size_t>(so->mask), keys[k], hashes[k]);
        so->fill++;
        so->used++;
        if (static_cast<size_t>(so->fill) * 5 < static_cast<size_t>(so->mask) * 3) continue;
        // set_table_resize: grows only here, so never back to the small table.
        const Py_ssize_t minused = so->used > 50000 ? so->used * 2 : so->used * 4;
        size_t size = PySet_MINSIZE;
        while (size <= static_cast<size_t>(minused)) size <<= 1;
        auto* table = static_cast<setentry*>(PyMem_Calloc(size, sizeof(setentry)));
        if (!table) {
            Py_DECREF(made);  // a consistent set: its entries are released with it
            PyErr_NoMemory();
            return nullptr;
        }
        setentry* old = so->table;
        const size_t old_mask = static_cast<size_t>(so->mask);
        for (size_t i = 0; i <= old_mask; ++i)
            if (old[i].key) insert(table, size - 1, old[i].key, old[i].hash);
        if (old != so->smalltable)
            PyMem_Free(old);
        else
            std::memset(so->smalltable, 0, sizeof(so->smalltable));
        so->table = table;
        so->mask = static_cast<Py_ssize_t>(size - 1);
        so->fill = so->used;
    }
    return made;
}

// Sets the pending exception aside and puts it back: when the object goes,
// unless restore() or discard() came first. 3.12 keeps one exception object
// where 3.11 kept a (type, value, traceback) triple.
class SavedException {
  public:
    SavedException() {
#if PY_VERSION_HEX < 0x030C0000
        PyErr_Fetch(&type_, &value_, &traceback_);
#else
        value_ = PyErr_GetRaisedException();
#endif
    }
    SavedException(const SavedException&) = delete;
    SavedException& operator=(const SavedException&) = delete;
    ~SavedException() { restore(); }

    explicit operator bool() const { return value_ != nullptr; }

    // The exception object (borrowed; null when none was pending), with its
    // traceback, as an except clause sees it. On 3.11 an exception raised as a
    // bare type is made an instance first.
    PyObject* value() {
#if PY_VERSION_HEX < 0x030C0000
        if (type_ && !normalized_) {
            normalized_ = true;
            PyErr_NormalizeException(&type_, &value_, &traceback_);
            if (value_ && traceback_) PyException_SetTraceback(value_, traceback_);
        }
#endif
        return value_;
    }
    // Its type and traceback, as an __exit__ call takes them (borrowed; None
    // when there are none).
    PyObject* type() {
        PyObject* exc = value();
        return exc ? reinterpret_cast<PyObject*>(Py_TYPE(exc)) : Py_None;
    }
    PyObject* traceback() {
#if PY_VERSION_HEX < 0x030C0000
        value();
        return traceback_ ? traceback_ : Py_None;
#else
        if (!value_) return Py_None;
        PyObject* tb = PyException_GetTraceback(value_);  // new reference
        Py_XDECREF(tb);                                   // the exception holds it
        return tb ? tb : Py_None;
#endif
    }

    // Makes it the pending exception again, replacing whatever is pending.
    void restore() {
#if PY_VERSION_HEX < 0x030C0000
        if (type_) PyErr_Restore(type_, value_, traceback_);
        type_ = traceback_ = nullptr;
#else
        if (value_) PyErr_SetRaisedException(value_);
#endif
        value_ = nullptr;
    }
    // Drops it.
    void discard() {
#if PY_VERSION_HEX < 0x030C0000
        Py_CLEAR(type_);
        Py_CLEAR(traceback_);
#endif
        Py_CLEAR(value_);
    }

  private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type_ = nullptr;
    PyObject* traceback_ = nullptr;
    bool normalized_ = false;
#endif
    PyObject* value_ = nullptr;
};

// The depth count of calls that may recurse through Python code. It follows
// sys.setrecursionlimit on 3.11 only: 3.12 and 3.13 count C levels against a
// fixed limit, 3.14 measures the C stack (its RecursionError says "Stack
// overflow"). Runaway re-entry is caught on every version, by this and by the
// module's own C stack check. 0, or -1 with RecursionError set.
inline int enter_recursive_call() {
    return Py_EnterRecursiveCall(" while calling a Python object");
}
inline void leave_recursive_call() {
    Py_LeaveRecursiveCall();
}

// A member descriptor over an object slot: null reads as None / raises
// AttributeError. structmember.h's names, which 3.12 keeps as aliases.
inline constexpr int kMemberObject = T_OBJECT;
inline constexpr int kMemberObjectEx = T_OBJECT_EX;
inline constexpr int kMemberReadOnly = READONLY;

// ---- Used by the guards of every version's short cuts ---------------------

// Whether a dict's changes can be told: 3.11 by the dict's version tag
// (dict_version below), 3.12+ by a dict watcher, which replaces the tag
// (deprecated in 3.12, gone in 3.14).
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr bool kDictWatchers = true;
#else
inline constexpr bool kDictWatchers = false;
#endif

// Called before every change of a dict watched through watch_dict (a write,
// a delete, a clear, its death: `dying`). It must not run Python code or
// change the dict; it cannot fail.
using DictChanged = void (*)(PyObject* dict, bool dying);

namespace detail {
inline DictChanged dict_changed = nullptr;
#if PY_VERSION_HEX >= 0x030C0000
inline int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
    if (dict_changed) dict_changed(dict, event == PyDict_EVENT_DEALLOCATED);
    return 0;
}
#endif
}  // namespace detail

// Takes a dict watcher id for the interpreter, whose changes go to `hook`:
// the id, or -1 with an exception (3.12+ have 8 ids, the interpreter itself
// holds two of them from 3.13; 3.11 has none: -1 with no exception).
inline int add_dict_watcher(DictChanged hook) {
#if PY_VERSION_HEX >= 0x030C0000
    detail::dict_changed = hook;
    return PyDict_AddWatcher(&detail::on_dict_event);
#else
    (void)hook;
    return -1;
#endif
}

// Watches the dict with that id: 0, or -1 with an exception.
inline int watch_dict(int id, PyObject* dict) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyDict_Watch(id, dict);
#else
    (void)id;
    (void)dict;
    return -1;
#endif
}

// Gives the type a valid version tag if it has none and can have one (3.12+
// by the public call; 3.11 by a lookup, which assigns one as a side effect).
inline void assign_version_tag(PyTypeObject* type, PyObject* any_name) {
#if PY_VERSION_HEX >= 0x030C0000
    (void)any_name;
    PyUnstable_Type_AssignVersionTag(type);
#else
    _PyType_Lookup(type, any_name);
#endif
}

// ---- Used by the 3.12+ pathlib short cuts ---------------------------------
#if DV_PATHLIB_312 || DV_PATHLIB_313

// A static type's own dict (borrowed: a static type keeps it for the
// interpreter's life). tp_dict is NULL for static builtin types from 3.12.
inline PyObject* static_type_dict(PyTypeObject* type) {
    PyObject* dict = PyType_GetDict(type);
    Py_XDECREF(dict);
    return dict;
}

// Whether the interpreter may be finalizing (modules being cleared): the
// internals 3.11's peek reads moved, so from 3.12 every finalizing state
// counts.
inline bool interpreter_whole() {
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsFinalizing();
#else
    return !_Py_IsFinalizing();
#endif
}

// Whether anything may see the frames a short cut leaves out: a trace or
// profile function on the thread, or (3.13+) a sys.monitoring tool with an
// event on globally. Local events (set_local_events on pathlib's own code)
// are not seen by any public call; 3.12, which has no C monitoring calls,
// counts only the thread's functions.
inline bool frames_observed(PyThreadState* ts) {
    if (ts->c_tracefunc || ts->c_profilefunc) return true;
#if PY_VERSION_HEX >= 0x030D0000
    // Every event a tool may turn on; the states are refreshed only when
    // monitoring changed since the last call (the version).
    // The interpreter keeps the tools of the ungrouped events only (C_RETURN
    // and C_RAISE go with CALL): reading further reads past its array.
    constexpr int kEvents = PY_MONITORING_EVENT_C_RETURN;
    static uint8_t events[kEvents];
    static PyMonitoringState states[kEvents];
    static uint64_t version = 0;
    static bool listed = false;
    if (!listed) {
        for (int i = 0; i < kEvents; ++i) events[i] = static_cast<uint8_t>(i);
        listed = true;
    }
    PyMonitoring_EnterScope(states, &version, events, kEvents);  // always 0
    PyMonitoring_ExitScope();
    for (const PyMonitoringState& state : states)
        if (state.active) return true;
#endif
    return false;
}

// Where an instance keeps its dict (null for none), as the generic attribute
// lookup finds it; may make the dict of a managed-dict object. Private;
// unchanged up to 3.14.
inline PyObject** instance_dict_ptr(PyObject* obj) {
    return _PyObject_GetDictPtr(obj);
}

#endif  // DV_PATHLIB_312 || DV_PATHLIB_313

#if DV_PATHLIB_313
// An object whose type has Py_TPFLAGS_MANAGED_DICT: from 3.13 its dict
// pointer is at obj[-3], null while its attribute values are kept inline
// (keyed by the class's shared keys, exact str only) or it has none.
inline PyObject* managed_dict(PyObject* obj) {  // borrowed
    return reinterpret_cast<PyObject* const*>(obj)[-3];
}

// Whether the eval loop would stop at its next check: from 3.13 each thread's
// eval_breaker holds the event bits (a request for the lock, signals or calls
// pending, an asynchronous exception, a collection scheduled, a stop, ...) in
// its low eight bits and monitoring's version above them.
inline bool eval_breaker_set() {
    constexpr std::uintptr_t kEventBits = (1u << 8) - 1;
    const std::uintptr_t bits =
        __atomic_load_n(&PyThreadState_Get()->eval_breaker, __ATOMIC_RELAXED);
    return (bits & kEventBits) != 0;
}

// How many more calls the thread may make: Python calls against the
// recursion limit and, on 3.13, C calls against their own fixed count. 3.14
// bounds C calls by the machine stack, which the stack guard checks.
inline int recursion_headroom(PyThreadState* ts) {
#if PY_VERSION_HEX < 0x030E0000
    return ts->py_recursion_remaining < ts->c_recursion_remaining ? ts->py_recursion_remaining
                                                                  : ts->c_recursion_remaining;
#else
    return ts->py_recursion_remaining;
#endif
}

// The next member of a set or frozenset, read without an iterator object (whose
// allocation may collect garbage). Declared by an internal header from 3.13
// on, and still exported.
extern "C" int _PySet_NextEntry(PyObject* set, Py_ssize_t* pos, PyObject** key, Py_hash_t* hash);
inline int set_next_entry(PyObject* set, Py_ssize_t* pos, PyObject** key) {
    Py_hash_t hash;
    return _PySet_NextEntry(set, pos, key, &hash);
}
#endif

// ---- Used by the 3.12 pathlib short cuts only -----------------------------
#if DV_PATHLIB_312

// An object whose type has Py_TPFLAGS_MANAGED_DICT: 3.12 keeps one tagged
// word at obj[-3], either its attribute values (the low bit set; keyed by the
// class's shared keys, exact str only) or its dict, once made (or null).
inline bool managed_values_inline(PyObject* obj) {
    return (reinterpret_cast<const std::uintptr_t*>(obj)[-3] & 1) != 0;
}
inline PyObject* managed_dict(PyObject* obj) {  // borrowed; null until made
    return reinterpret_cast<PyObject* const*>(obj)[-3];
}

#endif  // DV_PATHLIB_312

// ---- Used by the 3.11 pathlib short cuts only -----------------------------
#if DV_PATHLIB_311

// A dict's version: every change gives it a new, globally unique one.
// Deprecated in 3.12 (dict watchers replace it), gone in 3.14.
inline uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

// A static type's own dict (borrowed). From 3.12 tp_dict is NULL for static
// builtin types and PyType_GetDict gives it.
inline PyObject* static_type_dict(PyTypeObject* type) {
    return type->tp_dict;
}

// A trace or profile function is set on the thread: it would see the frames a
// short cut leaves out. From 3.12 sys.monitoring tools see frames too and set
// neither field.
inline bool frames_observed(PyThreadState* ts) {
    return ts->c_tracefunc || ts->c_profilefunc;
}

// An object whose type has Py_TPFLAGS_MANAGED_DICT: 3.11 keeps its attribute
// values before the object header, keyed by the class's shared keys (exact
// str only), and its dict, once made, just after them. 3.12 and 3.13 moved
// both.
inline bool managed_values_inline(PyObject* obj) {
    return reinterpret_cast<void* const*>(obj)[-4] != nullptr;
}
inline PyObject* managed_dict(PyObject* obj) {  // borrowed; null until made
    return reinterpret_cast<PyObject* const*>(obj)[-3];
}

// Where an instance keeps its dict (null for none), as the generic attribute
// lookup finds it. Private; unchanged up to 3.14.
inline PyObject** instance_dict_ptr(PyObject* obj) {
    return _PyObject_GetDictPtr(obj);
}

// Whether the interpreter still has its modules dictionary and the
// collector its callback list (a finaliser run late in finalisation may find
// them gone, and asking for sys.modules then ends the process). False
// whenever that can't be told while the interpreter finalises.
inline bool interpreter_whole() {
    return dv_peek_interpreter_whole() != 0;
}

// Whether the eval loop would stop at its next check (pending signals or
// calls, an asynchronous exception, a request for the lock): Python code run
// now would run a handler or be interrupted first. True whenever that can't be
// told.
inline bool eval_breaker_set() {
    return dv_peek_eval_breaker() != 0;
}

// How many more calls the recursion limit lets the thread make.
inline int recursion_headroom(PyThreadState* ts) {
    return ts->recursion_remaining;
}

// The next member of a set or frozenset, read without an iterator object (whose
// allocation may collect garbage). Internal from 3.13 on.
inline int set_next_entry(PyObject* set, Py_ssize_t* pos, PyObject** key) {
    Py_hash_t hash;
    return _PySet_NextEntry(set, pos, key, &hash);
}

// Whether a collection would call Python code through gc.callbacks (the
// collector's own list, whatever the module attribute now names). True
// whenever that can't be told.
inline bool gc_callbacks_set() {
    return dv_peek_gc_callbacks() != 0;
}

// A reading of the collector's count of collections: two equal readings
// mean no collection ran between them. Differs at every reading whenever
// that can't be told.
inline unsigned long long collections() {
    return dv_peek_collections();
}

// A reading of how often the interpreter lock went to another thread: two
// equal readings mean no other thread ran between them. Differs at every
// reading whenever that can't be told.
inline unsigned long long lock_handovers() {
    return dv_peek_lock_handovers();
}

// Whether os functions encode a str for the file system natively (UTF-8 with
// surrogateescape), for any str without surrogates outside U+DC80-U+DCFF.
// False whenever that can't be told.
inline bool fs_encoding_native() {
    return dv_peek_fs_encoding_native() != 0;
}

#endif  // DV_PATHLIB_311

}  // namespace dv::capi
