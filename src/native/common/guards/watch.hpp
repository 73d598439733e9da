// One snapshot of what a fast path verified: the types whose attributes it
// read, the dicts it looked things up in, the fields that must keep holding
// what they held (pins), and the objects these live in, held as long as the
// snapshot is. `unchanged()` is the one re-check: while it says yes, what was
// verified still stands and the verdict may be given again without looking;
// any change (a type's attribute set, a dict written to, a pinned field
// rebound) says no, and the owner verifies anew.
//
// Types are told by their version tag (cleared by any change to the type or
// a base); dicts by their version (3.11: every write gives a new one). A type
// watched with `Rearm::Namespace` keeps a copy of its namespace too: once its
// tag changed, an unchanged namespace (a patch undone) re-arms it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "common/capi/version_api.hpp"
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

namespace detail {
// The type's namespace holds exactly what the copy holds (compared by
// identity, with str keys only).
bool same_namespace(PyTypeObject* type, PyObject* copy);

struct TypeEntry {
    PyTypeObject* type = nullptr;  // null: recorded without a valid tag, never unchanged
    mutable unsigned int tag = 0;
    Ref held;
    Ref namespace_copy;  // Rearm::Namespace

    bool unchanged() const {
        if (type && tag && capi::type_version_tag(type) == tag) return true;
        return type && namespace_copy && rearm();
    }
    bool rearm() const;
};

struct DictEntry {
    PyObject* dict = nullptr;
    std::uint64_t version = 0;
    Ref held;
};

struct PinEntry {
    PyObject* const* field = nullptr;
    PyObject* expected = nullptr;
    Ref owner;                      // null when the owner is the one pinned before
    PyObject* pinned_in = nullptr;  // the owner, only compared
};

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
        if (type_count_ >= C.types) return false;
        detail::TypeEntry& entry = types_[type_count_];
        const unsigned int tag = capi::type_version_tag(type);  // 0: no valid tag
        // without a tag, only its namespace can tell later that it is unchanged
        entry.type = tag || rearm == Rearm::Namespace ? type : nullptr;
        entry.tag = tag;
        entry.held = Ref::borrow(reinterpret_cast<PyObject*>(type));
        if (rearm == Rearm::Namespace) {
            PyObject* ns = type->tp_dict;
            entry.namespace_copy = Ref::steal(ns ? PyDict_Copy(ns) : nullptr);
            if (!entry.namespace_copy) {
                entry = detail::TypeEntry();
                return false;
            }
        }
        ++type_count_;
        return true;
    }

    // Records the dict's version. False when it is not a dict, the snapshot
    // is full, or this build cannot tell a dict's changes.
    bool watch(PyObject* dict) {
#if DV_PATHLIB_311
        if (!dict || !PyDict_Check(dict) || dict_count_ >= C.dicts) return false;
        detail::DictEntry& entry = dicts_[dict_count_++];
        entry.dict = dict;
        entry.version = capi::dict_version(dict);
        entry.held = Ref::borrow(dict);
        return true;
#else
        (void)dict;
        return false;
#endif
    }

    // From now on the field of owner must keep holding what it holds now;
    // the owner is held. False when the snapshot is full.
    bool pin(PyObject* owner, PyObject* const* field) {
        if (pin_count_ >= C.pins) return false;
        detail::PinEntry& entry = pins_[pin_count_];
        entry.field = field;
        entry.expected = *field;
        const bool same_owner = pin_count_ > 0 && pins_[pin_count_ - 1].pinned_in == owner;
        entry.owner = same_owner ? Ref() : Ref::borrow(owner);
        entry.pinned_in = owner;
        ++pin_count_;
        return true;
    }

    // Holds obj as long as the snapshot. False when it is full.
    bool hold(PyObject* obj) {
        if (held_count_ >= C.held) return false;
        held_[held_count_++] = Ref::borrow(obj);
        return true;
    }

    bool unchanged() const {
        for (int i = 0; i < type_count_; ++i)
            if (!types_[i].unchanged()) return false;
#if DV_PATHLIB_311
        for (int i = 0; i < dict_count_; ++i)
            if (capi::dict_version(dicts_[i].dict) != dicts_[i].version) return false;
#endif
        for (int i = 0; i < pin_count_; ++i)
            if (*pins_[i].field != pins_[i].expected) return false;
        return true;
    }

    // Drops the pins made after the first n (a check that did not apply).
    void drop_pins_after(int n) {
        while (pin_count_ > n) pins_[--pin_count_] = detail::PinEntry();
    }
    int types() const { return type_count_; }

    // Forgets everything, releasing what it held (which may run code).
    void clear() {
        while (type_count_ > 0) types_[--type_count_] = detail::TypeEntry();
        while (dict_count_ > 0) dicts_[--dict_count_] = detail::DictEntry();
        drop_pins_after(0);
        while (held_count_ > 0) held_[--held_count_].reset();
    }

  private:
    detail::TypeEntry types_[C.types > 0 ? C.types : 1];
    detail::DictEntry dicts_[C.dicts > 0 ? C.dicts : 1];
    detail::PinEntry pins_[C.pins > 0 ? C.pins : 1];
    Ref held_[C.held > 0 ? C.held : 1];
    int type_count_ = 0, dict_count_ = 0, pin_count_ = 0, held_count_ = 0;
};

}  // namespace dv::guards
