/*
 * Makes the Python strings, integers and tuples that the module's calls share, in two steps whose
 * order matters. make_names fills a separate Constants and publishes it through K only when
 * nothing has failed. make_function_constants then uses K without testing it and adds the tuples
 * and the function data in place. Each step returns 0 at once when its work is already done, and
 * -1 on failure.
 */
#include "constants.hpp"

#include <new>

namespace dv {

Constants* K = nullptr;

namespace {

// Interned strings let dictionary and attribute lookups match by pointer before comparing
// characters. A failed call leaves the slot null, which the result reports as false.
bool intern(Ref& slot, const char* text) {
    slot = Ref::steal(PyUnicode_InternFromString(text));
    return static_cast<bool>(slot);
}

bool text(Ref& slot, const char* value) {
    slot = Ref::steal(PyUnicode_FromString(value));
    return static_cast<bool>(slot);
}

bool fill_names(Constants& c) {
    // The chain stops at the first failure, so no further string is made while an exception is
    // pending; make_names then deletes the partly filled object.
    return intern(c.s_items, "items") && intern(c.s_items_attr, "_items") &&
           intern(c.s_max_depth_attr, "_max_depth") && intern(c.s_root_path, "root_path") &&
           intern(c.s_criteria, "criteria") && intern(c.s_rglob, "rglob") &&
           intern(c.s_relative_to, "relative_to") && intern(c.s_parts, "parts") &&
           intern(c.s_append, "append") && intern(c.s_sort, "sort") && intern(c.s_key, "key") &&
           intern(c.s_lower, "lower") && intern(c.s_path, "Path") &&
           intern(c.s_defaultdict, "defaultdict") &&
           intern(c.s_get_items_to_show, "_get_items_to_show") && intern(c.s_is_file, "is_file") &&
           intern(c.s_is_dir, "is_dir") && intern(c.s_parent, "parent") &&
           intern(c.s_keys, "keys") && intern(c.s_name, "name") &&
           intern(c.s_is_not_hidden, "is_not_hidden") &&
           intern(c.s_is_source_code, "is_source_code") &&
           intern(c.s_git_file_of_interest_filter, "git_file_of_interest_filter") &&
           intern(c.s_property, "property") && intern(c.s_return, "return") &&
           intern(c.s_depth, "depth") && intern(c.s_page_size, "page_size") &&
           intern(c.s_page, "page") && intern(c.s_module_name, kModuleName) &&
           intern(c.s_mro_entries, "__mro_entries__") && intern(c.s_prepare, "__prepare__") &&
           intern(c.s_module, "__module__") && intern(c.s_qualname, "__qualname__") &&
           intern(c.s_orig_bases, "__orig_bases__") && text(c.star, "*") && text(c.empty, "") &&
           text(c.header_open, "\n`") && text(c.header_close, "`:\n") &&
           text(c.entry_open, "- `") && text(c.entry_close, "`\n");
}

// Kept apart from K because the names can succeed while the tuples or the function data fail; a
// later import then repeats only this second step.
bool function_constants_made = false;

}  // namespace

int make_names() {
    if (K) return 0;  // an earlier, failed import made them already
    Constants* made = new (std::nothrow) Constants;
    if (!made) {
        PyErr_NoMemory();
        return -1;
    }
    if (!fill_names(*made)) {
        delete made;
        return -1;
    }
    made->zero = Ref::steal(PyLong_FromLong(0));
    made->one = Ref::steal(PyLong_FromLong(1));
    if (!made->zero || !made->one) {
        delete made;
        return -1;
    }
    K = made;
    return 0;
}

int make_function_constants() {
    if (function_constants_made) return 0;
    Constants& c = *K;
    c.constructor_defaults = Ref::steal(PyTuple_Pack(1, Py_None));
    // PyTuple_Pack takes its own references, so c.zero stays owned by c.
    c.view_defaults = Ref::steal(PyTuple_Pack(3, Py_None, Py_None, c.zero.get()));
    c.kwnames_key = Ref::steal(PyTuple_Pack(1, c.s_key.get()));
    c.kwnames_view =
        Ref::steal(PyTuple_Pack(3, c.s_depth.get(), c.s_page_size.get(), c.s_page.get()));
    if (!c.constructor_defaults || !c.view_defaults || !c.kwnames_key || !c.kwnames_view) return -1;
    if (make_function_data(c.functions) < 0) return -1;
    function_constants_made = true;
    return 0;
}

}  // namespace dv
