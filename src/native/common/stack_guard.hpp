// The C stack a thread has left. A module function that runs Python code takes
// a level of C stack that the recursion limit knows nothing about (the limit
// counts calls, not bytes), so a limit set high enough would let endless
// re-entry run off the end of the stack. Each such call first checks that a
// margin is left, and raises RecursionError where it is not.
#pragma once

#include <Python.h>

#include <cstdint>

namespace dv {

// Kept free at the low end of every thread's stack. One more level of a
// module function with the interpreter's frames around it takes under 1 KiB
// optimised and about 1.4 KiB on the debug and sanitizer builds; that level
// plus raising and unwinding the RecursionError fit in 4 KiB. The rest is for
// the Python code that a criteria runs at the deepest level (a stat, a regular
// expression, an except clause that formats the error), with room to spare,
// at a cost of a few hundred levels out of thousands. Stacks under 1 MiB keep
// a quarter, so that even a minimal thread stack can still make calls.
inline constexpr std::uintptr_t kStackMargin = 256 * 1024;

// The thread's own stack, learned on its first guarded call. Calls run on a
// stack outside it (a coroutine library's) are not checked.
struct StackBounds {
    std::uintptr_t low;     // the lowest usable address
    std::uintptr_t margin;  // 0: bounds unknown, nothing is checked
};

inline constexpr std::uintptr_t kBoundsNotYetRead = UINTPTR_MAX;

extern constinit thread_local StackBounds thread_stack;

// The main thread's stack lives as long as the process, so its usable part
// (above the margin) is also kept in plain globals: calls on the main thread,
// the common case, then skip the thread-local lookup, a call of its own in a
// shared library. Both are 0 until the main thread has read its bounds.
inline constinit std::uintptr_t main_stack_floor = 0;  // lowest address above the margin
inline constinit std::uintptr_t main_stack_span = 0;   // from the floor to the top

// Reads the thread's bounds on its first call, then raises RecursionError if
// `here` is within the margin. 0, or -1 with the error set.
[[gnu::cold]] int check_stack_slow(std::uintptr_t here);

// The stack pointer itself: the address of a local or of the frame would
// make the caller keep a frame pointer or a slot, and under the sanitizer a
// local may live on its heap-allocated fake stack.
[[gnu::always_inline]] inline std::uintptr_t stack_pointer() {
    std::uintptr_t sp;
#if defined(__x86_64__)
    asm("mov %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
    asm("mov %0, sp" : "=r"(sp));
#else
    sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
    return sp;
}

// 0, or -1 with RecursionError set when the stack is nearly used up. Stacks
// grow downwards on every target this builds for; one comparison covers both
// "within the margin" and "not on this thread's stack" (the difference wraps).
[[gnu::always_inline]] inline int check_stack() {
    const std::uintptr_t here = stack_pointer();
    if (here - main_stack_floor < main_stack_span) [[likely]]
        return 0;
    if (here - thread_stack.low >= thread_stack.margin) [[likely]]
        return 0;
    return check_stack_slow(here);
}

}  // namespace dv
