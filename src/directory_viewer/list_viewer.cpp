// ListViewer: selects a depth-limited page of the items and renders it as text.
#include <climits>

#include "globals.hpp"
#include "names.hpp"
#include "object_calls.hpp"
#include "viewers.hpp"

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

// The items no deeper than depth, an exact int.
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
    ForEach each(items.get());
    if (each.failed()) return {};
    while (Ref item = each.next()) {
        const Py_ssize_t length = item_depth(self, item.get());
        if (length < 0) return {};
        const bool within = overflow > 0 || (overflow == 0 && length <= limit);
        if (within && PyList_Append(kept.get(), item.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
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
// _PyUnicodeWriter is private API (Include/cpython/unicodeobject.h), used
// because the public calls offer no growing buffer; 3.12 keeps it unchanged,
// and 3.14 adds the public PyUnicodeWriter_* calls that replace it.
class TextWriter {
  public:
    TextWriter() {
        _PyUnicodeWriter_Init(&writer_);
        writer_.overallocate = 1;
    }
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;
    ~TextWriter() {
        if (!finished_) _PyUnicodeWriter_Dealloc(&writer_);
    }
    int write(PyObject* text) { return _PyUnicodeWriter_WriteStr(&writer_, text); }
    // `format(value, "")`, as an f-string replacement field without a spec writes it.
    int write_formatted(PyObject* value) {
        Ref text = Ref::steal(PyObject_Format(value, shared.empty.get()));
        return text ? write(text.get()) : -1;
    }
    Ref finish() {
        finished_ = true;
        return Ref::steal(_PyUnicodeWriter_Finish(&writer_));
    }

  private:
    _PyUnicodeWriter writer_;
    bool finished_ = false;
};

// Files go to the group of their directory; a directory opens its own group.
int add_to_groups(PyObject* self, PyObject* groups, PyObject* item) {
    Ref relpath = relative_to_root(self, item);
    if (!relpath) return -1;

    Method is_file;
    if (is_file.lookup(item, names.is_file) < 0) return -1;
    Ref file_result = is_file.call();
    if (!file_result) return -1;
    const int file = PyObject_IsTrue(file_result.get());
    if (file < 0) return -1;
    if (file) {
        Ref dir_path = get_attr(relpath.get(), names.parent);
        if (!dir_path) return -1;
        Ref group = Ref::steal(PyObject_GetItem(groups, dir_path.get()));
        if (!group) return -1;
        return append_to(group.get(), relpath.get(), names.append);
    }

    Method is_dir;
    if (is_dir.lookup(item, names.is_dir) < 0) return -1;
    Ref dir_result = is_dir.call();
    if (!dir_result) return -1;
    const int dir = PyObject_IsTrue(dir_result.get());
    if (dir <= 0) return dir;
    Ref group = Ref::steal(PyObject_GetItem(groups, relpath.get()));
    return group ? 0 : -1;
}

int render_group(TextWriter& text, PyObject* groups, PyObject* key) {
    if (text.write(shared.header_open.get()) < 0 || text.write_formatted(key) < 0 ||
        text.write(shared.header_close.get()) < 0)
        return -1;
    Ref files = Ref::steal(PyObject_GetItem(groups, key));
    if (!files) return -1;
    ForEach each(files.get());
    if (each.failed()) return -1;
    while (Ref file = each.next()) {
        Ref name = get_attr(file.get(), names.name);
        if (!name) return -1;
        if (text.write(shared.entry_open.get()) < 0 || text.write_formatted(name.get()) < 0 ||
            text.write(shared.entry_close.get()) < 0)
            return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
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
    {
        ForEach each(page_items.get());
        if (each.failed()) return nullptr;
        while (Ref item = each.next())
            if (add_to_groups(self, groups.get(), item.get()) < 0) return nullptr;
        if (PyErr_Occurred()) return nullptr;
    }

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
