/* Test-only extension: failing allocators for the allocation-failure sweep,
 * and the stack address for the stack measurement.
 *
 * run(callable, start, stop) calls callable() with allocators installed in
 * all three domains (raw, mem, object) that count every allocation and make
 * the ones numbered start .. stop-1 fail (counting from 1; stop 0: no end;
 * start 0: none fails). The allocators are installed and restored here in C,
 * around the call only: no Python code of the caller runs while they are in
 * place, so the caller's own exception handling cannot be caught in a loop of
 * failures. Returns (allocations, result, exception): exactly one of result
 * and exception is None (unless the callable returned None).
 *
 * stack_address() is the address of the caller's C stack frame, so a chain of
 * calls can measure how much stack each level takes.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

typedef struct {
    PyMemAllocatorEx original;
} Hooked;

static Hooked hooked[3];
static const PyMemAllocatorDomain domains[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM,
                                                PYMEM_DOMAIN_OBJ};
static Py_ssize_t allocations;
static Py_ssize_t fail_start;
static Py_ssize_t fail_stop;

static int should_fail(void) {
    ++allocations;
    return fail_start > 0 && allocations >= fail_start &&
           (fail_stop == 0 || allocations < fail_stop);
}

static void* hook_malloc(void* ctx, size_t size) {
    if (should_fail()) return NULL;
    Hooked* h = ctx;
    return h->original.malloc(h->original.ctx, size);
}

static void* hook_calloc(void* ctx, size_t nelem, size_t elsize) {
    if (should_fail()) return NULL;
    Hooked* h = ctx;
    return h->original.calloc(h->original.ctx, nelem, elsize);
}

static void* hook_realloc(void* ctx, void* ptr, size_t new_size) {
    if (should_fail()) return NULL;
    Hooked* h = ctx;
    return h->original.realloc(h->original.ctx, ptr, new_size);
}

static void hook_free(void* ctx, void* ptr) {
    Hooked* h = ctx;
    h->original.free(h->original.ctx, ptr);
}

static int installed;

static void install(void) {
    for (int i = 0; i < 3; i++) {
        PyMem_GetAllocator(domains[i], &hooked[i].original);
        PyMemAllocatorEx hook = {&hooked[i], hook_malloc, hook_calloc, hook_realloc, hook_free};
        PyMem_SetAllocator(domains[i], &hook);
    }
    installed = 1;
}

static void restore(void) {
    for (int i = 0; i < 3; i++) PyMem_SetAllocator(domains[i], &hooked[i].original);
    installed = 0;
}

static PyObject* run(PyObject* module, PyObject* args) {
    PyObject* callable;
    Py_ssize_t start, stop;
    (void)module;
    if (!PyArg_ParseTuple(args, "Onn:run", &callable, &start, &stop)) return NULL;
    if (installed) {
        PyErr_SetString(PyExc_RuntimeError, "run() does not nest");
        return NULL;
    }
    if (start < 0 || stop < 0) {
        PyErr_SetString(PyExc_ValueError, "start and stop must be >= 0");
        return NULL;
    }
    Py_INCREF(callable);
    allocations = 0;
    fail_start = start;
    fail_stop = stop;
    install();
    PyObject* result = PyObject_CallNoArgs(callable);
    restore();
    const Py_ssize_t counted = allocations;
    Py_DECREF(callable);

    PyObject *type = NULL, *value = NULL, *traceback = NULL;
    if (!result) {
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (value && traceback) PyException_SetTraceback(value, traceback);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        if (!value) value = Py_NewRef(Py_None);
        result = Py_NewRef(Py_None);
    } else {
        value = Py_NewRef(Py_None);
    }
    PyObject* outcome = Py_BuildValue("(nNN)", counted, result, value);
    return outcome;
}

static PyObject* stack_address(PyObject* module, PyObject* unused) {
    (void)module;
    (void)unused;
    return PyLong_FromVoidPtr(__builtin_frame_address(0));
}

static PyMethodDef methods[] = {
    {"run", run, METH_VARARGS, "run(callable, start, stop) -> (allocations, result, exception)"},
    {"stack_address", stack_address, METH_NOARGS, "Address of the caller's C stack frame."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "probe", NULL, -1, methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_probe(void) {
    return PyModule_Create(&module_def);
}
