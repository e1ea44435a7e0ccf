#include "module/messages.hpp"

namespace velmora {
namespace {

// A __qualname__ that is not a str makes the type name of *that* object's
// type part of the message, and a metaclass can make this chain endless.
// Past this depth the name counts as not extractable, which is what the
// outermost message would show anyway.
constexpr int max_name_depth = 16;

result<text_buffer> type_name_at(PyObject* type, int depth) noexcept;

// NOLINTNEXTLINE(misc-no-recursion): bounded by max_name_depth
call_error conversion_error_at(PyObject* object, const char* expected, int depth) noexcept {
    text_buffer message = text_buffer::caller_sized();
    message.append("'");
    bool named = false;
    if (depth < max_name_depth) {
        auto name = type_name_at(reinterpret_cast<PyObject*>(Py_TYPE(object)), depth + 1);
        if (name.ok()) {
            message.append(name.value());
            named = true;
        }
    }
    if (!named) message.append("<failed to extract type name>");
    message.append("' object cannot be converted to '").append(expected).append("'");
    return call_error::make(PyExc_TypeError, message);
}

// NOLINTNEXTLINE(misc-no-recursion): bounded by max_name_depth
result<text_buffer> type_name_at(PyObject* type, int depth) noexcept {
    ref qualname_attribute = new_str("__qualname__");
    ref qualname = ref::steal(PyObject_GetAttr(type, qualname_attribute.get()));
    if (!qualname) return call_error::fetch();
    if (!is_str(qualname.get())) return conversion_error_at(qualname.get(), "str", depth);
    ref encoded = ref::steal(PyUnicode_AsUTF8String(qualname.get()));
    if (!encoded) return call_error::fetch();
    // As long as the type's author likes.
    text_buffer name = text_buffer::caller_sized();
    name.append(PyBytes_AsString(encoded.get()),
                static_cast<std::size_t>(PyBytes_Size(encoded.get())));
    return name;
}

}  // namespace

result<text_buffer> type_name(PyObject* type) noexcept {
    return type_name_at(type, 0);
}

call_error conversion_error(PyObject* object, const char* expected) noexcept {
    return conversion_error_at(object, expected, 0);
}

text_buffer display_object(PyObject* object) noexcept {
    // str(object) is as long as the object likes.
    text_buffer text = text_buffer::caller_sized();
    ref shown = ref::steal(PyObject_Str(object));
    if (!shown) {
        // A broken tp_str can fail without setting an exception; the hook
        // must still receive one, so that failure stands in as SystemError.
        call_error::fetch().raise();
        PyErr_WriteUnraisable(object);
        auto name = type_name(reinterpret_cast<PyObject*>(Py_TYPE(object)));
        if (name.ok()) {
            text.append("<unprintable ").append(name.value()).append(" object>");
        } else {
            text.append("<unprintable object>");
        }
        return text;
    }
    ref encoded = ref::steal(PyUnicode_AsUTF8String(shown.get()));
    if (!encoded) {
        bool lone_surrogates = PyErr_ExceptionMatches(PyExc_UnicodeEncodeError) != 0;
        PyErr_Clear();
        // Lone surrogates: keep them visible as replacement characters
        // rather than failing the message that shows them. Anything else is
        // a want of memory for a text this long.
        if (lone_surrogates) {
            encoded = ref::steal(PyUnicode_AsEncodedString(shown.get(), "utf-8", "surrogatepass"));
        }
        if (!encoded) {
            PyErr_Clear();
            text.fail();
            return text;
        }
    }
    text.append_utf8_lossy(PyBytes_AsString(encoded.get()),
                           static_cast<std::size_t>(PyBytes_Size(encoded.get())));
    return text;
}

}  // namespace velmora
