// The table of the module's functions: for each, the body it runs, its
// signature, and where the module body places it. It sits at the top, beside
// the module body, and is the only unit that names the bodies.
#pragma once

#include "directory_viewer/function_object.hpp"
#include "directory_viewer/signature.hpp"

namespace dv {

// Every function, in the order of the module body: its id and its body, which
// lives in the unit of its class.
#define DV_FUNCTIONS(X)                              \
    X(Init, directory_viewer_init)                   \
    X(Items, directory_viewer_items)                 \
    X(MaxDepth, directory_viewer_max_depth)          \
    X(AbstractVisualize, directory_viewer_visualize) \
    X(MkRepoFileCriteria, mk_repo_file_criteria)     \
    X(GetItemsToShow, list_viewer_get_items_to_show) \
    X(ListVisualize, list_viewer_visualize)          \
    X(Criteria, repo_file_criteria)                  \
    X(SortKey, items_sort_key)

enum class FunctionId : int {
    None = -1,
#define DV_FUNCTION_ID(id, body) id,
    DV_FUNCTIONS(DV_FUNCTION_ID)
#undef DV_FUNCTION_ID
};

#define DV_DECLARE_BODY(id, body) PyObject* body(FunctionObject* fn, PyObject* const* args);
DV_FUNCTIONS(DV_DECLARE_BODY)
#undef DV_DECLARE_BODY

// How the module body places a function.
enum class Placement : unsigned char {
    Method,          // stored unchanged in the namespace of its class
    Property,        // stored as property(function)
    AbstractMethod,  // stored as abstractmethod(function)
    ModuleFunction,  // bound in the module namespace
    MadeByBody,      // made at each call by the body of the function whose row names it
};

struct FunctionRow {
    FunctionId id;
    Placement placed;
    const char* owner = nullptr;          // the class of a method, property or abstract method
    FunctionId makes = FunctionId::None;  // the function its body makes at each call
    Signature sig;
};

struct FunctionTable {
    const FunctionRow* rows;
    int count;
};

const FunctionTable& function_table();

// Makes the shared data of every function in the table, once per process.
int make_functions();

// The Python objects made for that row.
const FunctionData& function_data(FunctionId id);

// A new function object of that row, with the module namespace as globals.
Ref make_function(FunctionId id, PyObject* globals);

}  // namespace dv
