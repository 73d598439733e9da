// See listing_groups.hpp.
#include "listing_groups.hpp"

#include "ref.hpp"

namespace dv {

// Distributes entries over several lists in one pass and returns (lists, firsts), where firsts
// holds the index of each list's first entry, or -1 if it stayed empty. Each code owns four table
// slots: two outputs for an accepted entry, then two for a rejected one. With the row (0, 1, 2,
// -1), an accepted entry goes to lists 0 and 1, and a rejected one to list 2 alone.
PyObject* listing_group(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5 || !PyList_CheckExact(args[0]) || !PyBytes_CheckExact(args[1]) ||
        !(args[2] == Py_None || PyAnySet_Check(args[2])) || !PyTuple_CheckExact(args[3]) ||
        !PyLong_CheckExact(args[4])) {
        PyErr_SetString(PyExc_TypeError,
                        "group(entries: list, codes: bytes, accepted: set | None, table: tuple, "
                        "outputs: int)");
        return nullptr;
    }
    PyObject* entries = args[0];
    PyObject* accepted = args[2] == Py_None ? nullptr : args[2];
    Py_ssize_t outputs = PyLong_AsSsize_t(args[4]);
    if (outputs == -1 && PyErr_Occurred()) return nullptr;
    // The upper bound matches the size of first_at, and keeps every output number within a signed
    // char.
    if (outputs < 0 || outputs > 64) {
        PyErr_SetString(PyExc_ValueError, "group() takes 0 to 64 outputs");
        return nullptr;
    }
    if (PyBytes_GET_SIZE(args[1]) != PyList_GET_SIZE(entries)) {
        PyErr_SetString(PyExc_ValueError, "one code per entry");
        return nullptr;
    }
    // The table, read once: two outputs for each code and answer.
    Py_ssize_t table_len = PyTuple_GET_SIZE(args[3]);
    // Code 255 is reserved for skipping an entry, so codes 0 to 254 give at most 255 rows, the
    // size of the local table.
    if (table_len % 4 != 0 || table_len / 4 > 255) {
        PyErr_SetString(PyExc_ValueError, "the table holds four outputs per code");
        return nullptr;
    }
    signed char table[255 * 4];
    for (Py_ssize_t i = 0; i < table_len; i++) {
        long out = PyLong_AsLong(PyTuple_GET_ITEM(args[3], i));
        if (out == -1 && PyErr_Occurred()) return nullptr;
        // -1 is valid and means no output. Checking the range here lets the main loop index the
        // lists without testing again.
        if (out < -1 || out >= outputs) {
            PyErr_SetString(PyExc_ValueError, "an output of the table is out of range");
            return nullptr;
        }
        table[i] = static_cast<signed char>(out);
    }
    Ref lists = Ref::steal(PyList_New(outputs));
    Ref firsts = Ref::steal(PyList_New(outputs));
    if (!lists || !firsts) return nullptr;
    Py_ssize_t first_at[64];
    for (Py_ssize_t out = 0; out < outputs; out++) {
        PyObject* made = PyList_New(0);
        if (!made) return nullptr;
        // The outer list takes over the reference to the new inner list, so there is nothing to
        // release here.
        PyList_SET_ITEM(lists.get(), out, made);
        first_at[out] = -1;
    }
    const unsigned char* codes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(args[1]));
    // The entries list may change while a set lookup runs code (an entry's __eq__):
    // its length is checked at each step and each entry held while in use.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries) && i < PyBytes_GET_SIZE(args[1]); i++) {
        unsigned char code = codes[i];
        // Skipped entries are not looked up in the accepted set and do not count as a list's first
        // entry.
        if (code == 255) continue;
        // Codes are checked as they are met, so a bad one is reported only when the loop reaches
        // it.
        if (4 * Py_ssize_t{code} >= table_len) {
            PyErr_SetString(PyExc_ValueError, "a code past the end of the table");
            return nullptr;
        }
        Ref rel = Ref::borrow(PyList_GET_ITEM(entries, i));
        // Without an accepted set this stays 0, so each entry uses the first pair of its row.
        int rejected = 0;
        if (accepted) {
            int found = PySet_Contains(accepted, rel.get());
            if (found < 0) return nullptr;
            rejected = !found;
        }
        for (int k = 0; k < 2; k++) {
            // For code 3 and a rejected entry the slots are 4 * 3 + 2 = 14 and 15. If both name
            // the same output, the entry is appended to it twice.
            int out = table[4 * code + 2 * rejected + k];
            if (out < 0) continue;
            // Records the position in entries, not in the output list, and only once per output.
            if (first_at[out] < 0) first_at[out] = i;
            if (PyList_Append(PyList_GET_ITEM(lists.get(), out), rel.get()) < 0) return nullptr;
        }
    }
    for (Py_ssize_t out = 0; out < outputs; out++) {
        PyObject* first = PyLong_FromSsize_t(first_at[out]);
        if (!first) return nullptr;
        PyList_SET_ITEM(firsts.get(), out, first);
    }
    return PyTuple_Pack(2, lists.get(), firsts.get());
}

// Returns a frozenset of the files, every directory above them, and "." for the root. An empty
// list gives an empty set.
PyObject* listing_files_and_ancestors(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 1 || !PyList_CheckExact(args[0])) {
        PyErr_SetString(PyExc_TypeError, "files_and_ancestors(files: list)");
        return nullptr;
    }
    PyObject* files = args[0];
    Ref accepted = Ref::steal(PySet_New(nullptr));
    if (!accepted) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files); i++) {
        PyObject* name = PyList_GET_ITEM(files, i);
        // Requiring exact str rules out subclasses with their own hash or equality, which could
        // run Python code during the set operations.
        if (!PyUnicode_CheckExact(name)) {
            PyErr_SetString(PyExc_TypeError, "files_and_ancestors() takes a list of str");
            return nullptr;
        }
        if (PySet_Add(accepted.get(), name) < 0) return nullptr;  // adds no code: str hashes
    }
    // Then each file's directories up to the first one known already (its own
    // were added with it). git lists the files of a directory one after the
    // other, so the parent of the file before is looked at first.
    Ref previous_parent;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files); i++) {
        Ref text = Ref::borrow(PyList_GET_ITEM(files, i));
        Py_ssize_t end = PyUnicode_GET_LENGTH(text.get());
        bool first = true;
        for (;;) {
            // Searches backwards from end, so each round finds the next directory up. For
            // "a/b/c.py" the slashes are at 3 and then 1, giving "a/b" and "a"; the next search
            // finds none and the climb stops.
            Py_ssize_t slash = PyUnicode_FindChar(text.get(), '/', 0, end, -1);
            if (slash == -2) return nullptr;
            if (slash <= 0) break;  // no parent but the root ("a", or "/a")
            // Only the file's direct parent is compared. Equal lengths turn the prefix match into
            // a full comparison: with "a" remembered, "ab/x" has its slash at 2 and does not
            // match. A hit avoids creating the substring and looking it up.
            if (first && previous_parent && PyUnicode_GET_LENGTH(previous_parent.get()) == slash &&
                PyUnicode_Tailmatch(text.get(), previous_parent.get(), 0, slash, -1) == 1) {
                break;  // the parent of the file before: climbed from already
            }
            Ref parent = Ref::steal(PyUnicode_Substring(text.get(), 0, slash));
            if (!parent) return nullptr;
            int known = PySet_Contains(accepted.get(), parent.get());
            if (known < 0) return nullptr;
            // Remembered before the known test, so it is updated even when the climb ends at once.
            // Higher ancestors are not stored, since the next file's direct parent is what gets
            // compared.
            if (first) previous_parent = parent.copy();
            first = false;
            if (known) break;
            if (PySet_Add(accepted.get(), parent.get()) < 0) return nullptr;
            end = slash;
        }
    }
    // The climb stops short of the root, so its entry is added once here, and only if there are
    // files beneath it.
    if (PyList_GET_SIZE(files) > 0) {
        Ref root = Ref::steal(PyUnicode_FromString("."));
        if (!root || PySet_Add(accepted.get(), root.get()) < 0) return nullptr;
    }
    return PyFrozenSet_New(accepted.get());
}

}  // namespace dv
