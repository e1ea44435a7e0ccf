#include "module/python.hpp"

#include <cstring>

#include "common/fatal.hpp"

namespace velmora {

call_error call_error::make(PyObject* type, const text_buffer& message) noexcept {
    auto text = message_str(message);
    if (!text.ok()) return std::move(text.error());
    call_error error;
    error.type_ = ref::borrow(type);
    error.value_ = std::move(text.value());
    return error;
}

call_error call_error::no_memory() noexcept {
    PyErr_NoMemory();
    return fetch();
}

call_error call_error::make(PyObject* type, const char* message) noexcept {
    return make(type, text_buffer::from(message));
}

call_error call_error::fetch() noexcept {
    PyObject* type = nullptr;
    PyObject* pending = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &pending, &traceback);
    if (type == nullptr) {
        Py_XDECREF(pending);
        Py_XDECREF(traceback);
        // Built here rather than through make(), which reaches fetch() for
        // a message it cannot create: this text is the module's own.
        call_error error;
        error.type_ = ref::borrow(PyExc_SystemError);
        error.value_ = new_str("attempted to fetch exception but none was set");
        return error;
    }
    call_error error;
    error.type_ = ref::steal(type);
    error.value_ = ref::steal(pending);
    error.traceback_ = ref::steal(traceback);
    error.restore_ = true;
    return error;
}

call_error call_error::instance(ref exception) noexcept {
    call_error error;
    error.type_ = ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())));
    error.value_ = std::move(exception);
    return error;
}

bool call_error::matches(PyObject* type) const noexcept {
    return PyErr_GivenExceptionMatches(type_.get(), type) != 0;
}

void call_error::normalize() noexcept {
    if (!restore_) {
        // Let the interpreter create the instance, exactly as raising would.
        std::move(*this).raise();
        *this = fetch();
    }
    PyObject* type = type_.release();
    PyObject* exception = value_.release();
    PyObject* traceback = traceback_.release();
    PyErr_NormalizeException(&type, &exception, &traceback);
    type_ = ref::steal(type);
    value_ = ref::steal(exception);
    traceback_ = ref::steal(traceback);
}

PyObject* call_error::raise() && noexcept {
    if (restore_) {
        PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    } else {
        // SetObject, unlike Restore, links an exception being handled as
        // the new one's __context__.
        PyErr_SetObject(type_.get(), value_.get());
        *this = call_error();
    }
    return nullptr;
}

void python_fault(const char* message) noexcept {
    if (PyErr_Occurred() != nullptr) PyErr_Print();
    fatal_error(message);
}

ref new_str(const char* data, std::size_t size) noexcept {
    ref text = ref::steal(PyUnicode_FromStringAndSize(data, static_cast<Py_ssize_t>(size)));
    if (!text) python_fault("Python API call failed");
    return text;
}

ref new_str(const char* text) noexcept {
    return new_str(text, std::strlen(text));
}

ref new_str(const text_buffer& text) noexcept {
    return new_str(text.data(), text.size());
}

result<ref> message_str(const text_buffer& text) noexcept {
    if (text.failed()) return call_error::no_memory();
    if (!text.is_caller_sized()) return new_str(text);
    ref str =
        ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!str) return call_error::fetch();
    return str;
}

bool is_str(PyObject* object) noexcept {
    return (PyType_GetFlags(Py_TYPE(object)) & Py_TPFLAGS_UNICODE_SUBCLASS) != 0;
}

}  // namespace velmora
