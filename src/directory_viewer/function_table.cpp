/*
 * Holds the static description of the module's functions and turns it into the Python objects used
 * for introspection. One table row ties a function's names, parameters, documentation and defaults
 * to its native body, and signature_of reads rows by id. At start-up make_function_data walks the
 * same table and fills one record per row, creating names first because the annotations and the
 * code object are built from them. The shared constants it takes from K must be set before it
 * runs.
 */
#include "function_table.hpp"

#include "constants.hpp"
#include "repo_criteria.hpp"
#include "viewers.hpp"

namespace dv {
namespace {

// Becomes co_filename in each generated code object.
constexpr const char kFile[] = "chat/ask_codebase/tools/directory_viewer";
// Joins string literals at compile time, so the argument must itself be a literal and the result
// needs no run-time storage management.
#define DV_TRACE(qualname) "chat.ask_codebase.tools.directory_viewer." qualname

// These parameters are shared by the viewer rows, which keeps their names, checks and annotations
// identical. The check and the annotation are independent: the annotation is only text shown to
// Python, while the check decides what a call accepts.
constexpr Param kSelf{"self", ArgCheck::Any, nullptr};
constexpr Param kDepth{"depth", ArgCheck::OptionalInt, "Optional[int]"};
constexpr Param kPageSize{"page_size", ArgCheck::OptionalInt, "Optional[int]"};
constexpr Param kPage{"page", ArgCheck::Int, "int"};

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

// Rows are indexed by FunctionId, so their order must follow that enum exactly; a swapped pair
// would run the wrong body. The two numbers are all parameters and the required ones, and the
// chosen defaults must cover the difference: visualize has 4 and 1, leaving three defaults, while
// __init__ has 3 and 2, leaving one. The traceback name omits the "<locals>" part that a nested
// function's qualified name carries.
const Signature kSignatures[kFunctionCount] = {
    {"__init__",
     "DirectoryViewer.__init__",
     DV_TRACE("DirectoryViewer.__init__"),
     nullptr,
     3,
     2,
     {kSelf,
      {"root_path", ArgCheck::Str, "str"},
      {"criteria", ArgCheck::Any, "Optional[Callable]"}},
     nullptr,
     Defaults::Constructor,
     directory_viewer_init},
    {"items",
     "DirectoryViewer.items",
     DV_TRACE("DirectoryViewer.items"),
     kItemsDoc,
     1,
     1,
     {kSelf},
     "List[Path]",
     Defaults::None,
     directory_viewer_items},
    {"max_depth",
     "DirectoryViewer.max_depth",
     DV_TRACE("DirectoryViewer.max_depth"),
     nullptr,
     1,
     1,
     {kSelf},
     "int",
     Defaults::None,
     directory_viewer_max_depth},
    {"visualize",
     "DirectoryViewer.visualize",
     DV_TRACE("DirectoryViewer.visualize"),
     nullptr,
     4,
     1,
     {kSelf, kDepth, kPageSize, kPage},
     "str",
     Defaults::View,
     directory_viewer_visualize,
     /*leaf=*/true},
    {"mk_repo_file_criteria",
     "mk_repo_file_criteria",
     DV_TRACE("mk_repo_file_criteria"),
     nullptr,
     1,
     1,
     {{"repo_path", ArgCheck::Str, "str"}},
     "Callable[[Path], bool]",
     Defaults::None,
     mk_repo_file_criteria},
    {"_get_items_to_show",
     "ListViewer._get_items_to_show",
     DV_TRACE("ListViewer._get_items_to_show"),
     kGetItemsDoc,
     4,
     1,
     {kSelf, kDepth, kPageSize, kPage},
     nullptr,
     Defaults::View,
     list_viewer_get_items_to_show},
    {"visualize",
     "ListViewer.visualize",
     DV_TRACE("ListViewer.visualize"),
     kVisualizeDoc,
     4,
     1,
     {kSelf, kDepth, kPageSize, kPage},
     "str",
     Defaults::View,
     list_viewer_visualize},
    {"criteria",
     "mk_repo_file_criteria.<locals>.criteria",
     DV_TRACE("mk_repo_file_criteria.criteria"),
     nullptr,
     1,
     1,
     {{"filepath", ArgCheck::Any, "Path"}},
     "bool",
     Defaults::None,
     repo_file_criteria},
    {"<lambda>",
     "DirectoryViewer.items.<locals>.<lambda>",
     DV_TRACE("DirectoryViewer.items.lambda"),
     nullptr,
     1,
     1,
     {{"s", ArgCheck::Any, nullptr}},
     nullptr,
     Defaults::None,
     items_sort_key},
};

#undef DV_TRACE

// A code object that describes the parameters, so that inspect.signature and
// other introspection treat the function like one written in Python.
Ref make_code(const Signature& sig, const FunctionData& data) {
    // An empty code object has no parameters, so it serves as a base and the real details are put
    // in through its Python-level replace method. The result only describes the function; calls go
    // to the native body.
    PyCodeObject* empty = PyCode_NewEmpty(kFile, sig.name, 1);
    if (!empty) return {};
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(empty));
    Ref varnames = Ref::steal(PyTuple_New(sig.nparams));
    if (!varnames) return {};
    // The tuple takes over a reference for each slot, so each name is copied and the record keeps
    // its own.
    for (int i = 0; i < sig.nparams; ++i)
        PyTuple_SET_ITEM(varnames.get(), i, data.param_names[i].copy().release());
    Ref replace = Ref::steal(PyObject_GetAttrString(code.get(), "replace"));
    if (!replace) return {};
    // co_nlocals must equal the length of co_varnames or replace raises ValueError. The flags
    // leave out the *args and **kwargs bits, so inspect reports exactly nparams ordinary
    // parameters. For visualize that means a count of 4 with self, depth, page_size and page.
    Ref kwargs =
        Ref::steal(Py_BuildValue("{s:i,s:i,s:O,s:i,s:O}", "co_argcount", sig.nparams, "co_nlocals",
                                 sig.nparams, "co_varnames", varnames.get(), "co_flags",
                                 CO_OPTIMIZED | CO_NEWLOCALS, "co_qualname", data.qualname.get()));
    if (!kwargs) return {};
    // PyObject_Call needs a positional tuple even when everything is passed by keyword.
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return {};
    return Ref::steal(PyObject_Call(replace.get(), no_args.get(), kwargs.get()));
}

// Maps parameter names to annotation text, not to the types themselves. ListViewer.visualize gives
// depth and page_size "Optional[int]", page "int" and return "str"; self has no annotation and is
// left out.
Ref make_annotations(const Signature& sig, const FunctionData& data) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return {};
    for (int i = 0; i < sig.nparams; ++i) {
        if (!sig.params[i].annotation) continue;
        Ref value = Ref::steal(PyUnicode_InternFromString(sig.params[i].annotation));
        if (!value || PyDict_SetItem(dict.get(), data.param_names[i].get(), value.get()) < 0)
            return {};
    }
    // The return entry goes in last, matching the order Python gives its own functions'
    // annotations.
    if (sig.return_annotation) {
        Ref value = Ref::steal(PyUnicode_InternFromString(sig.return_annotation));
        if (!value || PyDict_SetItem(dict.get(), K->s_return.get(), value.get()) < 0) return {};
    }
    return dict;
}

}  // namespace

// The id is not range-checked: Count is one past the last row and must not be passed.
const Signature& signature_of(FunctionId id) {
    return kSignatures[static_cast<int>(id)];
}

// Within a row the order matters: the qualified name and parameter names must exist before
// make_annotations and make_code read them. On failure it stops at once, leaving earlier records
// filled and later ones untouched, so a result of -1 means the array is not usable as a whole.
int make_function_data(FunctionData* data) {
    for (int id = 0; id < kFunctionCount; ++id) {
        const Signature& sig = kSignatures[id];
        FunctionData& fd = data[id];
        fd.name = Ref::steal(PyUnicode_InternFromString(sig.name));
        fd.qualname = Ref::steal(PyUnicode_InternFromString(sig.qualname));
        if (!fd.name || !fd.qualname) return -1;
        // A missing docstring becomes None rather than null, so get_doc can return it as it
        // stands.
        fd.doc = sig.doc ? Ref::steal(PyUnicode_FromString(sig.doc)) : Ref::borrow(Py_None);
        if (!fd.doc) return -1;
        // The tuples come from K and are shared between rows; all three functions that use the
        // View defaults refer to the same tuple.
        switch (sig.defaults) {
            case Defaults::None:
                fd.defaults = Ref::borrow(Py_None);
                break;
            case Defaults::Constructor:
                fd.defaults = K->constructor_defaults.copy();
                break;
            case Defaults::View:
                fd.defaults = K->view_defaults.copy();
                break;
        }
        // Slots past nparams stay null, so readers must stop at the signature's count.
        for (int i = 0; i < sig.nparams; ++i) {
            fd.param_names[i] = Ref::steal(PyUnicode_InternFromString(sig.params[i].name));
            if (!fd.param_names[i]) return -1;
        }
        // The sort key is a lambda: it has no annotations until asked for.
        if (static_cast<FunctionId>(id) != FunctionId::SortKey) {
            fd.annotations = make_annotations(sig, fd);
            if (!fd.annotations) return -1;
        }
        fd.code = make_code(sig, fd);
        if (!fd.code) return -1;
    }
    return 0;
}

}  // namespace dv
