#include "common/stack_guard.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

// Wheels promise glibc 2.17: these calls are bound to the versions every
// glibc has (libpthread's before 2.34, kept in libc since), not the ones they
// got when they moved into libc (2.32, 2.34), which a wheel could not load.
#if defined(__GLIBC__) && defined(__x86_64__)
#define DV_GLIBC_BASE_VERSION "GLIBC_2.2.5"
#elif defined(__GLIBC__) && defined(__aarch64__)
#define DV_GLIBC_BASE_VERSION "GLIBC_2.17"
#endif
#ifdef DV_GLIBC_BASE_VERSION
__asm__(".symver pthread_getattr_np,pthread_getattr_np@" DV_GLIBC_BASE_VERSION);
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@" DV_GLIBC_BASE_VERSION);
#endif

namespace dv {

constinit thread_local StackBounds thread_stack = {0, kBoundsNotYetRead};

namespace {

// pthread_getattr_np gives a thread's stack as glibc made it, guard page
// excluded, and the main thread's as RLIMIT_STACK allows it to grow (read at
// this call: a limit lowered later is not seen). Without it nothing is checked.
StackBounds read_bounds() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return {0, 0};
    void* base = nullptr;
    std::size_t size = 0;
    const int failed = pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    if (failed || size == 0) return {0, 0};
    const StackBounds bounds = {reinterpret_cast<std::uintptr_t>(base),
                                std::min<std::uintptr_t>(kStackMargin, size / 4)};
    if (syscall(SYS_gettid) == getpid()) {
        main_stack_floor = bounds.low + bounds.margin;
        main_stack_span = size - bounds.margin;
    }
    return bounds;
}

}  // namespace

int check_stack_slow(std::uintptr_t here) {
    if (thread_stack.margin == kBoundsNotYetRead) {
        thread_stack = read_bounds();
        if (here - thread_stack.low >= thread_stack.margin) return 0;
    }
    // The text of the interpreter's own check, which Py_EnterRecursiveCall raises.
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded while calling a Python object");
    return -1;
}

}  // namespace dv
