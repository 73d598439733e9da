// listing.pages._cut: each entry adds its line (and its line of what is below
// it, for a directory at the depth limit), and the header of its group where
// the page has none yet; with collapse N, a group's lines past its first N add
// to the line that says how many more instead. A page ends before the entry
// that would take it past a budget, and holds at least one. A plain file's line ("- `name`\n")
// and a header of a name with nothing to escape ("\n`group`:\n") are written
// here; every other line is written by the Python function given for it, so
// that the texts measured are the renderer's.
#include "listing_scan/page_cut.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/ref.hpp"
#include "listing_scan/line_costs.hpp"

namespace dv {
namespace {

// Code points, grown as needed; a failed growth says so.
class Line {
  public:
    Line() = default;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line() { std::free(data_); }

    void clear() noexcept { size_ = 0; }
    [[nodiscard]] bool add(const char* ascii) {
        for (; *ascii; ascii++) {
            if (!push(static_cast<unsigned char>(*ascii))) return false;
        }
        return true;
    }
    [[nodiscard]] bool add(PyObject* text, Py_ssize_t start, Py_ssize_t stop) {
        int kind = PyUnicode_KIND(text);
        const void* data = PyUnicode_DATA(text);
        for (Py_ssize_t i = start; i < stop; i++) {
            if (!push(PyUnicode_READ(kind, data, i))) return false;
        }
        return true;
    }
    const Py_UCS4* data() const noexcept { return data_; }
    Py_ssize_t size() const noexcept { return static_cast<Py_ssize_t>(size_); }

  private:
    bool push(Py_UCS4 c) {
        if (size_ == capacity_) {
            size_t capacity = capacity_ ? capacity_ * 2 : 256;
            void* grown = std::realloc(data_, capacity * sizeof(Py_UCS4));
            if (!grown) return false;
            data_ = static_cast<Py_UCS4*>(grown);
            capacity_ = capacity;
        }
        data_[size_++] = c;
        return true;
    }

    Py_UCS4* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

// Whether escape_name writes text[start, stop) as it stands (listing.pages._NEEDS_ESCAPE).
bool plain(PyObject* text, Py_ssize_t start, Py_ssize_t stop) {
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = start; i < stop; i++) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 ||
            (c >= 0xdc80 && c <= 0xdcff))
            return false;
    }
    return true;
}

struct Size {
    long long chars = 0, tokens = 0;
};

// A group's header size, the page it was last counted in and its lines there.
struct Group {
    Size header;
    Py_ssize_t page;
    Py_ssize_t lines;
};

// The groups by number, grown as needed.
class Groups {
  public:
    Groups() = default;
    Groups(const Groups&) = delete;
    Groups& operator=(const Groups&) = delete;
    ~Groups() { std::free(data_); }

    [[nodiscard]] bool push(const Size& header) {
        if (size_ == capacity_) {
            size_t capacity = capacity_ ? capacity_ * 2 : 64;
            void* grown = std::realloc(data_, capacity * sizeof(Group));
            if (!grown) return false;
            data_ = static_cast<Group*>(grown);
            capacity_ = capacity;
        }
        data_[size_++] = Group{header, -1, 0};
        return true;
    }
    Py_ssize_t size() const noexcept { return static_cast<Py_ssize_t>(size_); }
    Group& operator[](Py_ssize_t i) const noexcept { return data_[i]; }

  private:
    Group* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

struct Cut {
    const EstimateWeights* weights;  // null: tokens are not counted
    Line line;

    void measure_line(Size& size) const {
        size.chars += line.size();
        if (weights) size.tokens += estimate_cost(line.data(), line.size(), *weights);
    }
    // The size of a text a Python function wrote for arg: true, or false with the
    // exception set.
    bool measure_call(PyObject* write, PyObject* arg, Size& size) const {
        Ref text = Ref::steal(PyObject_CallOneArg(write, arg));
        if (!text) return false;
        if (!PyUnicode_Check(text.get())) {
            PyErr_SetString(PyExc_TypeError, "cut_pages(): a line must be str");
            return false;
        }
        size.chars += PyUnicode_GET_LENGTH(text.get());
        if (weights) size.tokens += estimate_cost(text.get(), *weights);
        return true;
    }
};

bool is_ascii(PyObject* text, const char* ascii) {
    return PyUnicode_Check(text) && PyUnicode_CompareWithASCIIString(text, ascii) == 0;
}

// A room: None (no budget), or an int.
bool read_room(PyObject* value, bool& has, long long& room) {
    has = value != Py_None;
    if (!has) return true;
    room = PyLong_AsLongLong(value);
    return !(room == -1 && PyErr_Occurred());
}

}  // namespace

PyObject* listing_cut_pages(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 10 || !PyList_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError,
                        "cut_pages(entries: list, page_size, char_room, token_room, weights, "
                        "entry_line, header_line, below_line, collapse, more_line)");
        return nullptr;
    }
    PyObject* entries = args[0];
    PyObject *entry_line = args[5], *header_line = args[6], *below_line = args[7];
    PyObject* more_line = args[9];
    long long page_size = 0, char_room = 0, token_room = 0, collapse = 0;
    bool paged = false, by_chars = false, by_tokens = false, collapsing = false;
    if (!read_room(args[1], paged, page_size) || !read_room(args[2], by_chars, char_room) ||
        !read_room(args[3], by_tokens, token_room) || !read_room(args[8], collapsing, collapse))
        return nullptr;
    if ((paged && page_size < 1) || (collapsing && collapse < 0)) {
        PyErr_SetString(PyExc_ValueError, "cut_pages(): page_size 1 or more, collapse 0 or more");
        return nullptr;
    }
    EstimateWeights weights;
    if (by_tokens && !read_estimate_weights(args[4], weights)) return nullptr;
    Cut cut{by_tokens ? &weights : nullptr, {}};

    // Each entry's group (a number, the same for the same text) and what it adds
    // besides its group's header. Python code runs for the lines written in Python:
    // the entries are taken from a copy of the list, each held while it is read.
    Ref items = Ref::steal(PyList_AsTuple(entries));
    if (!items) return nullptr;
    Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    struct Measured {
        Size line, below;  // its line's size (none for a header), its line of what is below
        bool is_line;
        Py_ssize_t group;
    };
    Measured* measured = static_cast<Measured*>(std::malloc((n ? n : 1) * sizeof(Measured)));
    if (!measured) return PyErr_NoMemory();
    struct Freed {
        void* p;
        ~Freed() { std::free(p); }
    } freed_measured{measured};
    Ref numbers = Ref::steal(PyDict_New());  // group text -> its number in groups
    if (!numbers) return nullptr;
    Groups groups;
    Ref last_group;  // the text of the entry before's group
    Py_ssize_t last_number = -1;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* entry = PyTuple_GET_ITEM(items.get(), i);
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 4 ||
            !PyUnicode_Check(PyTuple_GET_ITEM(entry, 0))) {
            PyErr_SetString(PyExc_TypeError, "cut_pages(): entries must be Entry tuples");
            return nullptr;
        }
        PyObject* path = PyTuple_GET_ITEM(entry, 0);
        PyObject* kind = PyTuple_GET_ITEM(entry, 1);
        PyObject* below = PyTuple_GET_ITEM(entry, 2);
        PyObject* target = PyTuple_GET_ITEM(entry, 3);
        Py_ssize_t length = PyUnicode_GET_LENGTH(path);
        Py_ssize_t slash = PyUnicode_FindChar(path, '/', 0, length, -1);
        if (slash == -2) return nullptr;
        bool header = target == Py_None && is_ascii(kind, "dir");
        Measured& m = measured[i];
        m.line = m.below = Size{};
        m.is_line = !header;
        Size& adds = m.line;
        if (!header) {
            if (target == Py_None && is_ascii(kind, "file") && plain(path, slash + 1, length)) {
                cut.line.clear();
                if (!cut.line.add("- `") || !cut.line.add(path, slash + 1, length) ||
                    !cut.line.add("`\n"))
                    return PyErr_NoMemory();
                cut.measure_line(adds);
            } else if (!cut.measure_call(entry_line, entry, adds)) {
                return nullptr;
            }
        }
        if (below != Py_None && !cut.measure_call(below_line, below, m.below)) return nullptr;
        // the group: the directory's own path for a header, else the one above ("." at the top)
        Py_ssize_t end = header ? length : slash;
        Ref group;
        if (end < 0) {
            group = Ref::steal(PyUnicode_FromString("."));
        } else if (last_group && PyUnicode_GET_LENGTH(last_group.get()) == end &&
                   PyUnicode_Tailmatch(path, last_group.get(), 0, end, -1) == 1) {
            measured[i].group = last_number;  // most often the entry before's
            continue;
        } else {
            group = Ref::steal(PyUnicode_Substring(path, 0, end));
        }
        if (!group) return nullptr;
        PyObject* known = PyDict_GetItemWithError(numbers.get(), group.get());
        Py_ssize_t number;
        if (known) {
            number = PyLong_AsSsize_t(known);
        } else {
            if (PyErr_Occurred()) return nullptr;
            number = groups.size();
            Size size;
            if (plain(group.get(), 0, PyUnicode_GET_LENGTH(group.get()))) {
                cut.line.clear();
                if (!cut.line.add("\n`") ||
                    !cut.line.add(group.get(), 0, PyUnicode_GET_LENGTH(group.get())) ||
                    !cut.line.add("`:\n"))
                    return PyErr_NoMemory();
                cut.measure_line(size);
            } else if (!cut.measure_call(header_line, group.get(), size)) {
                return nullptr;
            }
            if (!groups.push(size)) return PyErr_NoMemory();
            Ref key = Ref::steal(PyLong_FromSsize_t(number));
            if (!key || PyDict_SetItem(numbers.get(), group.get(), key.get()) < 0) return nullptr;
        }
        measured[i].group = number;
        last_group = std::move(group);
        last_number = number;
    }

    // The sizes of the lines that say how many more a collapsed group holds, by that
    // number, each measured when first needed.
    Size* more = nullptr;
    if (collapsing) {
        more = static_cast<Size*>(std::malloc((n + 1) * sizeof(Size)));
        if (!more) return PyErr_NoMemory();
        for (Py_ssize_t k = 0; k <= n; k++) more[k].chars = -1;
        more[0] = Size{};  // no line
    }
    Freed freed_more{more};
    auto more_size = [&](Py_ssize_t k, Size& size) {
        if (more[k].chars < 0) {
            Ref number = Ref::steal(PyLong_FromSsize_t(k));
            Size measured_size;
            if (!number || !cut.measure_call(more_line, number.get(), measured_size)) return false;
            more[k] = measured_size;
        }
        size = more[k];
        return true;
    };

    Ref pages = Ref::steal(PyList_New(0));
    if (!pages) return nullptr;
    Py_ssize_t start = 0, page = 0;
    while (start < n || page == 0) {
        long long chars = 0, tokens = 0;
        Py_ssize_t stop = start;
        Py_ssize_t last =
            paged && page_size < n - start ? start + static_cast<Py_ssize_t>(page_size) : n;
        while (stop < last) {
            const Measured& m = measured[stop];
            Size grow = m.below;
            Group& group = groups[m.group];
            Py_ssize_t lines = group.page == page ? group.lines : 0;
            if (group.page != page) {
                grow.chars += group.header.chars;
                grow.tokens += group.header.tokens;
            }
            if (m.is_line) {
                if (!collapsing || lines < collapse) {
                    grow.chars += m.line.chars;
                    grow.tokens += m.line.tokens;
                } else {  // the line that says how many more grows instead
                    Size now, before;
                    if (!more_size(lines + 1 - static_cast<Py_ssize_t>(collapse), now) ||
                        !more_size(lines - static_cast<Py_ssize_t>(collapse), before))
                        return nullptr;
                    grow.chars += now.chars - before.chars;
                    grow.tokens += now.tokens - before.tokens;
                }
                lines++;
            }
            if (stop > start && ((by_chars && chars + grow.chars > char_room) ||
                                 (by_tokens && tokens + grow.tokens > token_room)))
                break;
            group.page = page;
            group.lines = lines;
            chars += grow.chars;
            tokens += grow.tokens;
            stop++;
        }
        Ref range = Ref::steal(Py_BuildValue("(nn)", start, stop));
        if (!range || PyList_Append(pages.get(), range.get()) < 0) return nullptr;
        start = stop;
        page++;
    }
    return pages.release();
}

}  // namespace dv
