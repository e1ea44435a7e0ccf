// The module as the interpreter first meets it: definition and PyInit.

#include "module/python.hpp"
// Python.h before any other header, as it asks: its configuration sets the
// C library's feature macros, and 3.15's set other values than the ones a
// standard header would have fixed first.
#include <atomic>
#include <cstdlib>

#include "common/fatal.hpp"
#include "module/audit.hpp"
#include "module/messages.hpp"
#include "module/retained_module.hpp"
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
// The first initialization to finish publishes its record here with a
// compare-and-exchange; it is never changed or freed after. Two may run at
// once where they hold no common lock (a 3.12 subinterpreter with a lock of
// its own, a free-threaded build). Not under a mutex: an initialization
// nested in another on the same thread, through Python code that the outer
// one runs, would wait for itself.
//
// The record, and the module it names (its dict, its function), are written
// by the thread that publishes and read by others: a losing initialization
// compares its interpreter with the record's and hands the module to its
// own caller, and every launch calls the record's audit function.
// - Publishing is a release: every write that made the record and the
//   module happens before it. Relaxed, the compiler or a weakly ordered
//   machine (aarch64) could let those writes be seen after the pointer.
// - Every read is an acquire, which pairs with it. Relaxed, a reader could
//   see the pointer and not yet the writes before it: a loser could compare
//   against a field not yet written or return a module whose dict is half
//   made, and a launch could call a null or stale audit function. The check
//   at the top of PyInit_velmora only tests for null, which needs no order,
//   but reads through the same accessor, so that no read is relaxed.
// x86-64 keeps stores in order, and loads, by itself: no test here can show
// a relaxed order failing there. The orders are for the compiler and for
// the machines that do not.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): as above
std::atomic<retained_module*> retained_record{nullptr};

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

call_error once_only() noexcept {
    return call_error::make(PyExc_ImportError,
                            "velmora modules compiled for CPython 3.8 or older may only be "
                            "initialized once per interpreter process");
}

// Another initialization, nested in this one (through Python code that
// looking sys up ran) or beside it on another thread, may have finished
// first: the first to finish is kept, and this one's module and audit
// function are released. Its module is taken in their place only where
// this interpreter made it (as from 3.13 on, where a subinterpreter's
// import runs the init in the main interpreter): another's belongs to that
// interpreter (to its own allocator, on 3.12, and emptied when it ends),
// and is never this one's to use.
PyObject* keep_first(ref module, ref audit_function) noexcept {
    PyObject* interpreter_modules = PyImport_GetModuleDict();
    auto* record = static_cast<retained_module*>(checked_malloc(sizeof(retained_module)));
    *record = {module.get(), interpreter_modules, audit_function.get()};
    retained_module* winner = nullptr;
    if (retained_record.compare_exchange_strong(winner, record, std::memory_order_release,
                                                std::memory_order_acquire)) {
        // The record holds these references now; the caller gets one more.
        audit_function.release();
        PyObject* kept = module.release();
        Py_INCREF(kept);
        return kept;
    }
    std::free(record);  // never published, so seen by no one else
    if (winner->interpreter_modules != interpreter_modules) return once_only().raise();
    Py_INCREF(winner->module);
    return winner->module;
}

}  // namespace

const retained_module* find_retained_module() noexcept {
    return retained_record.load(std::memory_order_acquire);
}

}  // namespace velmora

// Before 3.9 PyMODINIT_FUNC does not mark the symbol visible itself, and
// we build with hidden visibility.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_velmora() noexcept {
    using namespace velmora;
    if (find_retained_module() != nullptr) return once_only().raise();
    // Found before start_pipeline exists: every launch must raise its event.
    auto audit_function = find_audit_function();
    if (!audit_function.ok()) return std::move(audit_function.error()).raise();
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
    return keep_first(std::move(module), std::move(audit_function.value()));
}
