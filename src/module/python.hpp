// The binding layer: owned references and failures as values, over the
// stable ABI's functions only.
#pragma once

// The headers' own configuration says which build of CPython they are for.
#include <pyconfig.h>

// CPython 3.8 is the oldest interpreter we load into; this keeps every
// declaration we can see within its stable ABI, so one build serves it and
// every later version. A free-threaded interpreter has no stable ABI (its
// objects are laid out differently) and its headers refuse the macro: there
// the same calls compile against that one version's API, and the module is
// built once per version.
#ifndef Py_GIL_DISABLED
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): Python.h reads it as a macro
#define Py_LIMITED_API 0x03080000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <utility>

#include "common/text_buffer.hpp"

namespace velmora {

// One strong reference, released when the owner goes away. Where a
// reference comes from is spelled out: steal() takes over a new reference,
// borrow() adds one of its own.
class ref {
public:
    ref() noexcept = default;
    static ref steal(PyObject* object) noexcept { return ref(object); }
    static ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return ref(object);
    }
    ref(const ref&) = delete;
    ref& operator=(const ref&) = delete;
    ref(ref&& other) noexcept : object_(other.release()) {}
    ref& operator=(ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = object_;
            object_ = other.release();
            Py_XDECREF(old);
        }
        return *this;
    }
    ~ref() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    // Hands the reference on; the caller owns it now.
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit ref(PyObject* object) noexcept : object_(object) {}

    PyObject* object_ = nullptr;
};

// A failure on its way to the interpreter: either an exception still to be
// created (a type and its message) or one the interpreter already raised
// (type, value and traceback taken from its error indicator). An empty
// call_error means success.
class [[nodiscard]] call_error {
public:
    call_error() noexcept = default;

    // A message that could not be made for want of memory (a caller-sized
    // text that failed), or whose str cannot be, is the caller's
    // MemoryError in place of the exception.
    static call_error make(PyObject* type, const text_buffer& message) noexcept;
    static call_error make(PyObject* type, const char* message) noexcept;
    // MemoryError, as the interpreter raises it.
    static call_error no_memory() noexcept;
    // Takes the pending exception, or, when an interpreter call reported a
    // failure without setting one, SystemError in its place.
    static call_error fetch() noexcept;
    // An exception instance this module built and will raise as it is.
    static call_error instance(ref exception) noexcept;

    explicit operator bool() const noexcept { return static_cast<bool>(type_); }
    bool matches(PyObject* type) const noexcept;

    // Makes the exception an instance (creating it if it is still only a
    // message) so that it can be inspected through value().
    void normalize() noexcept;
    PyObject* value() const noexcept { return value_.get(); }

    // Puts the failure in the interpreter's error indicator; returns the
    // null that an entry point then returns.
    PyObject* raise() && noexcept;

private:
    ref type_;
    ref value_;
    ref traceback_;
    // Taken from the interpreter: put back unchanged with PyErr_Restore,
    // rather than raised anew with PyErr_SetObject.
    bool restore_ = false;
};

// A value, or the reason there is none.
template <class T>
class [[nodiscard]] result {
public:
    // Implicit, so that a function returns either a value or a failure.
    // cppcheck-suppress noExplicitConstructor
    result(T value) noexcept : value_(std::move(value)) {}
    // cppcheck-suppress [noExplicitConstructor, passedByValue]
    result(call_error error) noexcept : error_(std::move(error)) {}

    bool ok() const noexcept { return !error_; }
    T& value() noexcept { return value_; }
    call_error& error() noexcept { return error_; }

private:
    T value_{};
    call_error error_;
};

// An interpreter call the module cannot do without has failed: print what
// the interpreter says, then abort.
[[noreturn]] void python_fault(const char* message) noexcept;

// A new str for the module's own (valid UTF-8) text; failure is a fault.
ref new_str(const char* data, std::size_t size) noexcept;
ref new_str(const char* text) noexcept;
ref new_str(const text_buffer& text) noexcept;
// A new str for text of any size: a caller-sized text's str may not fit,
// which is then the caller's MemoryError; for the module's own, a fault.
result<ref> message_str(const text_buffer& text) noexcept;

// str or a subclass of it, by the type's flags (no Python code runs).
bool is_str(PyObject* object) noexcept;

}  // namespace velmora
