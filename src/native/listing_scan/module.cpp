// chat.ask_codebase.tools._listing_scan: its entry point, exec step and
// method table, in the style of directory_viewer's (multi-phase
// initialisation; 0 or -1, a result or null, with the exception set). The walk
// is tree_walk.cpp's, the filter passes listing_groups.cpp's, the token
// estimate of lines line_costs.cpp's, the cut into pages page_cut.cpp's.
#include <cstdint>

#include "common/guards/decline_log.hpp"
#include "listing_scan/line_costs.hpp"
#include "listing_scan/listing_groups.hpp"
#include "listing_scan/page_cut.hpp"
#include "listing_scan/tree_walk.hpp"

namespace dv {
namespace {

// The interpreter that first loaded the module; the module serves no other
// (the walk keeps the objects it watches in process-wide state).
int64_t recorded_interpreter = -1;

// Runs once for each module object made from kModule, so importing again after removal from
// sys.modules comes through here too. It refuses a foreign interpreter before anything else is
// touched, because the objects made by tree_walk_exec and recorded by watch() sit in statics that
// belong to one interpreter. Returns 0, or -1 with an exception set, which makes the import fail.
int module_exec(PyObject* module) {
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    // The exception is already set here. This must come before the comparison below, since -1 also
    // marks that no interpreter is recorded yet.
    if (current == -1) return -1;
    // Real IDs start at 0, so -1 cannot clash with one. For example, the main interpreter stores 0
    // on its first load and passes on a later one, while a subinterpreter with ID 1 gets the
    // ImportError. The record stays even if a step below fails, so a retry must come from the same
    // interpreter.
    if (recorded_interpreter == -1) {
        recorded_interpreter = current;
    } else if (recorded_interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return -1;
    }
    guards::share_decline_log();
    // Safe to repeat: it makes its names, kind records and Cancelled class only where their
    // pointers are still null, then adds that same class to the new module object, so handlers
    // holding Cancelled from an earlier import still match.
    return tree_walk_exec(module);
}

PyObject* scan_declined(PyObject*, PyObject*) {
    return guards::take_declined();
}

// METH_FASTCALL functions take an argument array and a count, which is not PyCFunction's
// signature, hence the cast through void (*)(); the flag must agree with the real signature or the
// call is undefined. They accept positional arguments only: walk(root, False, 4) arrives with
// nargs 3 and scan_walk fills in the rest, while root_fd=5 as a keyword raises TypeError. The null
// entry ends the table.
PyMethodDef kMethods[] = {
    {"walk", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scan_walk)), METH_FASTCALL,
     "walk(root, follows, workers, cancel=None, root_fd=-1, record=None) -> (entries, dirs,\n"
     "scanned, holding_git, times, kinds), or None\n\n"
     "listing_walk's walk of root done natively, by directory descriptors (each\n"
     "directory opened from its parent's with O_NOFOLLOW), with up to `workers` threads\n"
     "reading ahead where no audit hook is installed; None when it declines. cancel:\n"
     "an object whose is_set() is asked before each directory; true raises Cancelled.\n"
     "When what the Python walk relies on changes during the walk, (entries, dirs,\n"
     "scanned, holding_git, due, opened, root_fd, times, kinds): the rest is\n"
     "listing_walk.python_walk's\n"
     "to do, with the descriptors it is given. root_fd: a descriptor of root to walk\n"
     "from (a copy is used), where root is only its name. record: (watch_fd, mask) to\n"
     "record each read directory's (ino, mtime_ns, ctime_ns, mode, watched) in times,\n"
     "after an inotify watch with mask is added on it where watch_fd >= 0 (else times\n"
     "is None). kinds: each entry neither a plain file nor a directory, as\n"
     "(kind, link target, broken reason); see listing_walk.Walked."},
    {"watch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scan_watch)),
     METH_FASTCALL,
     "watch(scandir, *types): record os.scandir and the types the walk relies on; it\n"
     "declines while one of the types is changed."},
    {"group", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(listing_group)),
     METH_FASTCALL,
     "group(entries, codes, accepted, table, outputs) -> (lists, firsts)\n\n"
     "listing_filters.group_entries, done natively."},
    {"classify", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(listing_classify)),
     METH_FASTCALL,
     "classify(entries, dirs, scanned, holding_git, extensions, build_names, source_any,\n"
     "         flags=0) -> (codes, git_data, maybe_submodules, candidates)\n\n"
     "listing_filters.prepare_walked's pass over the entries, done natively; flags 1:\n"
     "hidden entries coded by their kind, 2: no entry is git's own data."},
    {"files_and_ancestors",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(listing_files_and_ancestors)),
     METH_FASTCALL,
     "files_and_ancestors(files) -> set\n\n"
     "git_path_util._files_and_ancestors for a list of str, done natively."},
    {"line_costs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(listing_line_costs)),
     METH_FASTCALL,
     "line_costs(texts, weights) -> [int]\n\n"
     "listing.estimate.cost of each of a list of str, done natively (weights: the\n"
     "table listing.estimate makes for it)."},
    {"cut_pages", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(listing_cut_pages)),
     METH_FASTCALL,
     "cut_pages(entries, page_size, char_room, token_room, weights, entry_line, header_line,\n"
     "below_line, collapse, more_line) -> [(start, stop)]\n\n"
     "listing.pages._cut, done natively (page_size, rooms and collapse None for none;\n"
     "weights the estimate's, for the tokens)."},
    {"last_workers", scan_last_workers, METH_NOARGS,
     "last_workers() -> the threads that read ahead in the last walk."},
    {"cpu_count", scan_cpu_count, METH_NOARGS, "cpu_count() -> the CPUs this process may run on."},
    {"_declined", scan_declined, METH_NOARGS,
     "_declined() -> the reasons the fast paths of either native module declined for since\n"
     "the last call, by name (for the tests)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// Size 0 means no per-module state, and the last three nulls mean no traverse, clear or free hook,
// so dropping the module object releases none of the process-wide objects. It must outlive the
// import, as the interpreter keeps a pointer to it.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "chat.ask_codebase.tools._listing_scan",
    "The command line's walk of a tree, done natively (see listing_walk).",
    0,
    kMethods,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace dv

// The name after PyInit_ must match the last part of the module's dotted name, or the import
// cannot find it. It returns the definition rather than a module; the interpreter then creates the
// module and runs module_exec.
PyMODINIT_FUNC PyInit__listing_scan(void) {
    return PyModuleDef_Init(&dv::kModule);
}
