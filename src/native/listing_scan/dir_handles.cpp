/*
 * Opens a directory by climbing its parent links to the nearest ancestor with an open descriptor,
 * then coming back down one openat at a time. That ancestor is pinned under the mutex, so
 * make_room cannot close it while the opens run unlocked. Descriptors made on the way down go to
 * hold, which stores or closes them. The root must be opened first; a directory's stream comes
 * back through keep once its subdirectories are counted, and those counts decide how long it stays
 * open.
 */
#include "listing_scan/dir_handles.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace dv {
namespace {

// A directory below the root: never through a symlink, never anything else.
constexpr int kBelowFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

class Lock {
  public:
    explicit Lock(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~Lock() { pthread_mutex_unlock(&mutex_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

  private:
    pthread_mutex_t& mutex_;
};

// closedir also closes the descriptor under the stream, so just one of the two calls may run.
void close_stream(int fd, DIR* stream) {
    if (stream) {
        ::closedir(stream);
    } else if (fd >= 0) {
        ::close(fd);
    }
}

}  // namespace

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

DirHandles::~DirHandles() {
    // The links still held are written to here, so they must outlive the table or be dropped
    // before.
    for (int i = 0; i < count_; i++) {
        close_stream(slots_[i]->fd, slots_[i]->dir);
        slots_[i]->fd = -1;
        slots_[i]->dir = nullptr;
    }
    count_ = 0;
    if (root_ && root_->fd >= 0) {
        ::close(root_->fd);
        root_->fd = -1;
    }
    pthread_mutex_destroy(&mutex_);
}

int DirHandles::open_root(DirLink& root, const char* path, int fd) {
    if (fd < 0) {
        fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return errno;
    }
    root.fd = fd;
    root_ = &root;
    return 0;
}

int DirHandles::held() {
    Lock lock(mutex_);
    return count_;
}

void DirHandles::close_link(DirLink& link) {
    for (int i = 0; i < count_; i++) {
        if (slots_[i] == &link) {
            // The last slot fills the gap: age is told by used, not by slot order.
            slots_[i] = slots_[--count_];
            break;
        }
    }
    close_stream(link.fd, link.dir);
    link.fd = -1;
    link.dir = nullptr;
}

bool DirHandles::make_room() {
    if (count_ < kHeld) return true;
    DirLink* oldest = nullptr;
    for (int i = 0; i < count_; i++) {
        DirLink* link = slots_[i];
        if (link->pins == 0 && (!oldest || link->used < oldest->used)) oldest = link;
    }
    if (!oldest) return false;  // every one is in use by an open below it
    close_link(*oldest);
    return true;
}

void DirHandles::hold(DirLink& link, int fd, DIR* stream) {
    if (link.fd >= 0 || link.unopened == 0 || !make_room()) {
        close_stream(fd, stream);  // held already (another thread), not needed, or no room
        return;
    }
    link.fd = stream ? ::dirfd(stream) : fd;
    link.dir = stream;
    link.used = ++clock_;
    slots_[count_++] = &link;
}

void DirHandles::unpin(DirLink& link) {
    link.pins--;
    if (&link != root_ && link.pins == 0 && link.unopened == 0 && link.fd >= 0) close_link(link);
}

int DirHandles::open(DirLink& dir) {
    if (!dir.parent) {  // the root, read through a description of its own
        int fd = ::openat(root_fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return fd < 0 ? -errno : fd;
    }
    DirLink** chain = nullptr;
    size_t steps = 0;
    DirLink* base;
    {
        Lock lock(mutex_);
        // A second open of the same directory must not lower its parent's count again.
        if (!dir.counted) {
            dir.counted = true;
            if (dir.parent->unopened > 0) dir.parent->unopened--;
        }
        base = dir.parent;
        // With only the root held, opening c of a/b/c gives steps = 2: base climbs from b to the
        // root, and chain becomes a, b, c. The root's open descriptor is what ends this loop.
        for (DirLink* link = &dir; link->parent->fd < 0; link = link->parent) steps++;
        for (size_t i = 0; i < steps; i++) base = base->parent;
        chain = static_cast<DirLink**>(std::malloc((steps + 1) * sizeof(DirLink*)));
        if (!chain) return -ENOMEM;
        DirLink* link = &dir;
        for (size_t i = steps + 1; i-- > 0; link = link->parent) chain[i] = link;
        base->pins++;
        base->used = ++clock_;
    }
    int from = base->fd;  // stays open while pinned
    int fd = -1, err = 0;
    for (size_t i = 0; i <= steps; i++) {
        int next = ::openat(fd >= 0 ? fd : from, chain[i]->name, kBelowFlags);
        // errno is saved before hold, whose close could overwrite it.
        if (next < 0) err = errno;
        // The directory one step up has served its openat; the last descriptor is not offered to
        // the table but returned.
        if (fd >= 0) {
            Lock lock(mutex_);
            hold(*chain[i - 1], fd, nullptr);
        }
        fd = next;
        if (err) break;
    }
    std::free(chain);
    Lock lock(mutex_);
    unpin(*base);
    return err ? -err : fd;
}

void DirHandles::keep(DirLink& dir, DIR* stream, size_t below) {
    Lock lock(mutex_);
    if (&dir == root_) {
        ::closedir(stream);  // the root's own descriptor is held all along
        return;
    }
    // Set before hold, which closes the stream when this is 0.
    dir.unopened = below;
    hold(dir, -1, stream);
}

void DirHandles::drop(DirLink& dir) {
    Lock lock(mutex_);
    if (&dir == root_) {
        ::close(dir.fd);
        dir.fd = -1;
        root_ = nullptr;
    } else if (dir.fd >= 0) {
        close_link(dir);
    }
    dir.unopened = 0;
}

}  // namespace dv
