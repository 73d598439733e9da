// The exception pending when a check or a clean-up step starts, set aside for
// the step and put back when it ends.
//
// The only place that takes an exception out of the interpreter's indicator
// and puts it back: 3.12's PyErr_GetRaisedException / PyErr_SetRaisedException
// replace the three-part Fetch / Restore here and nowhere else.
#pragma once

#include "ref.hpp"

namespace dv {

class SavedError {
  public:
    // Takes the pending exception, if any, out of the indicator.
    SavedError() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;
    // Puts the saved exception back: whatever the step raised meanwhile is
    // dropped (unless discard() or release() said otherwise).
    ~SavedError() {
        if (kept_) PyErr_Restore(type_, value_, traceback_);
    }

    explicit operator bool() const noexcept { return type_ != nullptr; }

    // The saved exception as an object, with its traceback attached, as an
    // except clause binds it. Borrowed; null when none was pending.
    PyObject* exception() noexcept {
        if (!type_) return nullptr;
        PyErr_NormalizeException(&type_, &value_, &traceback_);
        if (traceback_) PyException_SetTraceback(value_, traceback_);
        return value_;
    }

    // The step's own outcome stands: the saved exception is released and the
    // indicator is left as the step left it.
    void discard() noexcept {
        kept_ = false;
        Py_CLEAR(type_);
        Py_CLEAR(value_);
        Py_CLEAR(traceback_);
    }

  private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
    bool kept_ = true;
};

}  // namespace dv
