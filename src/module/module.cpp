// The module as the interpreter first meets it: definition and PyInit.

#include "module/python.hpp"
// Python.h before any other header, as it asks: its configuration sets the
// C library's feature macros, and 3.15's set other values than the ones a
// standard header would have fixed first.
#include <atomic>

#include "common/fatal.hpp"
#include "module/audit.hpp"
#include "module/messages.hpp"
#include "module/start_pipeline.hpp"

namespace velmora {
namespace {

// PYTHON_ABI_VERSION: the stable ABI's module API version.
constexpr int module_api_version = 3;

constexpr char function_doc[] = "start_pipeline(kafka_url)\n--\n\nStarts the eBPF agent pipeline";

// Single-phase initialization may run only once per process: the module's
// function objects point at this process's one module, so a second copy
// (another interpreter, or a re-import) would share state it cannot see.
// Holding it here also keeps it alive until the process ends.
//
// Set by the first initialization to finish, with a compare-and-exchange:
// two may run at once where they hold no common lock (a 3.12 subinterpreter
// with a lock of its own, a free-threaded build). Not under a mutex: an
// initialization nested in another on the same thread, through Python code
// that the outer one runs, would wait for itself.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): as above
std::atomic<PyObject*> retained_module{nullptr};

// Writable: the interpreter fills in m_base when it creates the module.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): as above
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "velmora",
    "A Python module implemented natively, in C++, that starts the eBPF agent pipeline.",
    0,        // m_size: no per-module state
    nullptr,  // m_methods: start_pipeline is added by initialize_module
    nullptr,  // m_slots: single-phase initialization
    nullptr,
    nullptr,
    nullptr,
};

// Appends `name` to the module's __all__ (creating it if missing) and binds
// the attribute.
call_error add_function(PyObject* module, PyObject* function, const char* name) noexcept {
    ref all_name = new_str("__all__");
    ref all = ref::steal(PyObject_GetAttr(module, all_name.get()));
    if (!all) {
        {
            call_error lookup = call_error::fetch();
            if (!lookup.matches(PyExc_AttributeError)) return lookup;
        }  // a missing __all__ is expected: its AttributeError ends here
        all = ref::steal(PyList_New(0));
        if (!all) python_fault("Python API call failed");
        if (PyObject_SetAttr(module, all_name.get(), all.get()) == -1) return call_error::fetch();
    } else if ((PyType_GetFlags(Py_TYPE(all.get())) & Py_TPFLAGS_LIST_SUBCLASS) == 0) {
        return conversion_error(all.get(), "list");
    }
    ref attribute = new_str(name);
    if (PyList_Append(all.get(), attribute.get()) == -1) {
        python_fault("could not append __name__ to __all__");
    }
    if (PyObject_SetAttr(module, attribute.get(), function) == -1) return call_error::fetch();
    return call_error();
}

call_error initialize_module(PyObject* module) noexcept {
    // The import system may have given the module a dotted package name;
    // the function reports whatever name the module really has.
    const char* name = PyModule_GetName(module);
    if (name == nullptr) return call_error::fetch();
    ref module_name = new_str(name);

    // Referenced by the function object for its whole life, which may
    // outlast this module's definition being consulted: never freed.
    auto* method = static_cast<PyMethodDef*>(checked_malloc(sizeof(PyMethodDef)));
    method->ml_name = "start_pipeline";
    method->ml_meth =
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&start_pipeline_entry));
    method->ml_flags = METH_VARARGS | METH_KEYWORDS;
    method->ml_doc = function_doc;

    ref function = ref::steal(PyCFunction_NewEx(method, module, module_name.get()));
    if (!function) return call_error::fetch();
    return add_function(module, function.get(), "start_pipeline");
}

}  // namespace
}  // namespace velmora

// Before 3.9 PyMODINIT_FUNC does not mark the symbol visible itself, and
// we build with hidden visibility.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_velmora() noexcept {
    using namespace velmora;
    if (retained_module.load(std::memory_order_acquire) != nullptr) {
        return call_error::make(PyExc_ImportError,
                                "velmora modules compiled for CPython 3.8 or older may only be "
                                "initialized once per interpreter process")
            .raise();
    }
    // Found before start_pipeline exists: every launch must raise its event.
    if (call_error failure = keep_audit_function()) return std::move(failure).raise();
    ref module = ref::steal(PyModule_Create2(&module_definition, module_api_version));
    if (!module) return call_error::fetch().raise();
#ifdef Py_GIL_DISABLED
    // Undeclared, the import would turn the lock back on for the whole
    // process; the module leans on it for nothing.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-cstyle-cast): the macro's own cast
    if (PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_NOT_USED) == -1) {
        python_fault("Python API call failed");
    }
#endif
    if (call_error failure = initialize_module(module.get())) return std::move(failure).raise();
    // Another initialization, nested inside this one or beside it, may have
    // finished first; the first module to finish wins, and this one is
    // released.
    PyObject* winner = nullptr;
    if (retained_module.compare_exchange_strong(winner, module.get(), std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
        winner = module.release();
    }
    Py_INCREF(winner);
    return winner;
}
