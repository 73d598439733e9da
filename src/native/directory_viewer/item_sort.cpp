// A stable merge sort of plain paths by their lower-cased string form.
#include "directory_viewer/item_sort.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "directory_viewer/fast/fast.hpp"
#include "directory_viewer/names.hpp"

namespace dv {
namespace {

struct Entry {
    PyObject* item;  // borrowed from the list
    PyObject* key;   // owned: the string form itself when ASCII, else its lower()
};

// What str.lower() leaves of a character of a key: keys are either ASCII
// string forms, whose only change is A-Z, or lower()'s own result, which
// holds no A-Z.
inline Py_UCS4 fold(Py_UCS4 c) {
    return c - 'A' < 26u ? c + ('a' - 'A') : c;
}

// The keys compare as the lower-cased strings would (code point order, a
// prefix first), from `skip` on: every key shares its first `skip`
// characters with every other.
class KeyLess {
  public:
    explicit KeyLess(Py_ssize_t skip) : skip_(skip) {}

    bool operator()(PyObject* a, PyObject* b) const {
        const Py_ssize_t na = PyUnicode_GET_LENGTH(a), nb = PyUnicode_GET_LENGTH(b);
        const Py_ssize_t n = na < nb ? na : nb;
        const int ka = PyUnicode_KIND(a), kb = PyUnicode_KIND(b);
        if (ka == PyUnicode_1BYTE_KIND && kb == PyUnicode_1BYTE_KIND) {
            const auto* pa = static_cast<const unsigned char*>(PyUnicode_DATA(a));
            const auto* pb = static_cast<const unsigned char*>(PyUnicode_DATA(b));
            Py_ssize_t i = skip_;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            // Keys that differ far in share a long directory part: eight
            // characters at a time up to the first that differs, then folded.
            while (i + 8 <= n) {
                std::uint64_t x, y;
                std::memcpy(&x, pa + i, 8);
                std::memcpy(&y, pb + i, 8);
                if (x == y) {
                    i += 8;
                    continue;
                }
                i += __builtin_ctzll(x ^ y) >> 3;
                const Py_UCS4 ca = fold(pa[i]), cb = fold(pb[i]);
                if (ca != cb) return ca < cb;
                ++i;
            }
#endif
            for (; i < n; ++i) {
                if (pa[i] == pb[i]) continue;
                const Py_UCS4 ca = fold(pa[i]), cb = fold(pb[i]);
                if (ca != cb) return ca < cb;
            }
            return na < nb;
        }
        const void* da = PyUnicode_DATA(a);
        const void* db = PyUnicode_DATA(b);
        for (Py_ssize_t i = skip_; i < n; ++i) {
            const Py_UCS4 ca = fold(PyUnicode_READ(ka, da, i)),
                          cb = fold(PyUnicode_READ(kb, db, i));
            if (ca != cb) return ca < cb;
        }
        return na < nb;
    }

  private:
    Py_ssize_t skip_;
};

// How many leading characters every key shares with the first one.
Py_ssize_t shared_prefix(const Entry* entries, Py_ssize_t n) {
    if (n == 0) return 0;
    PyObject* first = entries[0].key;
    Py_ssize_t prefix = PyUnicode_GET_LENGTH(first);
    const int kind = PyUnicode_KIND(first);
    const void* data = PyUnicode_DATA(first);
    for (Py_ssize_t i = 1; i < n && prefix > 0; ++i) {
        PyObject* key = entries[i].key;
        const int k = PyUnicode_KIND(key);
        const void* d = PyUnicode_DATA(key);
        const Py_ssize_t limit = std::min(prefix, PyUnicode_GET_LENGTH(key));
        Py_ssize_t j = 0;
        if (k == PyUnicode_1BYTE_KIND && kind == PyUnicode_1BYTE_KIND) {
            const auto* a = static_cast<const unsigned char*>(data);
            const auto* b = static_cast<const unsigned char*>(d);
            while (j < limit && a[j] == b[j]) ++j;
        } else {
            while (j < limit && PyUnicode_READ(kind, data, j) == PyUnicode_READ(k, d, j)) ++j;
        }
        prefix = j;
    }
    return prefix;
}

// Stable: of two equal keys the one from the left run goes first.
void merge_sort(Entry* entries, Entry* scratch, Py_ssize_t n, const KeyLess& less) {
    if (n < 16) {
        for (Py_ssize_t i = 1; i < n; ++i) {
            const Entry moving = entries[i];
            Py_ssize_t j = i;
            for (; j > 0 && less(moving.key, entries[j - 1].key); --j) entries[j] = entries[j - 1];
            entries[j] = moving;
        }
        return;
    }
    const Py_ssize_t half = n / 2;
    merge_sort(entries, scratch, half, less);
    merge_sort(entries + half, scratch, n - half, less);
    if (!less(entries[half].key, entries[half - 1].key)) return;  // already in order
    std::memcpy(scratch, entries, sizeof(Entry) * half);
    Py_ssize_t left = 0, right = half, out = 0;
    while (left < half && right < n) {
        if (less(entries[right].key, scratch[left].key))
            entries[out++] = entries[right++];
        else
            entries[out++] = scratch[left++];
    }
    while (left < half) entries[out++] = scratch[left++];
}

// The entries and the scratch space of one sort, from the interpreter's
// allocator, so that memory tracing sees them as it sees list.sort's.
class Entries {
  public:
    explicit Entries(Py_ssize_t n)
        : data_(static_cast<Entry*>(PyMem_Malloc(sizeof(Entry) * (n + n / 2 + 1)))) {}
    Entries(const Entries&) = delete;
    Entries& operator=(const Entries&) = delete;
    ~Entries() {
        for (Py_ssize_t i = 0; i < made_; ++i) Py_DECREF(data_[i].key);
        PyMem_Free(data_);
    }
    Entry* get() const { return data_; }
    Entry* scratch(Py_ssize_t n) const { return data_ + n; }
    void made(Py_ssize_t count) { made_ = count; }

  private:
    Entry* data_;
    Py_ssize_t made_ = 0;
};

// The collector is held off while the keys are made, so that no finaliser
// can run and change what the native steps rely on; when it would have run
// is not something the sort promises, and it runs at the next allocation.
class CollectorPause {
  public:
    CollectorPause() : was_enabled_(PyGC_Disable()) {}
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }

  private:
    int was_enabled_;
};

}  // namespace

plain::Result<void> sort_plain_items(PyObject* items) {
    using R = plain::Result<void>;
    if (!PyList_CheckExact(items) || !plain::pathlib_unchanged()) return R::generic();
    const Py_ssize_t n = PyList_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!plain::is_plain(PyList_GET_ITEM(items, i))) return R::generic();
    if (n < 2) {
        // list.sort still calls the key on a single item.
        if (n == 1 && plain::str(PyList_GET_ITEM(items, 0)).failed()) return R::error();
        return R::done();
    }
    Entries entries(n);
    if (!entries.get()) {
        PyErr_NoMemory();
        return R::error();
    }
    Entry* e = entries.get();
    {
        // From here on no Python code runs: the list, the items and pathlib
        // stay as they were checked, and nothing can see the list while it
        // is sorted.
        CollectorPause pause;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(items, i);
            plain::Result<Ref> made = plain::str(item);
            if (made.failed()) return R::error();
            Ref text = std::move(made.value);
            PyObject* key;
            if (PyUnicode_IS_ASCII(text.get())) {
                key = text.release();
            } else {
                PyObject* args[] = {text.get()};
                key = PyObject_VectorcallMethod(names.lower.get(), args,
                                                1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
                if (!key) return R::error();
            }
            e[i] = Entry{item, key};
            entries.made(i + 1);
        }
    }
    merge_sort(e, entries.scratch(n), n, KeyLess(shared_prefix(e, n)));
    PyObject** slots = reinterpret_cast<PyListObject*>(items)->ob_item;
    for (Py_ssize_t i = 0; i < n; ++i) slots[i] = e[i].item;
    return R::done();
}

}  // namespace dv
