// The items' final sort, `items.sort(key=lambda p: str(p).lower())`, done
// natively for a list of plain paths.
#pragma once

#include "directory_viewer/fast/fast.hpp"

namespace dv {

// Sorts items (an exact list) in place as list.sort with that key would:
// each item's string form made and cached in order, the same stable order,
// the same list afterwards; but without the lower-cased key strings where
// the string form is ASCII. Generic when the generic sort must run instead
// (nothing has happened yet); an error leaves the list as it was and the
// string forms made so far cached, as list.sort leaves them when a key call
// fails.
plain::Result<void> sort_plain_items(PyObject* items);

}  // namespace dv
