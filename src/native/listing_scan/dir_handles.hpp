// The open directories of one walk of a tree: the root's descriptor, held for
// the whole walk, and at most kHeld others. Every directory below the root is
// opened relative to its parent's descriptor with O_NOFOLLOW | O_DIRECTORY, so
// a rename or a symlink swapped in while the walk runs makes that open fail
// (ELOOP, ENOTDIR, ENOENT) instead of leading the walk out of the root, and no
// path is ever too long to open. An ancestor whose descriptor was let go is
// opened again one component at a time from the nearest one still held.
//
// Safe to use from several threads at once (one mutex, never held across a
// system call that may block); it runs without the GIL and touches no Python
// object.
#pragma once

#include <dirent.h>
#include <pthread.h>

#include <cstddef>

namespace dv {

// A directory as the table knows it; its owner keeps the name alive.
struct DirLink {
    DirLink* parent = nullptr;   // null for the root
    const char* name = nullptr;  // its own component, NUL-terminated
    // The rest is the table's, guarded by its mutex.
    int fd = -1;           // held, or -1
    DIR* dir = nullptr;    // the stream fd belongs to, if it was read through one
    int pins = 0;          // threads opening something below it from fd
    size_t unopened = 0;   // subdirectories still to be opened from it
    bool counted = false;  // taken off its parent's unopened count
    unsigned long long used = 0;
};

class DirHandles {
  public:
    // What a walk holds besides the root, whatever the tree's depth; each thread
    // opening a directory holds two more for a moment.
    static constexpr int kHeld = 16;
    DirHandles() = default;
    DirHandles(const DirHandles&) = delete;
    DirHandles& operator=(const DirHandles&) = delete;
    ~DirHandles();

    // Opens the root of the walk (a symlink there is followed, as os.scandir
    // follows it) or, with fd >= 0, takes over that descriptor of it. 0, or an errno.
    int open_root(DirLink& root, const char* path, int fd = -1);
    // A new descriptor of dir, the caller's to close; -errno when it cannot be
    // opened (one of its ancestors, re-opened, may be what failed).
    int open(DirLink& dir);
    // Keeps dir's stream (read through) for opening the `below` directories
    // under it; closed at once when there are none or no room.
    void keep(DirLink& dir, DIR* stream, size_t below);
    // Lets go of what the table holds of dir (before dir is freed; the root last).
    void drop(DirLink& dir);
    int root_fd() const { return root_ ? root_->fd : -1; }
    // The descriptors held besides the root's.
    int held();

  private:
    // All with the mutex held.
    void close_link(DirLink& link);
    bool make_room();
    void hold(DirLink& link, int fd, DIR* stream);  // or close them, if not needed or no room
    void unpin(DirLink& link);

    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    DirLink* root_ = nullptr;
    DirLink* slots_[kHeld] = {};
    int count_ = 0;
    unsigned long long clock_ = 0;
};

// The owner of one descriptor.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

}  // namespace dv
