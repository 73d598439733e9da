// What the units of the viewer classes share. Their bodies are named by the
// function table.
#pragma once

#include "directory_viewer/function_object.hpp"

namespace dv {

// `item.relative_to(self.root_path)`: the method is looked up first, then
// root_path is read afresh, as every per-item step of the viewers does.
Ref relative_to_root(PyObject* self, PyObject* item);

}  // namespace dv
