// What the first initialization to finish leaves for the rest of the
// process: its module, and the audit function that module's launches use.
#pragma once

#include "module/python.hpp"

namespace velmora {

// Never changed or freed once published; it holds a reference to each
// object for good.
struct retained_module {
    PyObject* module;
    // PyImport_GetModuleDict() of the interpreter that made the module,
    // which tells one interpreter from another on every version we load
    // into. Only compared, never used: that interpreter may be gone.
    PyObject* interpreter_modules;
    PyObject* audit_function;
};

// The published record; null until an initialization has finished.
const retained_module* find_retained_module() noexcept;

}  // namespace velmora
