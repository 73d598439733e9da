// chat.ask_codebase.tools._listing_scan: the command line's walk of a tree
// (listing_walk.walk) done natively, on every version. Same entries in the
// same order, the same directories, counts and errors, and the same
// os.scandir audit events: the root is opened once, each directory below it
// from its parent's descriptor with O_NOFOLLOW (dir_handles.hpp), read with
// fdopendir/readdir, and each entry's kind told as os.DirEntry tells it for
// os.scandir(fd) (d_type, fstatat relative to the directory where d_type
// cannot say). Where no audit hook can be installed nobody can see when a
// directory is read, so worker threads read ahead of the walk, without the
// GIL, and the walk takes their results in its own order; with a hook (and
// wherever the interpreter cannot tell: interpreter_peek.h) each directory is
// read after os.scandir(fd)'s event, as the Python walk reads it.
//
// Threads: the walk may run in any thread, several at once; each walk owns its
// nodes, descriptors and workers. While it waits without the GIL it holds the
// references it owns (the root's text, its result so far, the cancel flag)
// and touches none; the workers touch no Python object at all.
//
// Python code that runs in the walk (an audit hook, a signal handler, a
// finaliser, the cancel flag's is_set, another thread while the walk waits)
// may change what the Python walk relies on. The walk looks again before each
// directory and after each os.scandir call, and once something changed hands
// the rest to the Python walk: what it found so far, the directories and
// errors still due, the iterator and descriptor of the directory whose
// os.scandir call has just run, and a descriptor of the root.
//
// The module is separate from directory_viewer, whose namespace stays as it
// is; it is used by listing_walk only, which keeps its Python walk as the
// reference and the fallback (walk() returns None when it declines).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/capi/version_api.hpp"
#include "common/guards/decline_log.hpp"
#include "common/guards/watch.hpp"
#include "common/ref.hpp"
#include "listing_scan/dir_handles.hpp"
#include "listing_scan/tree_walk.hpp"

namespace dv {
namespace {

// A growable array of trivially copyable values; a failed growth leaves it
// as it was and says so.
template <class T>
class Array {
  public:
    Array() = default;
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    ~Array() { std::free(data_); }

    [[nodiscard]] bool push(const T& value) {
        if (size_ == capacity_ && !grow(size_ + 1)) return false;
        data_[size_++] = value;
        return true;
    }
    [[nodiscard]] bool append(const T* values, size_t count) {
        if (count == 0) return true;  // values may be null then
        if (size_ + count > capacity_ && !grow(size_ + count)) return false;
        std::memcpy(data_ + size_, values, count * sizeof(T));
        size_ += count;
        return true;
    }
    void clear() noexcept { size_ = 0; }
    void pop() noexcept { --size_; }
    void resize_down(size_t size) noexcept { size_ = size; }
    T* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T& operator[](size_t i) const noexcept { return data_[i]; }
    T& back() const noexcept { return data_[size_ - 1]; }

  private:
    bool grow(size_t needed) {
        size_t capacity = capacity_ ? capacity_ : 16;
        while (capacity < needed) capacity *= 2;
        void* grown = std::realloc(data_, capacity * sizeof(T));
        if (!grown) return false;
        data_ = static_cast<T*>(grown);
        capacity_ = capacity;
        return true;
    }

    T* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

using Bytes = Array<char>;

// ---- One directory -----------------------------------------------------------

// What the pages show of an entry (listing_walk.Walked.kinds): a plain file or
// directory, or one of the kinds below; a link's target text is kept in
// Node::targets and its error, if any, in target_errno.
enum Kind : char {
    kFile = 'f',
    kDir = 'd',
    kOther = 'o',       // neither file, directory nor link (gone since read, too)
    kUntold = '?',      // could not be told here: the pages look again
    kLinkFile = 'F',    // a link to a file
    kLinkDir = 'D',     // a link to a directory
    kLinkBroken = 'L',  // a link to nothing, or to neither file nor directory
};

struct Entry {
    size_t name_at;     // in Node::names
    uint32_t name_len;  // a name is at most NAME_MAX bytes
    unsigned char d_type;
    bool in_dirs;  // is_dir() said so: a directory, links followed
    char kind = kFile;
    int target_errno = 0;  // a link's: why its target cannot be had (not ENOENT, ENOTDIR)
    size_t target_at = 0;  // in Node::targets
    uint32_t target_len = 0;
};

enum class State { kQueued, kTaken, kDone };

// A directory to read and what reading it found. A node owns the nodes of the
// directories to go into below it.
struct Node {
    Bytes path;                    // as os.scandir is given it, NUL-terminated
    size_t rel_at;                 // where its text relative to the root starts in path
    bool is_root;                  //
    State state = State::kQueued;  // guarded by the walk's mutex
    bool out_of_memory = false;
    int scan_errno = 0;  // opendir's or readdir's
    Bytes names;
    Bytes targets;  // the link targets of its entries, one after another
    Array<Entry> entries;
    Array<Node*> below;  // in the order rglob goes into them
    int stop_errno = 0;  // raised once the directories in below are walked
    size_t stop_entry = 0;
    PyObject* rel_text = nullptr;  // borrowed from the walk's entries list
    DirLink link;                  // its place in the walk's table of descriptors
    // Its times as it was read, for the freshness check (when the walk records them).
    struct stat times;
    bool timed = false;
    bool watched = false;  // an inotify watch was added before the times were read

    // What the last read found, dropped (a node read again after its event).
    void forget(DirHandles& handles) noexcept;
};

void free_tree(DirHandles& handles, Node* top) noexcept {
    Array<Node*> todo;
    Node* node = top;
    while (node) {
        for (size_t i = 0; i < node->below.size(); i++) {
            if (!todo.push(node->below[i])) {
                // no room to note it: free its subtree the slow way, depth first
                free_tree(handles, node->below[i]);
            }
        }
        handles.drop(node->link);
        delete node;
        node = nullptr;
        if (!todo.empty()) {
            node = todo.back();
            todo.pop();
        }
    }
}

void Node::forget(DirHandles& handles) noexcept {
    for (size_t i = 0; i < below.size(); i++) free_tree(handles, below[i]);
    if (!is_root) handles.drop(link);  // the root's descriptor is held all along
    below.clear();
    names.clear();
    targets.clear();
    entries.clear();
    out_of_memory = false;
    scan_errno = stop_errno = 0;
    stop_entry = 0;
}

// ---- Telling an entry's kind as os.DirEntry tells it ---------------------------

// stat or lstat of a name in a directory, errno set on failure. glibc's own
// fstatat() is this system call; calling it directly keeps the wheel's glibc
// requirement at its manylinux tag's (the wrappers' symbols are versioned
// 2.33). On x86-64 the kernel's struct stat is glibc's.
int stat_at(int dir_fd, const char* name, struct stat* st, bool follow) {
    int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
#if defined(__x86_64__) && defined(SYS_newfstatat)
    return static_cast<int>(syscall(SYS_newfstatat, dir_fd, name, st, flags));
#else
    return ::fstatat(dir_fd, name, st, flags);
#endif
}

// fstat() of a descriptor, by its system call for the same reason.
int stat_fd(int fd, struct stat* st) {
#if defined(__x86_64__) && defined(SYS_fstat)
    return static_cast<int>(syscall(SYS_fstat, fd, st));
#else
    return ::fstat(fd, st);
#endif
}

// One entry's stat and lstat, each fetched once, relative to its directory's
// descriptor (as os.DirEntry does for os.scandir(fd)).
class EntryKind {
  public:
    EntryKind(int dir_fd, const char* name, unsigned char d_type)
        : dir_fd_(dir_fd), name_(name), d_type_(d_type) {}

    // DirEntry.is_symlink(): 1, 0, or -errno.
    int is_symlink() {
        if (d_type_ != DT_UNKNOWN) return d_type_ == DT_LNK;
        int err = lstat_mode();
        if (err == 0) return S_ISLNK(lmode_);
        return err == ENOENT ? 0 : -err;
    }

    // DirEntry.is_dir(follow_symlinks=follow): 1, 0, or -errno.
    int is_dir(bool follow) {
        bool is_link = d_type_ == DT_LNK;
        if (d_type_ == DT_UNKNOWN || (follow && is_link)) {
            mode_t mode = 0;
            int err = follow ? stat_mode(&mode) : lstat_mode();
            if (!follow) mode = lmode_;
            if (err) return err == ENOENT ? 0 : -err;
            return S_ISDIR(mode);
        }
        if (is_link) return 0;
        return d_type_ == DT_DIR;
    }

    // lstat(): 0 with its mode, or the errno.
    int lstat(mode_t* mode) {
        int err = lstat_mode();
        *mode = lmode_;
        return err;
    }

    // stat(), links followed: 0 with its mode, or the errno.
    int stat(mode_t* mode) { return stat_mode(mode); }

  private:
    int lstat_mode() {
        if (lerr_ < 0) {
            struct stat st;
            lerr_ = stat_at(dir_fd_, name_, &st, false) == 0 ? 0 : errno;
            lmode_ = lerr_ ? 0 : st.st_mode;
        }
        return lerr_;
    }
    // DirEntry.stat(): the link's target where is_symlink() says it is one,
    // else the lstat result.
    int stat_mode(mode_t* mode) {
        if (serr_ < 0) {
            int link = is_symlink();
            if (link < 0) {
                serr_ = -link;
            } else if (link) {
                struct stat st;
                serr_ = stat_at(dir_fd_, name_, &st, true) == 0 ? 0 : errno;
                smode_ = serr_ ? 0 : st.st_mode;
            } else {
                serr_ = lstat_mode();
                smode_ = lmode_;
            }
        }
        *mode = smode_;
        return serr_;
    }

    int dir_fd_;
    const char* name_;
    unsigned char d_type_;
    int lerr_ = -1, serr_ = -1;  // -1: not fetched yet
    mode_t lmode_ = 0, smode_ = 0;
};

bool is_permission_error(int err) {
    return err == EACCES || err == EPERM;
}

// What pathlib's _ignore_error passes over.
bool is_ignored(int err) {
    return err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP;
}

// ---- The walk ---------------------------------------------------------------

struct Walk {
    Bytes base;            // what goes before a directory's relative text: "", "root/"
    bool follows = false;  // the first 3.11 releases' rglob test of a directory

    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;    // a node was queued, or stop
    pthread_cond_t done = PTHREAD_COND_INITIALIZER;    // a node was read
    pthread_cond_t exited = PTHREAD_COND_INITIALIZER;  // a worker is about to return
    Array<Node*> queue;                                // guarded by mutex; the last is read next
    bool stopping = false;
    bool reading_ahead = false;  // whether read nodes queue what is below them
    // The workers are the interpreter's threads (PyThread_start_new_thread, not
    // pthread_create, whose symbol would ask for glibc 2.34): detached, so the
    // walk waits until none is running.
    static constexpr int kMostWorkers = 16;
    int worker_count = 0;  // started
    int running = 0;       // guarded by mutex
    DirHandles handles;    // the open directories: shared by the threads, locked itself
    // Recording each directory's times (and watching it first, with watch_fd >= 0).
    bool record = false;
    int watch_fd = -1;
    uint32_t watch_mask = 0;

    ~Walk() {
        pthread_cond_destroy(&work);
        pthread_cond_destroy(&done);
        pthread_cond_destroy(&exited);
        pthread_mutex_destroy(&mutex);
    }
};

// The joined path of a directory and a name, as os.scandir's entries have it.
bool join_path(Bytes& out, const Node& node, const char* name, size_t name_len) {
    out.clear();
    size_t dir_len = node.path.size() - 1;  // without its NUL
    if (!out.append(node.path.data(), dir_len)) return false;
    if (dir_len > 0 && node.path[dir_len - 1] != '/' && !out.push('/')) return false;
    return out.append(name, name_len) && out.push('\0');
}

Node* child_node(const Walk& walk, const Node& node, const char* name, size_t name_len) {
    Node* child = new (std::nothrow) Node;
    if (!child) return nullptr;
    child->is_root = false;
    bool made = node.is_root ? child->path.append(walk.base.data(), walk.base.size())
                             : child->path.append(node.path.data(), node.path.size() - 1) &&
                                   child->path.push('/');
    child->rel_at = walk.base.size();
    if (!made || !child->path.append(name, name_len) || !child->path.push('\0')) {
        delete child;
        return nullptr;
    }
    child->link.parent = const_cast<DirLink*>(&node.link);
    child->link.name = child->path.data() + child->path.size() - 1 - name_len;
    return child;
}

// What the pages show of an entry, told from what the directory's read gave
// (d_type) and, where that cannot say, relative to its descriptor: for a link
// its target's text and kind. false when there was no room for the target.
bool tell_kind(Node& node, Entry& entry, EntryKind& kind, int dir_fd, const char* name) {
    int link = kind.is_symlink();
    if (link < 0) {
        entry.kind = kUntold;
        return true;
    }
    if (!link) {
        mode_t mode = 0;
        if (entry.d_type == DT_UNKNOWN) {
            int err = kind.lstat(&mode);
            if (err) {
                entry.kind = err == ENOENT ? kOther : kUntold;  // gone since: as the pages had it
                return true;
            }
        } else {
            mode = entry.d_type == DT_REG ? S_IFREG : entry.d_type == DT_DIR ? S_IFDIR : 0;
        }
        entry.kind = S_ISREG(mode) ? kFile : S_ISDIR(mode) ? kDir : kOther;
        return true;
    }
    char target[PATH_MAX];
    ssize_t len = ::readlinkat(dir_fd, name, target, sizeof target);
    if (len < 0 || static_cast<size_t>(len) >= sizeof target) {
        entry.kind = kUntold;  // gone, or cut short
        return true;
    }
    mode_t mode = 0;
    int err = kind.stat(&mode);
    entry.kind = err ? kLinkBroken : S_ISREG(mode) ? kFile : S_ISDIR(mode) ? kDir : kLinkBroken;
    if (entry.kind == kFile) entry.kind = kLinkFile;
    if (entry.kind == kDir) entry.kind = kLinkDir;
    entry.target_errno = err == ENOENT || err == ENOTDIR ? 0 : err;
    entry.target_at = node.targets.size();
    entry.target_len = static_cast<uint32_t>(len);
    return node.targets.append(target, static_cast<size_t>(len));
}

// Whether the entries of a directory read with d_type can be looked at: in a
// directory that may be read but not entered none can, and the pages say so
// of each. One lstat of its first entry tells.
bool entries_reachable(const Node& node, int dir_fd) {
    if (node.entries.empty()) return true;
    struct stat st;
    return stat_at(dir_fd, node.names.data() + node.entries[0].name_at, &st, false) == 0 ||
           errno == ENOENT;
}

// Tells the kinds of a read directory's entries as os.DirEntry does for
// os.scandir(fd), which of them to go into and the error that ends the look
// for them: listing_walk's loop, step by step; and what the pages show of each.
void read_kinds(const Walk& walk, Node& node, int dir_fd) {
    bool stopped = false;
    bool reachable = entries_reachable(node, dir_fd);
    for (size_t i = 0; i < node.entries.size(); i++) {
        Entry& entry = node.entries[i];
        const char* name = node.names.data() + entry.name_at;
        EntryKind kind(dir_fd, name, entry.d_type);
        if (!reachable) {
            entry.kind = kUntold;
        } else if (!tell_kind(node, entry, kind, dir_fd, name)) {
            node.out_of_memory = true;
            return;
        }
        // 1 go into it, 0 not, -errno its error
        int go = 0;
        int is_dir = kind.is_dir(true);
        if (is_dir >= 0 && !walk.follows) {
            if (!is_dir) continue;
            entry.in_dirs = true;
            int link = kind.is_symlink();
            if (link > 0) continue;
            go = link < 0 ? link : 1;
        } else {
            int test = walk.follows ? kind.is_dir(true) : kind.is_dir(false);
            if (test == 0) continue;
            if (test < 0) {
                // where rglob would raise for it: a link is never gone into, and its
                // target's error is the link's own (listed broken), not the walk's
                if (walk.follows && !is_permission_error(-test) && !is_ignored(-test) &&
                    kind.is_symlink() > 0)
                    continue;
                go = test;
            } else if (walk.follows) {
                entry.in_dirs = true;
                int link = kind.is_symlink();
                if (link > 0) continue;
                go = link < 0 ? link : 1;
            } else {
                go = 1;
            }
        }
        if (stopped) continue;
        if (go < 0) {
            if (is_permission_error(-go) || !is_ignored(-go)) {
                stopped = true;
                if (!is_permission_error(-go)) {
                    node.stop_errno = -go;
                    node.stop_entry = i;
                }
            }
            continue;
        }
        Node* child = child_node(walk, node, name, entry.name_len);
        if (!child || !node.below.push(child)) {
            delete child;
            node.out_of_memory = true;
            return;
        }
    }
}

// Reads one directory: its entries, then their kinds. fd: the directory's
// descriptor (the reader's to close), or -1 to open it here from its parent's.
// Runs without the GIL.
void read_node(Walk& walk, Node& node, int fd = -1) {
    if (fd < 0) fd = walk.handles.open(node.link);
    if (fd < 0) {
        node.scan_errno = -fd;
        return;
    }
    if (walk.record) {
        // watched before its times are read: a change after them is an event
        if (walk.watch_fd >= 0) {
            char path[32];
            std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
            node.watched = ::inotify_add_watch(walk.watch_fd, path, walk.watch_mask) >= 0;
        }
        node.timed = stat_fd(fd, &node.times) == 0;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        node.scan_errno = errno;
        ::close(fd);
        return;
    }
    for (;;) {
        errno = 0;
        struct dirent* found = ::readdir(dir);
        if (!found) {
            node.scan_errno = errno;
            break;
        }
        const char* name = found->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        size_t name_len = std::strlen(name);
        Entry entry{node.names.size(), static_cast<uint32_t>(name_len), found->d_type, false};
        // with its NUL: the name is looked up relative to the directory
        if (!node.names.append(name, name_len + 1) || !node.entries.push(entry)) {
            node.out_of_memory = true;
            break;
        }
    }
    if (!node.scan_errno && !node.out_of_memory) read_kinds(walk, node, ::dirfd(dir));
    // kept for opening the directories below it, or closed
    bool failed = node.scan_errno || node.out_of_memory;
    walk.handles.keep(node.link, dir, failed ? 0 : node.below.size());
}

// Marks a read node done and, when reading ahead, queues what is below it:
// the first directory last, so that it is read first.
void finish_node(Walk& walk, Node& node) {
    pthread_mutex_lock(&walk.mutex);
    if (walk.reading_ahead && !walk.stopping) {
        for (size_t i = node.below.size(); i-- > 0;) {
            if (!walk.queue.push(node.below[i])) break;  // the walk reads the rest itself
        }
        if (!node.below.empty()) pthread_cond_broadcast(&walk.work);
    }
    node.state = State::kDone;
    pthread_cond_broadcast(&walk.done);
    pthread_mutex_unlock(&walk.mutex);
}

void worker_main(void* arg) {
    Walk& walk = *static_cast<Walk*>(arg);
    pthread_mutex_lock(&walk.mutex);
    for (;;) {
        while (walk.queue.empty() && !walk.stopping) pthread_cond_wait(&walk.work, &walk.mutex);
        if (walk.stopping) break;
        Node* node = walk.queue.back();
        walk.queue.pop();
        if (node->state != State::kQueued) continue;  // the walk took it itself
        node->state = State::kTaken;
        pthread_mutex_unlock(&walk.mutex);
        read_node(walk, *node);
        finish_node(walk, *node);
        pthread_mutex_lock(&walk.mutex);
    }
    // The last touch of the walk: once the mutex is free, it may be gone.
    walk.running--;
    pthread_cond_broadcast(&walk.exited);
    pthread_mutex_unlock(&walk.mutex);
}

void stop_workers(Walk& walk) {
    pthread_mutex_lock(&walk.mutex);
    walk.stopping = true;
    walk.reading_ahead = false;
    walk.queue.clear();
    pthread_cond_broadcast(&walk.work);
    while (walk.running > 0) pthread_cond_wait(&walk.exited, &walk.mutex);
    pthread_mutex_unlock(&walk.mutex);
    walk.worker_count = 0;
}

// The node read, by a worker or by the walk itself; called with the GIL held,
// which is released while waiting or reading.
void raise_os_error(int err, const char* path, size_t len);

// fd: the node's descriptor, opened already (the walk's to close), or -1.
void take_node(Walk& walk, Node& node, int fd = -1) {
    bool mine = false;
    Py_BEGIN_ALLOW_THREADS;
    pthread_mutex_lock(&walk.mutex);
    if (node.state == State::kQueued) {
        node.state = State::kTaken;
        mine = true;
    } else {
        while (node.state != State::kDone) pthread_cond_wait(&walk.done, &walk.mutex);
    }
    pthread_mutex_unlock(&walk.mutex);
    if (mine) {
        read_node(walk, node, fd);
        finish_node(walk, node);
    } else if (fd >= 0) {
        ::close(fd);
    }
    Py_END_ALLOW_THREADS;
}

// A new descriptor of the node, or -errno; opened without the GIL.
int open_node(Walk& walk, Node& node) {
    int fd;
    Py_BEGIN_ALLOW_THREADS;
    fd = walk.handles.open(node.link);
    Py_END_ALLOW_THREADS;
    return fd;
}

// Raises the error of a directory's scan as os.scandir of its path would.
void raise_scan_error(int err, const Node& node, PyObject* root) {
    if (node.is_root) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, root);
    } else {
        raise_os_error(err, node.path.data(), node.path.size() - 1);
    }
}

// Raises the OSError that os.scandir or DirEntry raises for err on path.
void raise_os_error(int err, const char* path, size_t len) {
    Ref filename = Ref::steal(PyUnicode_DecodeFSDefaultAndSize(path, static_cast<Py_ssize_t>(len)));
    if (!filename) return;
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.get());
}

struct Result {
    Ref entries, dirs, scanned, holding_git, empty;
    Ref times;  // None, or each read directory's (ino, mtime_ns, ctime_ns, mode, watched)
    Ref kinds;  // each entry neither a plain file nor a directory: (kind, target, reason)
};

// Made at import: the kinds' codes as text, and the records of the kinds
// without a target.
PyObject* kind_link_file = nullptr;
PyObject* kind_link_dir = nullptr;
PyObject* kind_link_broken = nullptr;
PyObject* kind_other = nullptr;   // ("o", None, None)
PyObject* kind_untold = nullptr;  // ("?", None, None)

// What Walked.kinds holds of an entry (a new reference), or null with an
// exception set.
PyObject* kind_record(const Node& node, const Entry& entry) {
    if (entry.kind == kOther) return Py_NewRef(kind_other);
    if (entry.kind == kUntold) return Py_NewRef(kind_untold);
    PyObject* code = entry.kind == kLinkFile  ? kind_link_file
                     : entry.kind == kLinkDir ? kind_link_dir
                                              : kind_link_broken;
    Ref target = Ref::steal(PyUnicode_DecodeFSDefaultAndSize(
        node.targets.data() + entry.target_at, static_cast<Py_ssize_t>(entry.target_len)));
    if (!target) return nullptr;
    Ref reason = Ref::borrow(Py_None);
    if (entry.target_errno) {
        // as OSError words it (strerror, decoded as the interpreter decodes it)
        reason = Ref::steal(
            PyUnicode_DecodeLocale(std::strerror(entry.target_errno), "surrogateescape"));
        if (!reason) return nullptr;
    }
    return PyTuple_Pack(3, code, target.get(), reason.get());
}

// A directory's times as the freshness check keeps them.
PyObject* times_of(const Node& node) {
    const struct stat& st = node.times;
    long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    long long ctime = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return Py_BuildValue("(KLLkO)", static_cast<unsigned long long>(st.st_ino), mtime, ctime,
                         static_cast<unsigned long>(st.st_mode), node.watched ? Py_True : Py_False);
}

// What listing_walk's loop does with a directory it read: its entries, dirs,
// count and ".git" noted, and the directories below pushed (the error that
// ends the look for them first, so that it is met after them). 0, or -1 with
// an exception set.
// A step of the walk: a directory to read, or the error that ended one's look
// for directories (met once those it found before the error are walked).
struct Step {
    Node* node;
    bool stop;
};

int take_in(Result& result, Node& node, Array<Step>& todo, Bytes& text) {
    if (node.out_of_memory) {
        PyErr_NoMemory();
        return -1;
    }
    Ref count = Ref::steal(PyLong_FromSize_t(node.entries.size()));
    PyObject* rel = node.is_root ? result.empty.get() : node.rel_text;
    if (!count || PyDict_SetItem(result.scanned.get(), rel, count.get()) < 0) return -1;
    if (node.timed && result.times.get() != Py_None) {
        Ref times = Ref::steal(times_of(node));
        if (!times || PyDict_SetItem(result.times.get(), rel, times.get()) < 0) return -1;
    }
    size_t next_below = 0;
    const char* rel_bytes = node.path.data() + node.rel_at;
    size_t rel_len = node.is_root ? 0 : node.path.size() - 1 - node.rel_at;
    for (size_t i = 0; i < node.entries.size(); i++) {
        const Entry& entry = node.entries[i];
        const char* name = node.names.data() + entry.name_at;
        if (entry.name_len == 4 && std::memcmp(name, ".git", 4) == 0 &&
            PySet_Add(result.holding_git.get(), rel) < 0) {
            return -1;
        }
        text.clear();
        if (rel_len && (!text.append(rel_bytes, rel_len) || !text.push('/'))) {
            PyErr_NoMemory();
            return -1;
        }
        if (!text.append(name, entry.name_len)) {
            PyErr_NoMemory();
            return -1;
        }
        Ref item = Ref::steal(
            PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        if (!item || PyList_Append(result.entries.get(), item.get()) < 0) return -1;
        if (entry.in_dirs && PySet_Add(result.dirs.get(), item.get()) < 0) return -1;
        if (entry.kind != kFile && entry.kind != kDir) {
            Ref record = Ref::steal(kind_record(node, entry));
            if (!record || PyDict_SetItem(result.kinds.get(), item.get(), record.get()) < 0)
                return -1;
        }
        // the nodes below are in the order of their entries
        if (next_below < node.below.size()) {
            Node* below = node.below[next_below];
            size_t below_len = below->path.size() - 1 - below->rel_at;
            if (below_len == text.size() &&
                std::memcmp(below->path.data() + below->rel_at, text.data(), below_len) == 0) {
                below->rel_text = item.get();  // the entries list holds it
                next_below++;
            }
        }
    }
    if (node.stop_errno && !todo.push(Step{&node, true})) {
        PyErr_NoMemory();
        return -1;
    }
    for (size_t i = node.below.size(); i-- > 0;) {
        if (!todo.push(Step{node.below[i], false})) {
            PyErr_NoMemory();
            return -1;
        }
    }
    return 0;
}

int cpu_count() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

// The types whose methods and attributes the Python walk reaches (os.DirEntry,
// os.scandir's iterator, os.stat_result), each with its namespace as it was
// recorded and the version tag it had then: an assignment to any of their
// attributes changes the tag, and the namespace is then compared again (a
// patch undone leaves the same objects in it). Made by the first watch() and
// kept for the process; armed while a watch() recorded all its types.
constexpr guards::Capacity kTypesWatched{.types = 4};
guards::Snapshot<kTypesWatched>* watched = nullptr;
bool armed = false;
// The os.scandir the walk stands in for; where an audit hook is installed it
// is called for each directory, so that its event and errors are its own.
PyObject* recorded_scandir = nullptr;

// Names made at import.
PyObject* name_close = nullptr;
PyObject* name_is_set = nullptr;

bool types_unchanged() {
    if (!armed) return false;
    return watched->unchanged() || guards::declined(guards::Declined::ScanTypesChanged);
}

void forget_watched() {
    armed = false;
    if (watched) watched->clear();
    Py_CLEAR(recorded_scandir);
}

}  // namespace

PyObject* scan_watch(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 5 || !PyCallable_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "watch(scandir, *types) takes at most 4 types");
        return nullptr;
    }
    for (Py_ssize_t i = 1; i < nargs; i++) {
        if (!PyType_Check(args[i])) {
            PyErr_SetString(PyExc_TypeError, "watch() takes types");
            return nullptr;
        }
    }
    forget_watched();
    if (!watched) {
        watched = new (std::nothrow) guards::Snapshot<kTypesWatched>;
        if (!watched) return PyErr_NoMemory();
    }
    for (Py_ssize_t i = 1; i < nargs; i++) {
        PyTypeObject* type = reinterpret_cast<PyTypeObject*>(args[i]);
        // a type without a tag yet (3.13 may give none this early) is compared by
        // its namespace at the first walk, and given one then
        guards::current_tag(type);
        if (!watched->watch(type, guards::Rearm::Namespace)) {
            forget_watched();
            if (PyErr_Occurred()) return nullptr;
            Py_RETURN_NONE;  // nothing to compare with: the walk declines
        }
    }
    armed = nargs > 1;
    Py_INCREF(args[0]);
    recorded_scandir = args[0];
    Py_RETURN_NONE;
}

namespace {

// The OSError raise_os_error raises, as an object (listing_walk keeps the
// errors still due in its list of directories to walk); null with the
// exception set when it could not be made.
PyObject* os_error_object(int err, const char* path, size_t len) {
    raise_os_error(err, path, len);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (!value || !PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(PyExc_OSError))) {
        PyErr_Restore(type, value, traceback);  // the MemoryError of making it
        return nullptr;
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}

// The rest of the walk for the Python walk: what was found, the steps still
// due (with next, when not null, the one to take next) as listing_walk's list
// (relative texts, errors to raise; the last is taken first), the directory
// whose os.scandir call ran, with its iterator and descriptor (None if none),
// and a descriptor of the root. The descriptors are the Python walk's to close
// once the tuple is made.
PyObject* hand_over(Walk& walk, const Result& result, const Array<Step>& todo, const Step* next,
                    PyObject* opened_rel, PyObject* opened, Descriptor& opened_fd) {
    Descriptor root_fd{::fcntl(walk.handles.root_fd(), F_DUPFD_CLOEXEC, 0)};
    if (root_fd.get() < 0) return PyErr_SetFromErrno(PyExc_OSError);
    Ref root_number = Ref::steal(PyLong_FromLong(root_fd.get()));
    if (!root_number) return nullptr;
    Ref due = Ref::steal(PyList_New(0));
    if (!due) return nullptr;
    size_t steps = todo.size() + (next ? 1 : 0);
    for (size_t i = 0; i < steps; i++) {
        const Step& step = i < todo.size() ? todo[i] : *next;
        const Node& node = *step.node;
        Ref item;
        if (step.stop) {
            const Entry& entry = node.entries[node.stop_entry];
            Bytes path;
            if (!join_path(path, node, node.names.data() + entry.name_at, entry.name_len))
                return PyErr_NoMemory();
            item = Ref::steal(os_error_object(node.stop_errno, path.data(), path.size() - 1));
        } else {
            item = Ref::borrow(node.is_root ? result.empty.get() : node.rel_text);
        }
        if (!item || PyList_Append(due.get(), item.get()) < 0) return nullptr;
    }
    Ref rest = Ref::borrow(Py_None);
    if (opened) {
        Ref number = Ref::steal(PyLong_FromLong(opened_fd.get()));
        if (!number) return nullptr;
        rest = Ref::steal(PyTuple_Pack(3, opened_rel, opened, number.get()));
        if (!rest) return nullptr;
    }
    PyObject* handed = PyTuple_Pack(
        9, result.entries.get(), result.dirs.get(), result.scanned.get(), result.holding_git.get(),
        due.get(), rest.get(), root_number.get(), result.times.get(), result.kinds.get());
    if (handed) {
        root_fd.release();
        if (opened) opened_fd.release();
    }
    return handed;
}

// The exception a walk raises when its cancel flag is set.
PyObject* cancelled_error = nullptr;

// Whether the caller's flag (anything with is_set()) says stop; true with an
// exception set: Cancelled, or what asking raised.
bool is_cancelled(PyObject* cancel) {
    Ref set = Ref::steal(PyObject_CallMethodNoArgs(cancel, name_is_set));
    if (!set) return true;
    int truth = PyObject_IsTrue(set.get());
    if (truth < 0) return true;
    if (truth) PyErr_SetString(cancelled_error, "the walk was cancelled");
    return truth != 0;
}

// How many threads read ahead in the last walk (for the tests: 0 where a hook
// was installed as it began).
int last_workers = 0;

// root_fd: a descriptor of the root to walk from (the caller's; the walk uses
// a copy), or -1 to open root's path.
// record: null, or (watch_fd, mask): each directory's times recorded as it is
// read, after an inotify watch with that mask is added on it (watch_fd >= 0).
PyObject* walk_tree(PyObject* root, bool follows, long workers, PyObject* cancel, int root_fd,
                    PyObject* record) {
    Walk walk;
    walk.follows = follows;
    if (record) {
        unsigned long mask = 0;
        if (!PyArg_ParseTuple(record, "ik:walk", &walk.watch_fd, &mask)) return nullptr;
        walk.watch_mask = static_cast<uint32_t>(mask);
        walk.record = true;
    }
    PyObject* converted = nullptr;
    if (!PyUnicode_FSConverter(root, &converted)) return nullptr;  // a NUL: listing_walk's check
    Ref root_bytes = Ref::steal(converted);
    const char* root_data = PyBytes_AS_STRING(root_bytes.get());
    size_t root_len = static_cast<size_t>(PyBytes_GET_SIZE(root_bytes.get()));

    bool dot = root_len == 1 && root_data[0] == '.';
    if (!dot && (!walk.base.append(root_data, root_len) ||
                 (root_data[root_len - 1] != '/' && !walk.base.push('/')))) {
        return PyErr_NoMemory();
    }
    Node* top = new (std::nothrow) Node;
    if (!top) return PyErr_NoMemory();
    struct TreeOwner {
        DirHandles& handles;
        Node* node;
        ~TreeOwner() { free_tree(handles, node); }
    } tree{walk.handles, top};
    top->is_root = true;
    top->rel_at = root_len;
    if (!top->path.append(root_data, root_len) || !top->path.push('\0')) return PyErr_NoMemory();
    // The root, opened once: what is below it is opened from its descriptor.
    int root_errno = 0;
    if (root_fd >= 0) {
        root_fd = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
        if (root_fd < 0) return PyErr_SetFromErrno(PyExc_OSError);  // EBADF: not a descriptor
    }
    Py_BEGIN_ALLOW_THREADS;
    root_errno = walk.handles.open_root(top->link, top->path.data(), root_fd);
    Py_END_ALLOW_THREADS;

    Result result;
    result.entries = Ref::steal(PyList_New(0));
    result.dirs = Ref::steal(PySet_New(nullptr));
    result.scanned = Ref::steal(PyDict_New());
    result.holding_git = Ref::steal(PySet_New(nullptr));
    result.empty = Ref::steal(PyUnicode_FromStringAndSize("", 0));
    result.times = walk.record ? Ref::steal(PyDict_New()) : Ref::borrow(Py_None);
    result.kinds = Ref::steal(PyDict_New());
    if (!result.entries || !result.dirs || !result.scanned || !result.holding_git ||
        !result.empty || !result.times || !result.kinds) {
        return nullptr;
    }

    // Read ahead only where no hook can see the reads; the walk turns it off
    // for good once a hook appears (Python code run in between may add one).
    bool hooked = capi::audit_hooked();
    if (!hooked && workers > 0) {
        walk.reading_ahead = true;
        const int most = Walk::kMostWorkers;
        const int wanted = workers < most ? static_cast<int>(workers) : most;
        for (int i = 0; i < wanted; i++) {
            pthread_mutex_lock(&walk.mutex);
            walk.running++;
            pthread_mutex_unlock(&walk.mutex);
            if (PyThread_start_new_thread(worker_main, &walk) == PYTHREAD_INVALID_THREAD_ID) {
                pthread_mutex_lock(&walk.mutex);
                walk.running--;
                pthread_mutex_unlock(&walk.mutex);
                break;
            }
            walk.worker_count++;
        }
    }
    last_workers = walk.worker_count;
    struct WorkerOwner {
        Walk& walk;
        ~WorkerOwner() { stop_workers(walk); }
    } owner{walk};

    Array<Step> todo;
    Bytes text;
    if (root_errno) {  // as os.scandir(root) fails
        if (!is_permission_error(root_errno)) {
            raise_scan_error(root_errno, *top, root);
            return nullptr;
        }
    } else if (!todo.push(Step{top, false})) {
        return PyErr_NoMemory();
    }
    while (!todo.empty()) {
        Step step = todo.back();
        todo.pop();
        if (step.stop) {
            Node& node = *step.node;
            const Entry& entry = node.entries[node.stop_entry];
            Bytes path;
            if (!join_path(path, node, node.names.data() + entry.name_at, entry.name_len))
                return PyErr_NoMemory();
            raise_os_error(node.stop_errno, path.data(), path.size() - 1);
            return nullptr;
        }
        Node& node = *step.node;
        if (PyErr_CheckSignals() < 0) return nullptr;
        // Python code may have run since the last look (here, or while waiting for a read)
        if (cancel && is_cancelled(cancel)) return nullptr;
        // Python code may have run since the last look (here, or while waiting for a read)
        if (!types_unchanged()) {
            Descriptor none{-1};
            return hand_over(walk, result, todo, &step, nullptr, nullptr, none);
        }
        if (!hooked && capi::audit_hooked()) {
            hooked = true;  // from here on each directory is read after its event
            stop_workers(walk);
        }
        int fd = -1;
        if (hooked) {
            if (!recorded_scandir) return PyErr_Format(PyExc_RuntimeError, "walk() before watch()");
            // opened by descriptor as the Python walk opens it, then os.scandir(fd)
            // itself, for its event and errors; its iterator is closed unread unless
            // its hook changed what the Python walk relies on
            node.forget(walk.handles);
            node.state = State::kQueued;
            fd = open_node(walk, node);
            if (fd < 0) {
                if (is_permission_error(-fd)) continue;  // listed as holding nothing
                raise_scan_error(-fd, node, root);
                return nullptr;
            }
            Descriptor owned{fd};
            Ref number = Ref::steal(PyLong_FromLong(fd));
            if (!number) return nullptr;
            Ref opened = Ref::steal(PyObject_CallOneArg(recorded_scandir, number.get()));
            if (!opened) {
                if (!PyErr_ExceptionMatches(PyExc_PermissionError)) return nullptr;
                PyErr_Clear();  // listed as holding nothing
                continue;
            }
            if (!types_unchanged()) {
                PyObject* rel = node.is_root ? result.empty.get() : node.rel_text;
                return hand_over(walk, result, todo, nullptr, rel, opened.get(), owned);
            }
            Ref closed = Ref::steal(PyObject_CallMethodNoArgs(opened.get(), name_close));
            if (!closed) return nullptr;
            fd = owned.release();
        }
        take_node(walk, node, fd);
        if (node.scan_errno) {
            if (is_permission_error(node.scan_errno)) continue;  // listed as holding nothing
            raise_scan_error(node.scan_errno, node, root);
            return nullptr;
        }
        if (take_in(result, node, todo, text) < 0) return nullptr;
    }
    return PyTuple_Pack(6, result.entries.get(), result.dirs.get(), result.scanned.get(),
                        result.holding_git.get(), result.times.get(), result.kinds.get());
}

}  // namespace

PyObject* scan_walk(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 3 || nargs > 6 || !PyUnicode_Check(args[0]) || !PyBool_Check(args[1]) ||
        !PyLong_Check(args[2]) || (nargs >= 5 && !PyLong_Check(args[4])) ||
        (nargs == 6 && args[5] != Py_None && !PyTuple_Check(args[5]))) {
        PyErr_SetString(PyExc_TypeError,
                        "walk(root: str, follows: bool, workers: int, cancel=None, root_fd=-1, "
                        "record=None)");
        return nullptr;
    }
    long workers = PyLong_AsLong(args[2]);
    if (workers == -1 && PyErr_Occurred()) return nullptr;
    PyObject* cancel = nargs >= 4 && args[3] != Py_None ? args[3] : nullptr;
    int root_fd = -1;
    if (nargs >= 5) {
        long fd = PyLong_AsLong(args[4]);
        if (fd == -1 && PyErr_Occurred()) return nullptr;
        if (fd < -1 || fd > INT32_MAX) {
            PyErr_SetString(PyExc_ValueError, "walk(): root_fd is not a descriptor");
            return nullptr;
        }
        root_fd = static_cast<int>(fd);
    }
    PyObject* record = nargs == 6 && args[5] != Py_None ? args[5] : nullptr;
    if (!types_unchanged()) Py_RETURN_NONE;
    return walk_tree(args[0], args[1] == Py_True, workers, cancel, root_fd, record);
}

PyObject* scan_last_workers(PyObject*, PyObject*) {
    return PyLong_FromLong(last_workers);
}

PyObject* scan_cpu_count(PyObject*, PyObject*) {
    return PyLong_FromLong(cpu_count());
}

int tree_walk_exec(PyObject* module) {
    dv_peek_init();
    if (!name_close) name_close = PyUnicode_InternFromString("close");
    if (!name_is_set) name_is_set = PyUnicode_InternFromString("is_set");
    if (!name_close || !name_is_set) return -1;
    if (!kind_other) {
        kind_link_file = PyUnicode_InternFromString("F");
        kind_link_dir = PyUnicode_InternFromString("D");
        kind_link_broken = PyUnicode_InternFromString("L");
        Ref other = Ref::steal(PyUnicode_InternFromString("o"));
        Ref untold = Ref::steal(PyUnicode_InternFromString("?"));
        if (!kind_link_file || !kind_link_dir || !kind_link_broken || !other || !untold) return -1;
        kind_untold = PyTuple_Pack(3, untold.get(), Py_None, Py_None);
        if (!kind_untold) return -1;
        kind_other = PyTuple_Pack(3, other.get(), Py_None, Py_None);
        if (!kind_other) return -1;
    }
    if (!cancelled_error) {
        cancelled_error =
            PyErr_NewException("chat.ask_codebase.tools._listing_scan.Cancelled", nullptr, nullptr);
        if (!cancelled_error) return -1;
    }
    return PyModule_AddObjectRef(module, "Cancelled", cancelled_error);
}

}  // namespace dv
