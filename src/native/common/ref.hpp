// Owning references to Python objects.
//
// Ownership is always spelled out at the call site: Ref::steal takes over a
// new reference, Ref::borrow adds one. There is no implicit conversion from a
// raw pointer, so a reference can neither leak nor be released twice silently.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace dv {

class Ref {
  public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = ptr_;
            ptr_ = other.ptr_;
            other.ptr_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    // Takes over a new reference (which may be null after a failed call).
    static Ref steal(PyObject* ptr) noexcept {
        Ref ref;
        ref.ptr_ = ptr;
        return ref;
    }
    // Adds a reference of its own to a borrowed pointer.
    static Ref borrow(PyObject* ptr) noexcept {
        Py_XINCREF(ptr);
        return steal(ptr);
    }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    // Hands the reference back to the C API.
    [[nodiscard]] PyObject* release() noexcept {
        PyObject* ptr = ptr_;
        ptr_ = nullptr;
        return ptr;
    }
    // A second owning reference to the same object.
    Ref copy() const noexcept { return borrow(ptr_); }
    void reset() noexcept { Py_CLEAR(ptr_); }

  private:
    PyObject* ptr_ = nullptr;
};

// A reference held until the process ends. It is deliberately not released by
// its destructor: static destructors run after the interpreter is gone.
class ProcessRef {
  public:
    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    void set(Ref ref) noexcept {
        PyObject* old = ptr_;
        ptr_ = ref.release();
        Py_XDECREF(old);
    }
    // A second owning reference to the same object.
    Ref copy() const noexcept { return Ref::borrow(ptr_); }
    void reset() noexcept { Py_CLEAR(ptr_); }

  private:
    PyObject* ptr_ = nullptr;
};

}  // namespace dv
