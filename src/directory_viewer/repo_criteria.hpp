// The criteria of a repository: the factory and the callable it makes.
#pragma once

#include "function_object.hpp"

namespace dv {

int ready_closure_record_type();

PyObject* mk_repo_file_criteria(FunctionObject* fn, PyObject* const* args);
PyObject* repo_file_criteria(FunctionObject* fn, PyObject* const* args);

}  // namespace dv
