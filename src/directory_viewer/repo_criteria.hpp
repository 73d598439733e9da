// The criteria of a repository: the factory and the callable it makes. Their
// bodies are named by the function table.
#pragma once

#include "function_object.hpp"

namespace dv {

// The record in which each criteria callable keeps what it captured.
extern PyTypeObject ClosureRecordType;

}  // namespace dv
