// Names are data: a name that holds a line break or another control
// character is written escaped, so that no name can add or end a line of the
// listing.
#pragma once

#include "common/ref.hpp"

namespace dv {

// `text` itself when it holds no control character (U+0000-U+001F, U+007F,
// U+0080-U+009F, U+2028, U+2029); otherwise a new str in which each of them is
// written as repr writes it (\t, \n, \r, \xhh, \uhhhh) and each backslash is
// doubled. `text` must be a str. Null with an exception set when memory runs
// out.
Ref escape_name(PyObject* text);

}  // namespace dv
