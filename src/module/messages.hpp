// How objects and types appear inside the module's messages.
#pragma once

#include "module/python.hpp"

namespace velmora {

// The type's __qualname__ as UTF-8.
result<text_buffer> type_name(PyObject* type) noexcept;

// The object as str() shows it, never failing: text that cannot be encoded
// is shown with replacement characters, and an object whose __str__ fails
// is shown as "<unprintable ... object>" after the failure has gone to the
// unraisable hook.
text_buffer display_object(PyObject* object) noexcept;

// TypeError: "'<type>' object cannot be converted to '<expected>'".
call_error conversion_error(PyObject* object, const char* expected) noexcept;

}  // namespace velmora
