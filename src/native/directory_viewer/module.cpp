// The module's entry point and its create and exec steps.
#include <cstdint>

#include "common/guards/watch.hpp"
#include "common/once.hpp"
#include "common/ref.hpp"
#include "directory_viewer/fast/fast.hpp"
#include "directory_viewer/function_object.hpp"
#include "directory_viewer/function_table.hpp"
#include "directory_viewer/module_body.hpp"
#include "directory_viewer/names.hpp"
#include "directory_viewer/repo_criteria.hpp"
#include "directory_viewer/static_type.hpp"
#include "directory_viewer/traceback.hpp"

#ifndef DV_BUILD_PY_MINOR
#define DV_BUILD_PY_MINOR PY_MINOR_VERSION
#endif

namespace dv {
namespace {

constexpr int kBuildMajor = PY_MAJOR_VERSION;
constexpr int kBuildMinor = DV_BUILD_PY_MINOR;
constexpr const char kInitEntry[] = "init " DV_MODULE_PATH;

// The interpreter that first loaded the module; the module serves no other.
int64_t recorded_interpreter = -1;
// Set by the exec step; kept for the rest of the process once it succeeded.
ProcessRef module_instance;

// Copies spec.<attr> to the module's dict; a missing attribute is skipped.
int copy_spec_attribute(PyObject* spec, const char* attr, PyObject* dict, const char* key,
                        bool skip_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attr));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (skip_none && value.get() == Py_None) return 0;
    return PyDict_SetItemString(dict, key, value.get());
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (recorded_interpreter == -1) {
        recorded_interpreter = current;
        if (current == -1) return nullptr;
    } else if (recorded_interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (module_instance) {
        // The import system drops the state pointer of the module this step
        // returns without freeing its block, and the exec step allocates a
        // new one: free the old block (state size 0) before handing it back.
        PyMem_Free(PyModule_GetState(module_instance.get()));
        return Py_NewRef(module_instance.get());
    }

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    if (copy_spec_attribute(spec, "loader", dict, "__loader__", false) < 0 ||
        copy_spec_attribute(spec, "origin", dict, "__file__", false) < 0 ||
        copy_spec_attribute(spec, "parent", dict, "__package__", false) < 0 ||
        copy_spec_attribute(spec, "submodule_search_locations", dict, "__path__", true) < 0)
        return nullptr;
    return module.release();
}

int check_version() {
    const int major = static_cast<int>((Py_Version >> 24) & 0xFF);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (major == kBuildMajor && minor == kBuildMinor) return 0;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  kBuildMajor, kBuildMinor, kModulePath, "does not match", major, minor);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

int register_module(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* existing = PyDict_GetItemWithError(modules, names.module_path.get());
    if (existing || PyErr_Occurred()) return existing ? 0 : -1;
    return PyDict_SetItem(modules, names.module_path.get(), module);
}

int fetch_property() {
    Ref property = Ref::steal(PyObject_GetAttr(shared.builtins.get(), names.property.get()));
    if (!property) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_NameError, "name 'property' is not defined");
        }
        return -1;
    }
    shared.property.set(std::move(property));
    return 0;
}

bool types_ready = false;

// Both static types go through the same set-up.
int ready_types() {
    return run_once(types_ready, [] {
        return ready_static_type(FunctionType) < 0 || ready_static_type(ClosureRecordType) < 0 ? -1
                                                                                               : 0;
    });
}

// Exec steps 3 to 9; registered tells whether the failure came after registration.
int initialise(PyObject* module, bool& registered) {
    PyObject* ns = PyModule_GetDict(module);
    PyObject* builtins = PyImport_AddModule("builtins");
    if (!builtins || PyObject_SetAttrString(module, "__builtins__", builtins) < 0) return -1;
    if (check_version() < 0) return -1;
    if (make_names() < 0) return -1;
    shared.builtins.set(Ref::borrow(builtins));
    if (register_module(module) < 0) return -1;
    registered = true;
    dv_peek_init();  // the short cuts that ask it decline when it does not check out
    fast::share_decline_log();
    guards::take_dict_watcher();  // 3.12+: the guards' one dict watcher id
    if (fetch_property() < 0) return -1;
    if (make_shared_tuples() < 0 || make_functions() < 0 || ready_types() < 0) return -1;
    return run_module_body(ns);
}

int module_exec(PyObject* module) {
    if (module_instance) {
        if (module_instance.get() == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'directory_viewer' has already been imported. Re-initialisation "
                        "is not supported.");
        return -1;
    }
    module_instance.set(Ref::borrow(module));
    bool registered = false;
    if (initialise(module, registered) == 0) return 0;
    if (registered) add_traceback_entry(kInitEntry);
    module_instance.reset();
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "directory_viewer",
    nullptr,  // no docstring
    0,
    no_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace dv

PyMODINIT_FUNC PyInit_directory_viewer() {
    return PyModuleDef_Init(&dv::module_def);
}
