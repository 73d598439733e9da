/*
 * Fills two process-wide tables of Python objects in two passes, each going through run_once with
 * its own flag. The first makes strings and small integers and the second packs some of them into
 * tuples, so make_names must succeed before make_shared_tuples. Helpers store a new object in its
 * slot, then test the slot to turn a failed creation into -1.
 */
#include "directory_viewer/names.hpp"

#include <utility>

#include "common/once.hpp"

namespace dv {

InternedNames names;
SharedValues shared;

namespace {

int intern(ProcessRef& slot, const char* text) {
    slot.set(Ref::steal(PyUnicode_InternFromString(text)));
    return slot ? 0 : -1;
}

int text(ProcessRef& slot, const char* value) {
    slot.set(Ref::steal(PyUnicode_FromString(value)));
    return slot ? 0 : -1;
}

int pack(ProcessRef& slot, Ref tuple) {
    slot.set(std::move(tuple));
    return slot ? 0 : -1;
}

int fill_names() {
#define DV_MAKE_NAME(text) \
    if (intern(names.text, #text) < 0) return -1;
// With eq, this stores "__eq__" in names.dunder_eq.
#define DV_MAKE_DUNDER(text) \
    if (intern(names.dunder_##text, "__" #text "__") < 0) return -1;
// SPELLED(return_, "return") fills names.return_, as a C++ keyword cannot name a member.
#define DV_MAKE_SPELLED(member, text) \
    if (intern(names.member, text) < 0) return -1;
    DV_INTERNED_NAMES(DV_MAKE_NAME, DV_MAKE_DUNDER, DV_MAKE_SPELLED)
#undef DV_MAKE_NAME
#undef DV_MAKE_DUNDER
#undef DV_MAKE_SPELLED
#define DV_MAKE_TEXT(member, value) \
    if (text(shared.member, value) < 0) return -1;
    DV_TEXTS(DV_MAKE_TEXT)
#undef DV_MAKE_TEXT
    shared.zero.set(Ref::steal(PyLong_FromLong(0)));
    shared.one.set(Ref::steal(PyLong_FromLong(1)));
    return shared.zero && shared.one ? 0 : -1;
}

int fill_tuples() {
    // PyTuple_Pack takes its own reference to each item and needs them non-null.
    if (pack(shared.constructor_defaults, Ref::steal(PyTuple_Pack(1, Py_None))) < 0 ||
        pack(shared.view_defaults,
             Ref::steal(PyTuple_Pack(3, Py_None, Py_None, shared.zero.get()))) < 0 ||
        pack(shared.kwnames_key, Ref::steal(PyTuple_Pack(1, names.key.get()))) < 0)
        return -1;
    return pack(
        shared.kwnames_view,
        Ref::steal(PyTuple_Pack(3, names.depth.get(), names.page_size.get(), names.page.get())));
}

bool names_made = false;
bool tuples_made = false;

}  // namespace

int make_names() {
    return run_once(names_made, fill_names);
}

int make_shared_tuples() {
    return run_once(tuples_made, fill_tuples);
}

}  // namespace dv
