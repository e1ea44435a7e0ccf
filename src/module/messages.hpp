// How objects and types appear inside the module's messages.
#pragma once

#include "module/python.hpp"

namespace velmora {

// The type's __qualname__ as UTF-8.
result<text_buffer> type_name(PyObject* type) noexcept;

// The object as str() shows it: text that cannot be encoded is shown with
// replacement characters, and an object whose __str__ fails is shown as
// "<unprintable ... object>" after the failure has gone to the unraisable
// hook. The text is as long as the object likes: where memory for it runs
// out, the buffer comes back failed (the caller's MemoryError).
text_buffer display_object(PyObject* object) noexcept;

// TypeError: "'<type>' object cannot be converted to '<expected>'".
call_error conversion_error(PyObject* object, const char* expected) noexcept;

}  // namespace velmora
