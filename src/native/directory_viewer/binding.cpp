/*
 * Turns a vectorcall argument array into one borrowed value per parameter, then tests the exact
 * types as a separate step. bind_arguments copies the positional values first and, when keywords
 * are given, tries one quick pass by identity. If that pass gives up, a slower one matches by text
 * and picks the error to raise. check_argument_types reads every slot, so it may run only after
 * binding has returned 0.
 */
#include "directory_viewer/binding.hpp"

namespace dv {
namespace {

// With 1 required parameter of 3, four values give "at most 3" and none gives "at least 1"; when
// all are required, both cases read "exactly".
void raise_count_error(const Signature& sig, bool too_few, Py_ssize_t given) {
    const char* bound = "at most";
    Py_ssize_t expected = sig.nparams;
    if (sig.nrequired == sig.nparams) {
        bound = "exactly";
    } else if (too_few) {
        bound = "at least";
        expected = sig.nrequired;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.name, bound, expected, expected == 1 ? "" : "s", given);
}

// PyUnicode_Compare needs str operands, so a keyword of another type simply does not match here
// and is reported later.
bool same_name(PyObject* keyword, PyObject* name) {
    if (keyword == name) return true;
    return PyUnicode_Check(keyword) && PyUnicode_Compare(keyword, name) == 0;
}

// Index of the keyword called name, or -1.
Py_ssize_t find_keyword(PyObject* kwnames, PyObject* name) {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i)  // interned names usually match by identity
        if (PyTuple_GET_ITEM(kwnames, i) == name) return i;
    for (Py_ssize_t i = 0; i < count; ++i)
        if (same_name(PyTuple_GET_ITEM(kwnames, i), name)) return i;
    return -1;
}

int find_parameter(const Signature& sig, const BindingData& data, PyObject* keyword) {
    for (int i = 0; i < sig.nparams; ++i)
        if (keyword == data.param_names[i].get()) return i;
    for (int i = 0; i < sig.nparams; ++i)
        if (same_name(keyword, data.param_names[i].get())) return i;
    return -1;
}

// Needs index >= nrequired: with 1 required parameter, index 2 reads item 1 of the defaults. The
// reference is borrowed from that tuple.
PyObject* default_value(const Signature& sig, const BindingData& data, int index) {
    return PyTuple_GET_ITEM(data.defaults.get(), index - sig.nrequired);
}

// The common case of keywords: each names, by the very interned string, a
// distinct parameter that no positional argument filled, and no required
// parameter is left out. Then one pass binds them; anything else (including
// every error) goes the long way, which reports the errors in their order.
bool bind_interned_keywords(const Signature& sig, const BindingData& data, Py_ssize_t nargs,
                            PyObject* kwnames, PyObject* const* kwvalues, PyObject** out) {
    unsigned filled = 0;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        // Starting past the positional values leaves a keyword for one of them unfound, so the
        // slow pass reports it. With nargs 1, a match at index 2 sets filled to 0b100.
        int index = static_cast<int>(nargs);
        while (index < sig.nparams && data.param_names[index].get() != keyword) ++index;
        if (index == sig.nparams || (filled & (1u << index))) return false;
        filled |= 1u << index;
        out[index] = kwvalues[k];
    }
    for (int i = static_cast<int>(nargs); i < sig.nparams; ++i) {
        if (filled & (1u << i)) continue;
        if (i < sig.nrequired) return false;
        out[i] = default_value(sig, data, i);
    }
    return true;
}

}  // namespace

int bind_arguments(const Signature& sig, const BindingData& data, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Tested before the copy below, which would otherwise write beyond out[nparams - 1].
    if (nargs > sig.nparams) {
        raise_count_error(sig, false, nargs);
        return -1;
    }
    // With keywords present a short positional count is not yet an error, since they may fill the
    // required parameters.
    if (nkw == 0 && nargs < sig.nrequired) {
        raise_count_error(sig, true, nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (nkw == 0) {
        for (int i = static_cast<int>(nargs); i < sig.nparams; ++i)
            out[i] = default_value(sig, data, i);
        return 0;
    }

    // Vectorcall puts keyword values right after the positional ones, so kwnames[k] belongs to
    // args[nargs + k].
    PyObject* const* kwvalues = args + nargs;
    if (bind_interned_keywords(sig, data, nargs, kwnames, kwvalues, out)) return 0;
    for (int i = static_cast<int>(nargs); i < sig.nparams; ++i) {
        const Py_ssize_t at = find_keyword(kwnames, data.param_names[i].get());
        if (at >= 0) {
            out[i] = kwvalues[at];
        } else if (i < sig.nrequired) {
            // Passes i as the count given: of three required parameters, with one positional and
            // the second by keyword, the message says 2 given.
            raise_count_error(sig, true, i);
            return -1;
        } else {
            out[i] = default_value(sig, data, i);
        }
    }
    // The loop above looks up parameters, not keywords, so one that matches no parameter or
    // repeats a positional one is found here.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
            return -1;
        }
        const int index = find_parameter(sig, data, keyword);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name,
                         keyword);
            return -1;
        }
        if (index < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         sig.name, keyword);
            return -1;
        }
    }
    return 0;
}

// Stops at the first mismatch. Subclasses fail too: True is refused for Int because its type is
// bool.
int check_argument_types(const Signature& sig, PyObject* const* bound) {
    for (int i = 0; i < sig.nparams; ++i) {
        PyObject* value = bound[i];
        const char* expected = nullptr;
        // Inside the switch, continue accepts the value and moves to the next parameter, while
        // break falls through to the error.
        switch (sig.params[i].check) {
            case ArgCheck::Any:
                continue;
            case ArgCheck::Str:
                if (PyUnicode_CheckExact(value)) continue;
                expected = "str";
                break;
            case ArgCheck::Int:
                if (PyLong_CheckExact(value)) continue;
                expected = "int";
                break;
            case ArgCheck::OptionalInt:
                if (value == Py_None || PyLong_CheckExact(value)) continue;
                expected = "int";
                break;
        }
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     sig.params[i].name, expected, Py_TYPE(value)->tp_name);
        return -1;
    }
    return 0;
}

}  // namespace dv
