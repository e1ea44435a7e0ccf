// The audit event each launch raises (PEP 578), through the interpreter's
// own audit function: no assignment to sys.audit, before the module's import
// or after it, reaches what the module calls.
#pragma once

#include "module/python.hpp"

namespace velmora {

// A new reference to the interpreter's own audit function; ImportError
// when there is none. Looking sys up may run Python code (a __spec__ of
// its own), and with it another initialization.
result<ref> find_audit_function() noexcept;

// Raises "velmora.start_pipeline" for a launch with `url` (a str, whose
// UTF-8 form is `url_bytes`). Whatever a hook raises comes back unchanged.
call_error audit_launch(PyObject* url, PyObject* url_bytes) noexcept;

}  // namespace velmora
