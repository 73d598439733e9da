// Reads that guards make of the world without trusting it: anything they look
// at may be any object (a test replaces sys.modules entries, a namespace may
// hold any key). Each read below runs no Python code, raises nothing and
// leaves a pending exception as it is; where it cannot say, it says no.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace dv::guards {

// An exact dict whose keys are all exact str: a lookup in it by an exact str
// compares strings only and runs no code. (Scans the dict: for checks that
// run once per change of what they watch.)
bool str_keyed(PyObject* dict);

// The entry of a dict (exact or not: its own storage, not a __getitem__)
// under an exact str key: borrowed, or null when missing or not a dict. Runs
// no code where the dict is str_keyed(); the caller makes sure of that.
inline PyObject* dict_item(PyObject* dict, PyObject* key) {
    return dict && PyDict_Check(dict) ? PyDict_GetItem(dict, key) : nullptr;
}

// The exact module that the interpreter's sys.modules holds under name
// (borrowed), read entry by entry so that no key's __eq__ runs; null for
// anything else, or when sys.modules is not an exact dict.
PyObject* loaded_module(PyObject* name);

// A builtin function named `name` of the extension module whose definition
// is named `module_name` (its m_self an exact module, so its __name__, which
// can be rebound, is not what tells).
bool is_builtin_of(PyObject* func, const char* module_name, const char* name);

// The shape of a function's code: the names it reads (co_names joined by
// ",") and the length of its bytecode in bytes; `minor`, where a table holds
// the shapes of more than one version, the Python 3 minor version it is of
// (0: every version the table is built for).
struct Shape {
    const char* names;
    Py_ssize_t length;
    int minor = 0;
};

// The code has that shape. Compared without making a str, so that no
// allocation (and no collection) comes with it.
bool has_shape(PyCodeObject* code, const Shape& shape);

// Checks for pending signals every so many steps of a long loop, as the
// interpreter's evaluation loop does between instructions. tick() returns
// -1 with the handler's exception (KeyboardInterrupt for Ctrl-C), 1 when a
// check ran and handlers may have run Python code (re-check before the next
// short cut), 0 otherwise.
class SignalPoll {
  public:
    int tick() {
        if (++count_ < kInterval) return 0;
        count_ = 0;
        return PyErr_CheckSignals() < 0 ? -1 : 1;
    }

  private:
    static constexpr unsigned kInterval = 1024;
    unsigned count_ = 0;
};

}  // namespace dv::guards
