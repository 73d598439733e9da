#include "common/guards/watch.hpp"

#include "common/guards/reads.hpp"

namespace dv::guards {

unsigned int current_tag(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    if (PyUnstable_Type_AssignVersionTag(type) && capi::type_version_tag(type))
        return capi::type_version_tag(type);
#endif
    // A lookup gives a type whose tag was cleared a new one.
    static PyObject* name = nullptr;
    if (!name) {
        name = PyUnicode_InternFromString("__getattribute__");  // kept for the process
        if (!name) PyErr_Clear();
    }
    if (name) capi::type_lookup(type, name);
    return capi::type_version_tag(type);
}

namespace {

int dict_watcher = -1;
bool dict_watcher_taken = false;
Declined watch_failure = Declined::NoDictWatcher;
std::uint64_t last_version = 0;

// Before each change of a watched dict: a new version for its slot; a dying
// dict frees its slot. Runs no code and cannot fail.
void on_dict_change(PyObject* dict, bool dying) {
    for (detail::WatchedDict& entry : detail::watched_dicts) {
        if (entry.dict != dict) continue;
        entry.version = ++last_version;
        if (dying) entry.dict = nullptr;
        return;
    }
}

}  // namespace

void take_dict_watcher() {
    if (!capi::kDictWatchers || dict_watcher_taken) return;
    dict_watcher_taken = true;
    dict_watcher = capi::add_dict_watcher(&on_dict_change);
    if (dict_watcher < 0) PyErr_Clear();  // every dict check declines, and says why
}

Declined dict_watch_failure() {
    return watch_failure;
}

namespace detail {

WatchedDict watched_dicts[kWatchedDicts] = {};

int dict_slot(PyObject* dict) {
    if (dict_watcher < 0) {
        watch_failure = Declined::NoDictWatcher;
        return -1;
    }
    int free_slot = -1;
    for (int i = 0; i < kWatchedDicts; ++i) {
        if (watched_dicts[i].dict == dict) return i;
        if (!watched_dicts[i].dict && free_slot < 0) free_slot = i;
    }
    if (free_slot < 0) {
        watch_failure = Declined::SnapshotFull;
        return -1;
    }
    // Watching is idempotent; an error (none expected for an exact dict) is
    // someone else's pending one put back.
    capi::SavedException pending;
    if (capi::watch_dict(dict_watcher, dict) < 0) {
        PyErr_Clear();
        watch_failure = Declined::SnapshotFull;
        return -1;
    }
    watched_dicts[free_slot] = {dict, ++last_version};
    return free_slot;
}

bool same_namespace(PyTypeObject* type, PyObject* copy) {
    PyObject* now = type->tp_dict;
    if (!now || !PyDict_Check(now) || PyDict_GET_SIZE(now) != PyDict_GET_SIZE(copy)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(copy, &pos, &key, &value))
        // str keys: the lookup runs no code
        if (!PyUnicode_CheckExact(key) || dict_item(now, key) != value) return false;
    return true;
}

bool rearm(const TypeCheck& check, PyObject* copy) {
    if (!check.type || !same_namespace(check.type, copy)) return false;
    const unsigned int now = current_tag(check.type);
    if (now == 0) return false;
    check.tag = now;
    return true;
}

}  // namespace detail
}  // namespace dv::guards
