// Bodies of the viewer classes' functions.
#pragma once

#include "function_object.hpp"

namespace dv {

// `item.relative_to(self.root_path)`: the method is looked up first, then
// root_path is read afresh, as every per-item step of the viewers does.
Ref relative_to_root(PyObject* self, PyObject* item);

// DirectoryViewer
PyObject* directory_viewer_init(FunctionObject* fn, PyObject* const* args);
PyObject* directory_viewer_items(FunctionObject* fn, PyObject* const* args);
PyObject* directory_viewer_max_depth(FunctionObject* fn, PyObject* const* args);
PyObject* directory_viewer_visualize(FunctionObject* fn, PyObject* const* args);
PyObject* items_sort_key(FunctionObject* fn, PyObject* const* args);

// ListViewer
PyObject* list_viewer_get_items_to_show(FunctionObject* fn, PyObject* const* args);
PyObject* list_viewer_visualize(FunctionObject* fn, PyObject* const* args);

}  // namespace dv
