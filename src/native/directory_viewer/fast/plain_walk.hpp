// The walk of `root.rglob("*")` done natively for a plain pathlib root.
//
// pathlib's recursive glob is a stack of generators; PlainWalk keeps the same
// state by hand and takes every step at the moment those generators would: the
// same scandir calls through pathlib's own `_scandir`, the same audit events,
// the same `DirEntry` tests, the same errors ignored or raised, and path
// objects left in the state pathlib leaves them in. It runs only where nothing
// can tell the difference: a root whose type is exactly pathlib's unchanged
// `PosixPath`, and pathlib, os and the builtins it reaches still their own.
#pragma once

#include <cstdint>

#include "common/capi/version_api.hpp"
#include "common/guards/watch.hpp"
#include "common/ref.hpp"
#include "directory_viewer/fast/plain_paths.hpp"

namespace dv {

class PlainWalk {
  public:
    PlainWalk() = default;
    PlainWalk(const PlainWalk&) = delete;
    PlainWalk& operator=(const PlainWalk&) = delete;
    ~PlainWalk();

    // Prepares the walk that `root.rglob("*")` would start: done when the
    // walk runs natively, generic when the caller must call rglob itself.
    // The guards decline and never raise, so it is never an error.
    plain::Result<void> start(PyObject* root, PyObject* pattern);

    // The next path, as the generator's next() gives it; null at the end or on
    // an error (told apart by PyErr_Occurred).
    Ref next();

    // The caller's visit of the path handed out last ran no Python code (no
    // criteria, or only native ones, and plain reads and appends; dropping
    // the caller's reference frees nothing, as the walk keeps every path it
    // handed out). Without this word before the next call of next(), the walk
    // assumes code ran.
    void note_quiet_visit() { quiet_visit_ = true; }
    // path is what next() handed out last, a plain path, the contract held at
    // the walk's last check, and nothing since could have run Python code:
    // the caller may take its next short cut without asking again.
    bool vouches_for(PyObject* path) const { return plain_ && vouched_ == path; }
    // It vouches for path, and no Python code could have run since the
    // caller's quiet visit of the path before it: what the caller read then
    // of its own objects still holds.
    bool untouched_since_last_visit(PyObject* path) const {
        return untouched_ && vouches_for(path);
    }

  private:
#if DV_PATHLIB_313
    // 3.13's and 3.14's walk (fast313/string_walk.cpp): the state of rglob's
    // generator, taken over from the map rglob returned.
    struct Strings;
    void recheck();
    void finish();
    Ref step();
    Ref wildcard_step();
    Ref entry_path(PyObject* entry);
    int directories_step();

    Strings* strings_ = nullptr;
    bool quiet_visit_ = false;
    bool untouched_ = false;
    bool plain_ = false;
    PyObject* vouched_ = nullptr;  // only compared, never read: see vouches_for()
#else
    struct Frame {    // one level of pathlib's directory iteration
        Ref path;     // null for someone else's iteration
        Ref entries;  // null until the directory is scanned
        Py_ssize_t index = 0;
        Ref foreign;  // the iterator a replaced _iterate_directories gave
    };

    // The open levels, deepest last, in an array of the Python allocator's,
    // so that running out of memory is a MemoryError as anywhere else.
    class Frames {
      public:
        Frames() = default;
        Frames(const Frames&) = delete;
        Frames& operator=(const Frames&) = delete;
        ~Frames() { clear(); }

        Py_ssize_t size() const { return size_; }
        Frame& top() { return data_[size_ - 1]; }  // moves when push() grows the array
        // 0, or -1 with MemoryError.
        int push(Ref path, Ref foreign);
        // The deepest level goes: its references are released in the order
        // path, entries, foreign, with the level already off the stack.
        void pop();
        // Pops every level and frees the array.
        void clear();

      private:
        Frame* data_ = nullptr;
        Py_ssize_t size_ = 0, capacity_ = 0;
    };

    // The usual selectors' own attributes: each one's instance dict slot
    // pinned, and the dict in it watched, from the walk's start.
    static constexpr guards::Capacity kSelectorsWatched{.dicts = 3, .pins = 3};
    void watch_instance(PyObject* selector);

    enum class State { Fresh, Wildcard, Directories, Delegated, Done };

    Ref step();
    Ref first_step();
    Ref hand_over_rglob();
    Ref rglob_after_audit();
    Ref select_from(PyObject* selector);
    Ref wildcard_step();
    Ref wildcard_failed(bool in_recursive_step);
    int directories_step();
    int descend_into(Ref child);
    Ref successor_iterator(PyObject* path);
    Ref make_child(PyObject* parent, PyObject* name);
    int remember(PyObject* path);
    int add_pending();
    int make_index(Py_ssize_t count);
    int keep(PyObject* path, Py_hash_t hash);
    void finish();
    void end_quietly();
    void recheck();
    void keep_first_scan(bool scanned_natively, unsigned long long collections,
                         unsigned long long handovers);
    Ref take_first_scan(PyObject* directory);

    State state_ = State::Fresh;
    Ref root_, pattern_;
    Ref rglob_;     // the rglob function the walk stands in for, as looked up at its call
    Ref delegate_;  // pathlib's own iterator, when the selector is not the usual one
    Ref scandir_;   // the root class's `_scandir`, as select_from takes it
    Ref match_;     // the wildcard selector's `match`
    Ref selector_, wildcard_;  // the recursive selector and its successor
    Ref iterate_, terminate_;  // their methods the walk stands in for, as verified
    Ref is_dir_, exists_;      // what select_from handed its selectors
    guards::Snapshot<kSelectorsWatched> selectors_watched_;
    Ref inner_;            // the iterator a replaced successor gave for the current entry
    Ref current_;          // the starting point whose children the wildcard step yields
    Ref current_entries_;  // its first scan
    Py_ssize_t current_index_ = 0;
    // The current starting point's first scan, kept for the directory
    // iteration's scan of it while nothing could tell the two apart.
    Ref first_scan_, first_scan_of_;
    // The collections run and lock handovers made as it began: a finaliser
    // or another thread since may have changed the directory.
    unsigned long long first_scan_collections_ = 0, first_scan_handovers_ = 0;
    bool quiet_visit_ = false;
    PyObject* vouched_ = nullptr;  // only compared, never read: see vouches_for()
    unsigned long long collections_at_vouch_ = 0;
    // Read since the last check, while nothing ran: only compared, never read.
    PyObject* plain_parent_ = nullptr;  // a parent found plain
    PyObject* made_ = nullptr;          // the path make_child made natively last
    bool resumed_unchanged_ = false;    // next() found nothing run since the last path
    bool untouched_ = false;            // and nothing ran in the step since
    bool fs_native_ = false;            // os functions encode the entries' paths natively
    Frames frames_;
    Ref yielded_;        // what pathlib's `yielded` set holds: every path handed out so far
    Ref yielded_index_;  // a set like pathlib's, made once a patched class can see lookups in it
    Ref pending_;        // the last path handed out, not yet added to the index
    Py_hash_t* hashes_ = nullptr;  // the hash of each path in yielded_
    Py_ssize_t hashes_capacity_ = 0;
    std::uint32_t steps_ = 0;
    bool plain_ = false;  // the contract held when last looked at
#endif
};

}  // namespace dv
