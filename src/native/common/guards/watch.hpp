// One snapshot of what a fast path verified: the types whose attributes it
// read, the dicts it looked things up in, the fields that must keep holding
// what they held (pins), and the objects these live in, held as long as the
// snapshot is. `unchanged()` is the one re-check: while it says yes, what was
// verified still stands and the verdict may be given again without looking;
// any change (a type's attribute set, a dict written to, a pinned field
// rebound) says no, and the owner verifies anew.
//
// Types are told by their version tag (cleared by any change to the type or
// a base; a new one is never an old one); dicts by their version: 3.11's own
// tag, which every write renews, and from 3.12 (the tag deprecated, gone in
// 3.14) a version the module keeps per watched dict, renewed by its dict
// watcher before every change. A type watched with `Rearm::Namespace` keeps a
// copy of its namespace too: once its tag changed, an unchanged namespace (a
// patch undone) re-arms it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "common/capi/version_api.hpp"
#include "common/guards/result.hpp"
#include "common/ref.hpp"

namespace dv::guards {

struct Capacity {
    int types = 0;
    int dicts = 0;
    int pins = 0;
    int held = 0;  // objects held besides the types, dicts and pins' owners
};

enum class Rearm : unsigned char { Never, Namespace };

// A valid version tag for the type, giving it one if it has none and can
// have one; 0 when it cannot.
unsigned int current_tag(PyTypeObject* type);

// Takes the module's one dict watcher id (3.12+; at the exec step). When none
// is free the error is cleared and every snapshot that watches a dict
// declines (Declined::NoDictWatcher); 3.11 needs none. Once per process.
void take_dict_watcher();

// Why watching a dict failed last (NoDictWatcher or SnapshotFull), for the
// guards' decline reason.
Declined dict_watch_failure();

namespace detail {
// 3.12+: the dicts watched through the module's watcher, each with the version
// its last change gave it (unique across the table, as 3.11's tags are).
// A slot is freed when its dict dies; a snapshot holds its dicts, so a slot
// it reads is never reused under it.
struct WatchedDict {
    PyObject* dict;
    std::uint64_t version;
};
inline constexpr int kWatchedDicts = 128;
extern WatchedDict watched_dicts[kWatchedDicts];
// The dict's slot, watching it from now on; -1 when no watcher id was free,
// the table is full or the watch failed (no exception left set).
int dict_slot(PyObject* dict);

// The type's namespace holds exactly what the copy holds (compared by
// identity, with str keys only).
bool same_namespace(PyTypeObject* type, PyObject* copy);

// What unchanged() compares, kept dense: the objects the snapshot holds
// live apart from it.
struct TypeCheck {
    PyTypeObject* type;  // null: recorded without a valid tag, never unchanged
    mutable unsigned int tag;

    bool holds() const {
        return type && tag && capi::type_version_tag(type) == tag;
    }
};
struct DictCheck {
    PyObject* dict;
    std::uint64_t version;
    int slot;  // 3.12+: where watched_dicts keeps its version
};
struct PinCheck {
    PyObject* const* field;
    PyObject* expected;
};

// Re-arms the check from the namespace copy: true when the namespace is as
// copied and the type has a valid tag again.
bool rearm(const TypeCheck& check, PyObject* copy);

}  // namespace detail

template <Capacity C>
class Snapshot {
  public:
    Snapshot() = default;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    // Records the type's tag as it is now (a type without a valid tag is
    // recorded as never unchanged, but with Rearm::Namespace, where its namespace
    // as copied now tells it unchanged later). False when the snapshot is full, or, with
    // Rearm::Namespace, when its namespace cannot be copied (with the
    // MemoryError set, or none when it has no namespace).
    bool watch(PyTypeObject* type, Rearm rearm = Rearm::Never) {
        if (type_count_ >= C.types || !hold(reinterpret_cast<PyObject*>(type))) return false;
        Ref& copy = namespace_copies_[type_count_];
        copy.reset();
        if (rearm == Rearm::Namespace) {
            PyObject* ns = type->tp_dict;
            copy = Ref::steal(ns ? PyDict_Copy(ns) : nullptr);
            if (!copy) return false;
        }
        // 0: no valid tag (3.13 may give none this early): with Rearm::Namespace its
        // namespace as copied now tells later that it is unchanged
        const unsigned int tag = current_tag(type);
        types_[type_count_++] = {tag || rearm == Rearm::Namespace ? type : nullptr, tag};
        return true;
    }

    // Records the dict's version. False when it is not a dict, the snapshot
    // is full, or this build cannot tell a dict's changes.
    bool watch(PyObject* dict) {
#if DV_PATHLIB_311
        if (!dict || !PyDict_Check(dict) || dict_count_ >= C.dicts || !hold(dict)) return false;
        dicts_[dict_count_++] = {dict, capi::dict_version(dict), 0};
        return true;
#elif DV_PATHLIB_312 || DV_PATHLIB_313
        if (!dict || !PyDict_Check(dict) || dict_count_ >= C.dicts) return false;
        const int slot = detail::dict_slot(dict);
        if (slot < 0 || !hold(dict)) return false;
        dicts_[dict_count_++] = {dict, detail::watched_dicts[slot].version, slot};
        return true;
#else
        (void)dict;
        return false;
#endif
    }

    // 3.12+: the type watched by what makes it: its namespace and that of every
    // mutable class of its MRO (dict-watched: every change to a class's
    // attributes writes its namespace), its MRO and its metaclass (pinned:
    // assigning __bases__ or __class__ replaces them). Unlike its version tag,
    // which 3.13 gives a class at most 1000 times and which then stays 0 (and a
    // change of a tagless type is reported to no one), this holds however
    // often the type was changed before. False when the snapshot is full or a
    // namespace cannot be watched (dict_watch_failure() says why).
    bool watch_namespaces(PyTypeObject* type) {
#if DV_PATHLIB_312 || DV_PATHLIB_313
        auto* owner = reinterpret_cast<PyObject*>(type);
        PyObject* mro = type->tp_mro;
        if (!mro || !PyTuple_CheckExact(mro) || !pin(owner, &type->tp_mro) ||
            !pin(owner, reinterpret_cast<PyObject* const*>(&owner->ob_type)))
            return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
            if (PyType_HasFeature(base, Py_TPFLAGS_IMMUTABLETYPE)) continue;  // never changes
            if (!base->tp_dict || !watch(base->tp_dict)) return false;
        }
        ++namespace_types_;
        return true;
#else
        (void)type;
        return false;
#endif
    }

    // How many types watch_namespaces() took.
    int namespace_types() const { return namespace_types_; }

    // From now on the field of owner must keep holding what it holds now;
    // the owner is held. False when the snapshot is full.
    bool pin(PyObject* owner, PyObject* const* field) {
        if (pin_count_ >= C.pins) return false;
        if ((held_count_ == 0 || held_[held_count_ - 1].get() != owner) && !hold(owner))
            return false;
        pins_[pin_count_++] = {field, *field};
        return true;
    }

    // Holds obj as long as the snapshot. False when it is full.
    bool hold(PyObject* obj) {
        if (held_count_ >= kHeld) return false;
        held_[held_count_++] = Ref::borrow(obj);
        return true;
    }

    bool unchanged() const {
        for (int i = 0; i < type_count_; ++i)
            if (!types_[i].holds() &&
                !(namespace_copies_[i] && detail::rearm(types_[i], namespace_copies_[i].get())))
                return false;
#if DV_PATHLIB_311
        for (int i = 0; i < dict_count_; ++i)
            if (capi::dict_version(dicts_[i].dict) != dicts_[i].version) return false;
#elif DV_PATHLIB_312 || DV_PATHLIB_313
        for (int i = 0; i < dict_count_; ++i)
            if (detail::watched_dicts[dicts_[i].slot].version != dicts_[i].version) return false;
#endif
        for (int i = 0; i < pin_count_; ++i)
            if (*pins_[i].field != pins_[i].expected) return false;
        return true;
    }

    int types() const { return type_count_; }

    // Forgets everything, releasing what it held (which may run code).
    void clear() {
        type_count_ = dict_count_ = pin_count_ = namespace_types_ = 0;
        for (Ref& copy : namespace_copies_) copy.reset();
        while (held_count_ > 0) held_[--held_count_].reset();
    }

  private:
    static constexpr int kHeld = C.types + C.dicts + C.pins + C.held;

    detail::TypeCheck types_[C.types > 0 ? C.types : 1] = {};
    detail::DictCheck dicts_[C.dicts > 0 ? C.dicts : 1] = {};
    detail::PinCheck pins_[C.pins > 0 ? C.pins : 1] = {};
    int type_count_ = 0, dict_count_ = 0, pin_count_ = 0, held_count_ = 0, namespace_types_ = 0;
    // Cold: only released, or read when a type's tag changed.
    Ref namespace_copies_[C.types > 0 ? C.types : 1];
    Ref held_[kHeld > 0 ? kHeld : 1];
};

}  // namespace dv::guards
