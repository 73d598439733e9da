#include "common/guards/decline_log.hpp"

#include <iterator>

namespace dv::guards {
namespace {

DeclineLog own_log;
constexpr const char* kCapsuleName = "chat.ask_codebase.tools.decline_log";

const char* cause_name(Declined why) {
    switch (why) {
#define DV_DECLINED_NAME(id, text) \
    case Declined::id:             \
        return text;
        DV_DECLINED_CAUSES(DV_DECLINED_NAME)
#undef DV_DECLINED_NAME
        default:
            return nullptr;
    }
}

}  // namespace

DeclineLog* decline_log = &own_log;

void share_decline_log() {
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!shared) return;
    PyObject* found = PyDict_GetItemString(shared, kCapsuleName);  // borrowed
    if (found && PyCapsule_IsValid(found, kCapsuleName)) {
        auto* log = static_cast<DeclineLog*>(PyCapsule_GetPointer(found, kCapsuleName));
        if (log != decline_log) {
            for (std::size_t i = 0; i < std::size(log->seen); ++i) log->seen[i] |= own_log.seen[i];
            if (!log->row_name) log->row_name = own_log.row_name;
            decline_log = log;
        }
        return;
    }
    PyObject* capsule = PyCapsule_New(decline_log, kCapsuleName, nullptr);
    if (!capsule || PyDict_SetItemString(shared, kCapsuleName, capsule) < 0) PyErr_Clear();
    Py_XDECREF(capsule);
}

PyObject* take_declined() {
    PyObject* names = PyList_New(0);
    if (!names) return nullptr;
    for (std::size_t i = 1; i < static_cast<std::size_t>(Declined::kEnd); ++i) {
        if (!(decline_log->seen[i / 64] >> (i % 64) & 1)) continue;
        const auto why = static_cast<Declined>(i);
        const char* text =
            is_row(why) ? (decline_log->row_name ? decline_log->row_name(row_index(why)) : nullptr)
                        : cause_name(why);
        PyObject* name = text ? PyUnicode_FromString(text) : PyUnicode_FromFormat("reason %zu", i);
        if (!name || PyList_Append(names, name) < 0) {
            Py_XDECREF(name);
            Py_DECREF(names);
            return nullptr;
        }
        Py_DECREF(name);
    }
    for (std::uint64_t& word : decline_log->seen) word = 0;
    PyObject* result = PyList_AsTuple(names);
    Py_DECREF(names);
    return result;
}

}  // namespace dv::guards
