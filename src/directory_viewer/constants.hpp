// Names, texts and values that the module makes once at import and shares
// between all calls.
#pragma once

#include "function_table.hpp"
#include "ref.hpp"

namespace dv {

constexpr const char kModuleName[] = "chat.ask_codebase.tools.directory_viewer";

struct Constants {
    // Taken from the interpreter by the exec step.
    Ref builtins;  // the builtins module: second place of every global lookup
    Ref property;

    // Interned attribute, global and keyword names.
    Ref s_items, s_items_attr, s_max_depth_attr, s_root_path, s_criteria, s_rglob, s_relative_to,
        s_parts, s_append, s_sort, s_key, s_lower, s_path, s_defaultdict, s_get_items_to_show,
        s_is_file, s_is_dir, s_parent, s_keys, s_name, s_is_not_hidden, s_is_source_code,
        s_git_file_of_interest_filter, s_property, s_return, s_depth, s_page_size, s_page,
        s_module_name, s_mro_entries, s_prepare, s_module, s_qualname, s_orig_bases;

    // Literal texts.
    Ref star, empty, header_open, header_close, entry_open, entry_close;

    Ref zero, one;
    Ref constructor_defaults;  // (None,)
    Ref view_defaults;         // (None, None, 0)
    Ref kwnames_key;           // ("key",)
    Ref kwnames_view;          // ("depth", "page_size", "page")

    FunctionData functions[kFunctionCount];

    const FunctionData& data(FunctionId id) const { return functions[static_cast<int>(id)]; }
};

// Set once the names are made; never freed, since the module lives as long as the process.
extern Constants* K;

// Exec step 5: the names, texts and small integers. Made once per process.
int make_names();
// Exec step 8: the default tuples and the introspection data of the functions.
int make_function_constants();

}  // namespace dv
