// See listing_groups.hpp.
#include "listing_scan/listing_groups.hpp"

#include "common/ref.hpp"

namespace dv {

// Deals the entries out to lists in one pass. A code's row in the table has four cells: two
// outputs for an accepted entry, then two for a rejected one, with -1 for none. The result is the
// lists and, for each, the index of the first entry it received, or -1 if it stayed empty.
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
    // first_at has 64 places, and an output number up to 63 fits the table's signed char.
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
    // 255 rows are enough for codes 0 to 254; code 255 is passed over below and needs none.
    if (table_len % 4 != 0 || table_len / 4 > 255) {
        PyErr_SetString(PyExc_ValueError, "the table holds four outputs per code");
        return nullptr;
    }
    signed char table[255 * 4];
    for (Py_ssize_t i = 0; i < table_len; i++) {
        long out = PyLong_AsLong(PyTuple_GET_ITEM(args[3], i));
        if (out == -1 && PyErr_Occurred()) return nullptr;
        // Checked once here, so the loop over the entries can index lists and first_at with a
        // cell's value directly.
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
        // PyList_New(outputs) leaves its places null; each is filled here before anything is
        // appended through it.
        PyObject* made = PyList_New(0);
        if (!made) return nullptr;
        PyList_SET_ITEM(lists.get(), out, made);
        first_at[out] = -1;
    }
    const unsigned char* codes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(args[1]));
    // The entries list may change while a set lookup runs code (an entry's __eq__):
    // its length is checked at each step and each entry held while in use.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries) && i < PyBytes_GET_SIZE(args[1]); i++) {
        unsigned char code = codes[i];
        if (code == 255) continue;
        // A table of 8 cells has rows for codes 0 and 1, so code 2 stops here (4 * 2 >= 8).
        if (4 * Py_ssize_t{code} >= table_len) {
            PyErr_SetString(PyExc_ValueError, "a code past the end of the table");
            return nullptr;
        }
        Ref rel = Ref::borrow(PyList_GET_ITEM(entries, i));
        // Without an accepted set every entry uses the accepted half of its row.
        int rejected = 0;
        if (accepted) {
            int found = PySet_Contains(accepted, rel.get());
            if (found < 0) return nullptr;
            rejected = !found;
        }
        for (int k = 0; k < 2; k++) {
            // A rejected entry with code 6 reads cells 26 and 27 (4 * 6 + 2, then one more).
            int out = table[4 * code + 2 * rejected + k];
            if (out < 0) continue;
            // i only grows, so the first index stored is the lowest.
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

// Builds the set of the files, every directory above them and ".". After "a/b/c.py" has added
// "a/b" and "a", "a/b/d.py" stops at the remembered parent "a/b", and "a/x.py" stops at "a", found
// in the set.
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
        // The second pass reads lengths and slashes without checking the type again.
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
            // The search runs backwards from end, so it finds the last slash before it; moving end
            // to that slash climbs one directory.
            Py_ssize_t slash = PyUnicode_FindChar(text.get(), '/', 0, end, -1);
            if (slash == -2) return nullptr;
            if (slash <= 0) break;  // no parent but the root ("a", or "/a")
            // Equal lengths turn the prefix match into a test of equality: "a" is a prefix of
            // "ab/c" but not its parent.
            if (first && previous_parent && PyUnicode_GET_LENGTH(previous_parent.get()) == slash &&
                PyUnicode_Tailmatch(text.get(), previous_parent.get(), 0, slash, -1) == 1) {
                break;  // the parent of the file before: climbed from already
            }
            Ref parent = Ref::steal(PyUnicode_Substring(text.get(), 0, slash));
            if (!parent) return nullptr;
            int known = PySet_Contains(accepted.get(), parent.get());
            if (known < 0) return nullptr;
            // Kept even when the parent is known already, so that the next file of the same
            // directory needs neither a substring nor a lookup.
            if (first) previous_parent = parent.copy();
            first = false;
            // A known name may also be a listed file rather than a directory; its own ancestors
            // are then added on that file's turn.
            if (known) break;
            if (PySet_Add(accepted.get(), parent.get()) < 0) return nullptr;
            end = slash;
        }
    }
    // An empty list gives an empty set, without the root.
    if (PyList_GET_SIZE(files) > 0) {
        Ref root = Ref::steal(PyUnicode_FromString("."));
        if (!root || PySet_Add(accepted.get(), root.get()) < 0) return nullptr;
    }
    return accepted.release();  // a set: the caller only looks things up in it
}

}  // namespace dv

namespace dv {
namespace {

// The codes of listing_filters.prepare_walked.
enum : unsigned char {
    kHiddenSource = 0,
    kHiddenOther = 1,
    kDirSource = 4,
    kDirOther = 5,
    kSource = 6,
    kOther = 7,
    // listing_group passes over this value, so an entry with it reaches none of the lists.
    kGitData = 255,
};

// classify()'s flags.
enum : long {
    kHiddenPass = 1,
    kGitDataListed = 2,
};

// listing_filters.source_code_flags for one entry: 1, 0, or -1 with an exception.
int is_source(PyObject* rel, PyObject* extensions, PyObject* build_names, PyObject* source_any) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(rel);
    Py_ssize_t dot = PyUnicode_FindChar(rel, '.', 0, len, -1);
    if (dot == -2) return -1;
    // A dot at index 0, as in ".bashrc", starts no extension here, and dot - 1 below needs a
    // character before it.
    if (dot > 0) {
        Ref ext;
        char lowered[64];
        Py_ssize_t ext_len = len - dot;
        // Short ASCII extensions are lowered on the stack (".PY" to ".py"); longer or non-ASCII
        // ones go through str.lower.
        if (PyUnicode_IS_ASCII(rel) && ext_len <= static_cast<Py_ssize_t>(sizeof lowered)) {
            const char* text = static_cast<const char*>(PyUnicode_DATA(rel)) + dot;
            for (Py_ssize_t i = 0; i < ext_len; i++) {
                char c = text[i];
                lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            }
            ext = Ref::steal(PyUnicode_FromStringAndSize(lowered, ext_len));
        } else {
            Ref cut = Ref::steal(PyUnicode_Substring(rel, dot, len));
            if (!cut) return -1;
            ext = Ref::steal(PyObject_CallMethod(cut.get(), "lower", nullptr));
        }
        if (!ext) return -1;
        int known = PySet_Contains(extensions, ext.get());
        if (known < 0) return -1;
        if (known) {
            Py_UCS4 before = PyUnicode_READ_CHAR(rel, dot - 1);
            Py_ssize_t slash = PyUnicode_FindChar(rel, '/', dot, len, 1);
            if (slash == -2) return -1;
            // "lib/main.py" is settled here. A dot right after another dot or a slash, as in
            // "lib/.py", or a slash after the dot leaves the answer to source_any.
            if (before != '.' && before != '/' && slash == -1) return 1;
            Ref answer = Ref::steal(PyObject_CallOneArg(source_any, rel));
            if (!answer) return -1;
            // PyObject_IsTrue gives 1, 0 or -1, just as this function promises; so does
            // PySet_Contains below.
            return PyObject_IsTrue(answer.get());
        }
    }
    Py_ssize_t slash = PyUnicode_FindChar(rel, '/', 0, len, -1);
    if (slash == -2) return -1;
    if (slash == -1) return PySet_Contains(build_names, rel);
    Ref name = Ref::steal(PyUnicode_Substring(rel, slash + 1, len));
    if (!name) return -1;
    return PySet_Contains(build_names, name.get());
}

// True for ".git" and ".git/config" but not for ".gitignore", nor for "sub/.git", since only the
// start of the path counts.
bool starts_git_data(PyObject* rel) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(rel);
    if (len < 4) return false;
    if (PyUnicode_READ_CHAR(rel, 0) != '.' || PyUnicode_READ_CHAR(rel, 1) != 'g' ||
        PyUnicode_READ_CHAR(rel, 2) != 'i' || PyUnicode_READ_CHAR(rel, 3) != 't') {
        return false;
    }
    return len == 4 || PyUnicode_READ_CHAR(rel, 4) == '/';
}

// rel[0] == "." or "/." in rel
int is_hidden(PyObject* rel) {
    // Index 0 is read without a length check, so rel must not be empty; listing_classify refuses
    // empty entries before calling.
    Py_ssize_t len = PyUnicode_GET_LENGTH(rel);
    if (PyUnicode_READ_CHAR(rel, 0) == '.') return 1;
    for (Py_ssize_t at = 0;;) {
        Py_ssize_t slash = PyUnicode_FindChar(rel, '/', at, len, 1);
        if (slash == -2) return -1;
        // A slash at the very end has no character after it to test.
        if (slash < 0 || slash + 1 >= len) return 0;
        if (PyUnicode_READ_CHAR(rel, slash + 1) == '.') return 1;
        at = slash + 1;
    }
}

}  // namespace

// Gives each entry one code, the first that fits: git data, hidden, directory, then source or
// other. The same pass counts the git data, notes the indexes of directories that may be
// submodules, and collects the source entries that are neither hidden nor directories.
PyObject* listing_classify(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 7 || nargs > 8 || !PyList_CheckExact(args[0]) || !PyAnySet_Check(args[1]) ||
        !PyDict_Check(args[2]) || !PyAnySet_Check(args[3]) || !PyAnySet_Check(args[4]) ||
        !PyAnySet_Check(args[5]) || !PyCallable_Check(args[6]) ||
        (nargs == 8 && !PyLong_CheckExact(args[7]))) {
        PyErr_SetString(PyExc_TypeError,
                        "classify(entries: list, dirs: set, scanned: dict, holding_git: set, "
                        "extensions: set, build_names: set, source_any, flags: int = 0)");
        return nullptr;
    }
    long flags = nargs == 8 ? PyLong_AsLong(args[7]) : 0;
    // A flags value of -1 without an exception passes here and is refused by the mask below.
    if (flags == -1 && PyErr_Occurred()) return nullptr;
    if (flags & ~long{kHiddenPass | kGitDataListed}) {
        PyErr_SetString(PyExc_ValueError, "classify() knows flags 1 and 2 only");
        return nullptr;
    }
    // Filters that let hidden entries through tell them apart by kind as any other;
    // with git's own view switched off too, .git is an entry like any other.
    const bool hidden_pass = flags & kHiddenPass;
    const bool git_data_listed = flags & kGitDataListed;
    PyObject* entries = args[0];
    Ref codes = Ref::steal(PyByteArray_FromStringAndSize(nullptr, 0));
    Ref maybe_submodules = Ref::steal(PyList_New(0));
    Ref candidates = Ref::steal(PyList_New(0));
    if (!codes || !maybe_submodules || !candidates) return nullptr;
    Py_ssize_t git_data = 0;
    // source_any is Python code, which may change the list: its length is read
    // at each step and each entry held while in use.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries); i++) {
        Ref rel = Ref::borrow(PyList_GET_ITEM(entries, i));
        if (!PyUnicode_CheckExact(rel.get()) || PyUnicode_GET_LENGTH(rel.get()) == 0) {
            PyErr_SetString(PyExc_TypeError, "classify() takes entries that are str, not empty");
            return nullptr;
        }
        // its hash, taken now while git still lists, is looked up in git's set after
        if (PyObject_Hash(rel.get()) == -1) return nullptr;
        unsigned char code;
        // Tested before hidden, which would match too. With kGitDataListed alone, ".git/config"
        // goes on to the other branch and is coded as hidden.
        if (!git_data_listed && starts_git_data(rel.get())) {
            git_data++;
            code = kGitData;
        } else {
            // Asked for hidden entries and directories as well, since their codes are also split
            // by it.
            int source = is_source(rel.get(), args[4], args[5], args[6]);
            if (source < 0) return nullptr;
            int hidden = hidden_pass ? 0 : is_hidden(rel.get());
            if (hidden < 0) return nullptr;
            // Hidden wins over directory: a hidden directory gets a hidden code and is never noted
            // as a possible submodule.
            int is_dir = hidden ? 0 : PySet_Contains(args[1], rel.get());
            if (is_dir < 0) return nullptr;
            if (hidden) {
                code = source ? kHiddenSource : kHiddenOther;
            } else if (is_dir) {
                int holds_git = PySet_Contains(args[3], rel.get());
                // A failed first lookup (-1) counts as true here, so no second lookup runs with an
                // exception set; the next line returns it.
                int was_read = holds_git ? 1 : PyDict_Contains(args[2], rel.get());
                if (holds_git < 0 || was_read < 0) return nullptr;
                // A directory is noted if holding_git has it, or if scanned has no entry for it.
                if (holds_git || !was_read) {  // a submodule, maybe: its .git is looked at
                    Ref index = Ref::steal(PyLong_FromSsize_t(i));
                    if (!index || PyList_Append(maybe_submodules.get(), index.get()) < 0)
                        return nullptr;
                }
                code = source ? kDirSource : kDirOther;
            } else if (source) {
                if (PyList_Append(candidates.get(), rel.get()) < 0) return nullptr;
                code = kSource;
            } else {
                code = kOther;
            }
        }
        // Grown one code at a time because the list's length may change during the loop, so codes
        // matches the entries really visited. The buffer's address is taken after the resize,
        // which may move it.
        Py_ssize_t size = PyByteArray_GET_SIZE(codes.get());
        if (PyByteArray_Resize(codes.get(), size + 1) < 0) return nullptr;
        PyByteArray_AS_STRING(codes.get())[size] = static_cast<char>(code);
    }
    // "O" adds references of its own, so the Refs can still release theirs. codes is a bytearray,
    // while listing_group accepts only bytes, so it has to be converted before it is passed there.
    return Py_BuildValue("(OnOO)", codes.get(), git_data, maybe_submodules.get(), candidates.get());
}

}  // namespace dv
