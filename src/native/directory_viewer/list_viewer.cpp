// ListViewer: selects a depth-limited page of the items and renders it as text.
#include <algorithm>
#include <climits>
#include <cstring>

#include "common/guards/reads.hpp"
#include "common/object_calls.hpp"
#include "directory_viewer/fast/fast.hpp"
#include "directory_viewer/globals.hpp"
#include "directory_viewer/name_escape.hpp"
#include "directory_viewer/names.hpp"
#include "directory_viewer/viewers.hpp"

namespace dv {
namespace {

// `len(item.relative_to(self.root_path).parts)`, or -1 on an error.
Py_ssize_t item_depth(PyObject* self, PyObject* item) {
    Ref relpath = relative_to_root(self, item);
    if (!relpath) return -1;
    Ref parts = get_attr(relpath.get(), names.parts);
    if (!parts) return -1;
    return PyObject_Length(parts.get());
}

// One generic step of the depth filter: kept when `len(...) <= depth`.
int keep_within(PyObject* kept, PyObject* item, Py_ssize_t length, long long limit, int overflow) {
    const bool within = overflow > 0 || (overflow == 0 && length <= limit);
    return within ? PyList_Append(kept, item) : 0;
}

// The items no deeper than depth, an exact int. A plain item below a plain
// root has its depth counted natively; any other takes the generic way, and
// after it (or after signal handlers had a chance to run) everything the
// native count relies on is checked again.
Ref items_within(PyObject* self, PyObject* depth) {
    Ref items = get_attr(self, names.items);
    if (!items) return {};
    // Both sides of `len(...) <= depth` are exact ints, so comparing in C
    // gives what the interpreter's comparison would.
    int overflow = 0;
    const long long limit = PyLong_AsLongLongAndOverflow(depth, &overflow);
    if (limit == -1 && PyErr_Occurred()) return {};
    Ref kept = Ref::steal(PyList_New(0));
    if (!kept) return {};
    guards::SignalPoll signals;
    if (!PyList_CheckExact(items.get())) {
        ForEach each(items.get());
        if (each.failed()) return {};
        while (Ref item = each.next()) {
            const Py_ssize_t length = item_depth(self, item.get());
            if (length < 0 || keep_within(kept.get(), item.get(), length, limit, overflow) < 0 ||
                signals.tick() < 0)
                return {};
        }
        if (PyErr_Occurred()) return {};
        return kept;
    }
    // An exact list, walked by index as its iterator walks it, re-reading its size.
    PyObject* list = items.get();
    plain::Root root;
    bool recheck = true;
    Py_ssize_t index = 0;
    while (index < PyList_GET_SIZE(list)) {
        if (recheck) {
            // root_path is an instance attribute: reading it runs no code, and
            // until some code runs it cannot change, so one read serves all
            // native steps up to then.
            root.clear();
            if (plain::pathlib_unchanged() &&
                plain::is_plain_instance_attribute(self, names.root_path.get())) {
                Ref current = get_attr(self, names.root_path);
                if (!current) PyErr_Clear();           // the generic step raises it in its place
                if (current) root.set(current.get());  // generic: the root stays cleared
            }
            recheck = false;
        }
        if (root) {
            // No code runs in this stretch until a signal check: the list and
            // its items stay as they are, so they are read without taking
            // references, and the items' memory is only read, never written.
            PyObject* const* slots = reinterpret_cast<PyListObject*>(list)->ob_item;
            const Py_ssize_t size = PyList_GET_SIZE(list);
            while (index < size) {
                plain::prefetch_for_depth(root, slots, index, size);
                PyObject* item = slots[index];
                const plain::Result<Py_ssize_t> length = plain::relative_depth(root, item);
                if (!length.is_done()) break;  // the generic step below takes this item
                ++index;
                if (keep_within(kept.get(), item, length.value, limit, overflow) < 0) return {};
                const int polled = signals.tick();
                if (polled < 0) return {};
                if (polled) {
                    recheck = true;
                    break;
                }
            }
            if (recheck || index >= size) continue;
        }
        Ref item = Ref::borrow(PyList_GET_ITEM(list, index++));
        const Py_ssize_t length = item_depth(self, item.get());
        if (length < 0 || keep_within(kept.get(), item.get(), length, limit, overflow) < 0 ||
            signals.tick() < 0)
            return {};
        recheck = true;
    }
    return kept;
}

// `items[page * page_size : (page + 1) * page_size]`
Ref page_slice(PyObject* items, PyObject* page_size, PyObject* page) {
    Ref start = Ref::steal(PyNumber_Multiply(page, page_size));
    if (!start) return {};
    Ref next_page = Ref::steal(PyNumber_Add(page, shared.one.get()));
    if (!next_page) return {};
    Ref stop = Ref::steal(PyNumber_Multiply(next_page.get(), page_size));
    if (!stop) return {};
    PyMappingMethods* mapping = Py_TYPE(items)->tp_as_mapping;
    if (!mapping || !mapping->mp_subscript) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(items)->tp_name);
        return {};
    }
    Ref slice = Ref::steal(PySlice_New(start.get(), stop.get(), nullptr));
    if (!slice) return {};
    return Ref::steal(mapping->mp_subscript(items, slice.get()));
}

// Builds the page text in one growing buffer, so its cost is linear in its length.
class TextWriter {
  public:
    int write(PyObject* text) { return writer_.write(text); }
    // A path or a name (a str), escaped when it holds a control character.
    int write_name(PyObject* text) {
        Ref escaped = escape_name(text);
        return escaped ? write(escaped.get()) : -1;
    }
    // `format(value, "")`, as an f-string replacement field without a spec writes
    // it, as a name.
    int write_formatted_name(PyObject* value) {
        Ref text = Ref::steal(PyObject_Format(value, shared.empty.get()));
        return text ? write_name(text.get()) : -1;
    }
    Ref finish() { return Ref::steal(writer_.finish()); }

  private:
    capi::StrWriter writer_;
};

// Files go to the group of their directory; a directory opens its own group.
// The generic steps, each taking over where the one before left off.
int group_dir(PyObject* groups, PyObject* relpath, int dir) {
    if (!dir) return 0;
    Ref group = Ref::steal(PyObject_GetItem(groups, relpath));
    return group ? 0 : -1;
}

int test_dir(PyObject* groups, PyObject* item, PyObject* relpath) {
    Method is_dir;
    if (is_dir.lookup(item, names.is_dir) < 0) return -1;
    Ref dir_result = is_dir.call();
    if (!dir_result) return -1;
    const int dir = PyObject_IsTrue(dir_result.get());
    return dir < 0 ? -1 : group_dir(groups, relpath, dir);
}

int group_file_or_test_dir(PyObject* groups, PyObject* item, PyObject* relpath, int file) {
    if (!file) return test_dir(groups, item, relpath);
    Ref dir_path = get_attr(relpath, names.parent);
    if (!dir_path) return -1;
    Ref group = Ref::steal(PyObject_GetItem(groups, dir_path.get()));
    if (!group) return -1;
    return append_to(group.get(), relpath, names.append);
}

int test_file(PyObject* groups, PyObject* item, PyObject* relpath) {
    Method is_file;
    if (is_file.lookup(item, names.is_file) < 0) return -1;
    Ref file_result = is_file.call();
    if (!file_result) return -1;
    const int file = PyObject_IsTrue(file_result.get());
    return file < 0 ? -1 : group_file_or_test_dir(groups, item, relpath, file);
}

int add_to_groups(PyObject* self, PyObject* groups, PyObject* item) {
    Ref relpath = relative_to_root(self, item);
    return relpath ? test_file(groups, item, relpath.get()) : -1;
}

// The C type itself, not a class of that name: a static type up to 3.11, and
// from 3.12 a heap type of the _collections module's own (a Python class has
// no module of its definition).
bool is_genuine_defaultdict(PyObject* obj) {
    if (!PyType_Check(obj)) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(obj);
    if (std::strcmp(type->tp_name, "collections.defaultdict") != 0) return false;
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return true;
    PyObject* module = PyType_GetModule(type);
    if (!module) {
        PyErr_Clear();
        return false;
    }
    const char* name = PyModule_GetName(module);
    if (!name) PyErr_Clear();
    return name && std::strcmp(name, "_collections") == 0;
}

// One call's grouping. While every item is a plain path below a plain root
// and everything pathlib's code would reach is unchanged, the steps run
// natively and leave the groups, their keys and the relative paths in the
// state the generic steps would. The first item that cannot go natively, or
// a change seen after the interpreter lock was released, hands the rest of
// the call to the generic steps, from the step where it happened on.
class Grouping {
  public:
    Grouping(PyObject* self, PyObject* groups, bool native)
        : self_(self), groups_(groups), native_(native) {
        if (native_) {
            index_ = Ref::steal(PyDict_New());
            if (!index_) {
                PyErr_Clear();
                native_ = false;
            }
        }
    }

    int add(PyObject* item) {
        const int polled = signals_.tick();
        if (polled < 0) return -1;
        if (polled) recheck_ = true;
        if (native_ && unchanged() && plain::is_plain(item)) {
            Ref current = get_attr(self_, names.root_path);  // an instance attribute: no code runs
            if (!current) return -1;
            if (current.get() == root_.get() || root_.set(current.get()).is_done()) {
                plain::Result<Ref> relpath = plain::relative_path(root_, item);
                if (relpath.is_done()) return add_plain(item, relpath.value.get());
                if (relpath.failed()) return -1;
            }
        }
        native_ = false;
        return add_to_groups(self_, groups_, item);
    }

    // All groups were made natively and nothing changed since.
    bool native() { return native_ && unchanged(); }

  private:
    bool unchanged() {
        if (recheck_) {
            unchanged_ = plain::pathlib_unchanged() &&
                         plain::is_plain_instance_attribute(self_, names.root_path.get());
            root_.clear();
            recheck_ = false;
        }
        return unchanged_;
    }

    // After the stat call, other threads may have run.
    plain::Result<bool> file_test(PyObject* item, plain::FileTest test) {
        const plain::Result<bool> result = plain::file_test(item, test);
        recheck_ = true;
        return result;
    }

    int add_plain(PyObject* item, PyObject* relpath) {
        const plain::Result<bool> file = file_test(item, plain::FileTest::File);
        if (file.failed()) return -1;
        if (!file.is_done()) {
            native_ = false;
            return test_file(groups_, item, relpath);
        }
        if (!unchanged()) {
            native_ = false;
            return group_file_or_test_dir(groups_, item, relpath, file.value);
        }
        if (file.value) {
            plain::Result<Ref> parent = plain::parent(relpath);
            if (parent.failed()) return -1;
            if (!parent.is_done()) {
                native_ = false;
                return group_file_or_test_dir(groups_, item, relpath, 1);
            }
            Ref dir_path = std::move(parent.value);
            const plain::Result<PyObject*> group = group_of(dir_path.get());
            if (group.failed()) return -1;
            if (!group.is_done()) return generic_file(dir_path.get(), relpath);
            return PyList_Append(group.value, relpath);
        }
        const plain::Result<bool> dir = file_test(item, plain::FileTest::Dir);
        if (dir.failed()) return -1;
        if (!dir.is_done()) {
            native_ = false;
            return test_dir(groups_, item, relpath);
        }
        if (!unchanged()) {
            native_ = false;
            return group_dir(groups_, relpath, dir.value);
        }
        if (!dir.value) return 0;
        const plain::Result<PyObject*> group = group_of(relpath);
        if (group.failed()) return -1;
        return group.is_done() ? 0 : generic_dir(relpath);
    }

    int generic_file(PyObject* dir_path, PyObject* relpath) {
        native_ = false;
        Ref group = Ref::steal(PyObject_GetItem(groups_, dir_path));
        return group ? append_to(group.get(), relpath, names.append) : -1;
    }

    int generic_dir(PyObject* relpath) {
        native_ = false;
        return group_dir(groups_, relpath, 1);
    }

    // `groups[key]` for a plain key while every key is a plain path made
    // here: found through an index by the keys' parts, so no key's __eq__
    // needs to run; a new key is hashed as __hash__ does and stored with a
    // new list, as defaultdict(list) stores it (borrowed). Generic when the
    // key cannot be handled so.
    plain::Result<PyObject*> group_of(PyObject* key) {
        using R = plain::Result<PyObject*>;
        const plain::Result<Ref> key_parts = plain::equality_key(key);
        if (key_parts.failed()) return R::error();
        if (!key_parts.is_done()) return R::generic();
        PyObject* parts = key_parts.value.get();
        PyObject* group = PyDict_GetItemWithError(index_.get(), parts);
        if (group) return R::done(group);
        if (PyErr_Occurred()) return R::error();
        const plain::Result<Py_hash_t> hash = plain::hash(key);
        if (hash.failed()) return R::error();
        Ref made = Ref::steal(PyList_New(0));
        if (!made || capi::dict_set_item_known_hash(groups_, key, made.get(), hash.value) < 0 ||
            PyDict_SetItem(index_.get(), parts, made.get()) < 0)
            return R::error();
        return R::done(made.get());  // the groups hold it
    }

    PyObject* self_;
    PyObject* groups_;
    bool native_;
    bool recheck_ = true;
    bool unchanged_ = false;
    plain::Root root_;
    Ref index_;  // tuple of a key's parts -> its group
    guards::SignalPoll signals_;
};

int render_group(TextWriter& text, PyObject* groups, PyObject* key) {
    if (text.write(shared.header_open.get()) < 0 || text.write_formatted_name(key) < 0 ||
        text.write(shared.header_close.get()) < 0)
        return -1;
    Ref files = Ref::steal(PyObject_GetItem(groups, key));
    if (!files) return -1;
    ForEach each(files.get());
    if (each.failed()) return -1;
    while (Ref file = each.next()) {
        Ref name = get_attr(file.get(), names.name);
        if (!name) return -1;
        if (text.write(shared.entry_open.get()) < 0 || text.write_formatted_name(name.get()) < 0 ||
            text.write(shared.entry_close.get()) < 0)
            return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

struct Group {
    PyObject* key;    // borrowed from the groups
    PyObject* files;  // borrowed from the groups
};

// A group array owned for one call.
class GroupArray {
  public:
    explicit GroupArray(Py_ssize_t size)
        : data_(static_cast<Group*>(PyMem_Malloc(sizeof(Group) * (size ? size : 1)))) {}
    GroupArray(const GroupArray&) = delete;
    GroupArray& operator=(const GroupArray&) = delete;
    ~GroupArray() { PyMem_Free(data_); }
    Group* get() const { return data_; }

  private:
    Group* data_;
};

// The rest of visualize for groups that Grouping made natively: every key is
// a plain path below the root, every value the list of its files' relative
// paths. Keys sort by their parts, as their __lt__ compares them (no two are
// equal, so any sort gives sorted()'s order), and render through their
// string form and their files' names, as format() and name give them. A
// change seen after signal handlers ran hands the remaining groups to the
// generic steps.
Ref render_plain(PyObject* groups) {
    const Py_ssize_t count = PyDict_GET_SIZE(groups);
    GroupArray array(count);
    Group* order = array.get();
    if (!order) return Ref::steal(PyErr_NoMemory());
    Py_ssize_t pos = 0, n = 0;
    PyObject *key, *files;
    while (n < count && PyDict_Next(groups, &pos, &key, &files)) order[n++] = Group{key, files};
    bool failed = false;
    std::sort(order, order + n, [&failed](const Group& a, const Group& b) {
        if (failed) return false;
        const plain::Result<bool> less = plain::less(a.key, b.key);
        if (less.is_done()) return less.value;
        const int result = PyObject_RichCompareBool(a.key, b.key, Py_LT);
        if (result < 0) failed = true;
        return result > 0;
    });
    if (failed) return {};

    TextWriter text;
    guards::SignalPoll signals;
    bool native = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!native) {
            if (render_group(text, groups, order[i].key) < 0) return {};
            continue;
        }
        plain::Result<Ref> header = plain::str(order[i].key);
        if (header.failed() || text.write(shared.header_open.get()) < 0 ||
            text.write_name(header.value.get()) < 0 || text.write(shared.header_close.get()) < 0)
            return {};
        PyObject* list = order[i].files;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(list); ++j) {
            PyObject* file = PyList_GET_ITEM(list, j);
            plain::Result<Ref> plain_name = native ? plain::name(file) : plain::Result<Ref>{};
            const bool named = plain_name.is_done();
            Ref name = named ? std::move(plain_name.value) : get_attr(file, names.name);
            if (!name || text.write(shared.entry_open.get()) < 0) return {};
            const int written =
                named ? text.write_name(name.get()) : text.write_formatted_name(name.get());
            if (written < 0 || text.write(shared.entry_close.get()) < 0) return {};
            const int polled = signals.tick();
            if (polled < 0) return {};
            if (polled && !plain::pathlib_unchanged()) native = false;
        }
    }
    return text.finish();
}

}  // namespace

PyObject* list_viewer_get_items_to_show(FunctionObject*, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* depth = args[1];
    PyObject* page_size = args[2];
    PyObject* page = args[3];
    Ref items = depth == Py_None ? get_attr(self, names.items) : items_within(self, depth);
    if (!items) return nullptr;
    if (page_size == Py_None) return items.release();
    return page_slice(items.get(), page_size, page).release();
}

PyObject* list_viewer_visualize(FunctionObject* fn, PyObject* const* args) {
    PyObject* self = args[0];
    // self._get_items_to_show(depth=depth, page_size=page_size, page=page); args holds
    // self and then the three values in keyword order.
    Ref page_items = Ref::steal(PyObject_VectorcallMethod(names._get_items_to_show.get(), args, 1,
                                                          shared.kwnames_view.get()));
    if (!page_items) return nullptr;

    Ref group_type = lookup_global(fn->globals, names.defaultdict.get());
    if (!group_type) return nullptr;
    Ref groups = call_one(group_type.get(), reinterpret_cast<PyObject*>(&PyList_Type));
    if (!groups) return nullptr;
    Grouping grouping(
        self, groups.get(),
        is_genuine_defaultdict(group_type.get()) && PyList_CheckExact(page_items.get()));
    {
        ForEach each(page_items.get());
        if (each.failed()) return nullptr;
        while (Ref item = each.next())
            if (grouping.add(item.get()) < 0) return nullptr;
        if (PyErr_Occurred()) return nullptr;
    }
    if (grouping.native()) return render_plain(groups.get()).release();

    Ref key_view = Ref::steal(PyObject_CallMethodNoArgs(groups.get(), names.keys.get()));
    if (!key_view) return nullptr;
    Ref keys = Ref::steal(PySequence_List(key_view.get()));
    if (!keys || PyList_Sort(keys.get()) < 0) return nullptr;

    TextWriter text;
    // keys is private to this call, so it cannot change under the loop.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i)
        if (render_group(text, groups.get(), PyList_GET_ITEM(keys.get(), i)) < 0) return nullptr;
    return text.finish().release();
}

}  // namespace dv
