/*
 * Holds the fixed description of each Python-visible function and turns it into the shared data
 * from which function objects are made. The rows, the bodies and the function ids follow one
 * order, so an id serves as the index into each array, and static assertions stop the build when
 * they drift apart. At import make_functions passes the flattened entries to make_function_data,
 * which fills data_of_row. That has to succeed before function_data or make_function is used,
 * since both read that array.
 */
#include "directory_viewer/function_table.hpp"

#include <iterator>

#include "directory_viewer/names.hpp"

namespace dv {
namespace {

// Joins adjacent string literals at compile time, so the argument has to be a literal too:
// "DirectoryViewer.items" becomes the module path, a dot and that name.
#define DV_TRACE(qualname) DV_MODULE_PATH "." qualname

constexpr Param kSelf{.name = "self"};
// The three view parameters are shared by both visualize rows and _get_items_to_show. Their order
// is fixed: list_viewer_get_items_to_show reads them as args[1] to args[3], and
// list_viewer_visualize passes its own args on unchanged.
constexpr Param kDepth{.name = "depth",
                       .check = ArgCheck::OptionalInt,
                       .annotation = "Optional[int]",
                       .has_default = true};
constexpr Param kPageSize{.name = "page_size",
                          .check = ArgCheck::OptionalInt,
                          .annotation = "Optional[int]",
                          .has_default = true};
// Not optional, unlike the two before it: page_slice multiplies page and adds one to it whenever a
// page size is given.
constexpr Param kPage{
    .name = "page", .check = ArgCheck::Int, .annotation = "int", .has_default = true};

// The newlines and indentation belong to the text, as in a triple-quoted docstring inside a class.
constexpr const char kItemsDoc[] =
    "\n        Get all items that pass the criteria under the root path.\n        ";
constexpr const char kGetItemsDoc[] =
    "\n        Get items with depth to show on the page.\n\n        depth: 1-based.\n        page: "
    "0-based.\n        ";
constexpr const char kVisualizeDoc[] =
    "\n        Visualize the directory structure with the given depth and page size.\n\n        "
    "Args:\n            depth: 1-based depth of the dir structure to show. If None, show the "
    "entire dir.\n            page_size: The number of items to show on the page. if None, show "
    "all items.\n            page: The page number to show. 0-based.\n        ";

// A row's position must equal its id, as function_data indexes by id. A new function needs an
// entry in DV_FUNCTIONS and a row at the same place here.
constexpr FunctionRow kRows[] = {
    {.id = FunctionId::Init,
     .placed = Placement::Method,
     .owner = "DirectoryViewer",
     .sig =
         {.name = "__init__",
          .qualname = "DirectoryViewer.__init__",
          .trace_name = DV_TRACE("DirectoryViewer.__init__"),
          .params = {kSelf,
                     {.name = "root_path", .check = ArgCheck::Str, .annotation = "str"},
                     {.name = "criteria", .annotation = "Optional[Callable]", .has_default = true}},
          .defaults = Defaults::Constructor}},
    {.id = FunctionId::Items,
     .placed = Placement::Property,
     .owner = "DirectoryViewer",
     .makes = FunctionId::SortKey,
     .sig = {.name = "items",
             .qualname = "DirectoryViewer.items",
             .trace_name = DV_TRACE("DirectoryViewer.items"),
             .doc = kItemsDoc,
             .params = {kSelf},
             .return_annotation = "List[Path]",
             .leaf = true}},  // a cached read runs no code; the walk runs nested
    {.id = FunctionId::MaxDepth,
     .placed = Placement::Property,
     .owner = "DirectoryViewer",
     .sig = {.name = "max_depth",
             .qualname = "DirectoryViewer.max_depth",
             .trace_name = DV_TRACE("DirectoryViewer.max_depth"),
             .params = {kSelf},
             .return_annotation = "int"}},
    {.id = FunctionId::AbstractVisualize,
     .placed = Placement::AbstractMethod,
     .owner = "DirectoryViewer",
     .sig = {.name = "visualize",
             .qualname = "DirectoryViewer.visualize",
             .trace_name = DV_TRACE("DirectoryViewer.visualize"),
             .params = {kSelf, kDepth, kPageSize, kPage},
             .return_annotation = "str",
             .defaults = Defaults::View,
             .leaf = true}},
    {.id = FunctionId::MkRepoFileCriteria,
     .placed = Placement::ModuleFunction,
     .makes = FunctionId::Criteria,
     .sig = {.name = "mk_repo_file_criteria",
             .qualname = "mk_repo_file_criteria",
             .trace_name = DV_TRACE("mk_repo_file_criteria"),
             .params = {{.name = "repo_path", .check = ArgCheck::Str, .annotation = "str"}},
             .return_annotation = "Callable[[Path], bool]"}},
    {.id = FunctionId::GetItemsToShow,
     .placed = Placement::Method,
     .owner = "ListViewer",
     .sig = {.name = "_get_items_to_show",
             .qualname = "ListViewer._get_items_to_show",
             .trace_name = DV_TRACE("ListViewer._get_items_to_show"),
             .doc = kGetItemsDoc,
             .params = {kSelf, kDepth, kPageSize, kPage},
             .defaults = Defaults::View}},
    {.id = FunctionId::ListVisualize,
     .placed = Placement::Method,
     .owner = "ListViewer",
     .sig = {.name = "visualize",
             .qualname = "ListViewer.visualize",
             .trace_name = DV_TRACE("ListViewer.visualize"),
             .doc = kVisualizeDoc,
             .params = {kSelf, kDepth, kPageSize, kPage},
             .return_annotation = "str",
             .defaults = Defaults::View}},
    {.id = FunctionId::Criteria,
     .placed = Placement::MadeByBody,
     .sig = {.name = "criteria",
             .qualname = "mk_repo_file_criteria.<locals>.criteria",
             .trace_name = DV_TRACE("mk_repo_file_criteria.criteria"),
             .params = {{.name = "filepath", .annotation = "Path"}},
             .return_annotation = "bool"}},
    {.id = FunctionId::SortKey,
     .placed = Placement::MadeByBody,
     .sig = {.name = "<lambda>",
             .qualname = "DirectoryViewer.items.<locals>.<lambda>",
             .trace_name = DV_TRACE("DirectoryViewer.items.lambda"),
             .params = {{.name = "s"}},
             .annotated = false}},
};

#undef DV_TRACE

constexpr int kFunctionCount = static_cast<int>(std::size(kRows));

// Expands the list that also generates FunctionId, so the two cannot disagree: Items is 1, and
// kBodies[1] is directory_viewer_items.
constexpr Body kBodies[] = {
#define DV_BODY(id, body) body,
    DV_FUNCTIONS(DV_BODY)
#undef DV_BODY
};

// The table checks itself: rows in id order, one per listed body, each
// signature well formed, each placement complete.
constexpr bool rows_agree() {
    for (int i = 0; i < kFunctionCount; ++i) {
        const FunctionRow& row = kRows[i];
        // Comparing with the position catches swapped, repeated and skipped rows alike.
        if (row.id != static_cast<FunctionId>(i) || !well_formed(row.sig)) return false;
        const bool in_class = row.placed == Placement::Method ||
                              row.placed == Placement::Property ||
                              row.placed == Placement::AbstractMethod;
        // Fails both ways: a method without a class, and a module function or body-made function
        // that names one.
        if (in_class != (row.owner != nullptr)) return false;
        // A row may only make a function that the module body does not place itself.
        if (row.makes != FunctionId::None &&
            kRows[static_cast<int>(row.makes)].placed != Placement::MadeByBody)
            return false;
    }
    return true;
}
// Needed beside rows_agree, which would still accept a table whose last rows are absent.
static_assert(std::size(kBodies) == std::size(kRows), "one row per listed function");
static_assert(rows_agree(), "a row of the function table is out of order or incomplete");

// The rows reduced to what make_function_data takes, without placement or owner.
struct Entries {
    FunctionEntry entries[kFunctionCount];
    constexpr Entries() : entries() {
        // The cast keeps None as -1, which means no inner function; for Items it gives 8, the
        // index of SortKey. The signature pointers stay valid because kRows has static storage.
        for (int i = 0; i < kFunctionCount; ++i)
            entries[i] = {&kRows[i].sig, kBodies[i], static_cast<int>(kRows[i].makes)};
    }
};
constexpr Entries kEntries;

constexpr FunctionTable kTable{kRows, kFunctionCount};

// The Python objects of each row, made at import and kept for the process.
FunctionData data_of_row[kFunctionCount];

}  // namespace

const FunctionTable& function_table() {
    return kTable;
}

// Returns 0, or -1 with an exception set, in which case the data must not be used.
int make_functions() {
    return make_function_data(kEntries.entries, data_of_row, kFunctionCount);
}

// The id must name a row: None would index position -1. Before make_functions has run, the result
// is an empty record.
const FunctionData& function_data(FunctionId id) {
    return data_of_row[static_cast<int>(id)];
}

// Passes no closure, so this suits functions placed by the module body; those made by a body go
// through make_inner_function, which can take one.
Ref make_function(FunctionId id, PyObject* globals) {
    return make_function(function_data(id), globals);
}

}  // namespace dv
