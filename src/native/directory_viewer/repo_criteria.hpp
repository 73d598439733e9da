// The criteria of a repository: the factory and the callable it makes. Their
// bodies are named by the function table.
#pragma once

#include "directory_viewer/function_object.hpp"

namespace dv {

// The record in which each criteria callable keeps what it captured.
extern PyTypeObject ClosureRecordType;

// For a criteria callable made by mk_repo_file_criteria: its git predicate
// (borrowed from its record), with its namespace in globals. Null for any
// other callable. Reads fields only; runs no code.
PyObject* repo_criteria_predicate(PyObject* criteria, PyObject** globals);

}  // namespace dv
