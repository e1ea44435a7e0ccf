#include "module/audit.hpp"

#include <cstring>
#include <iterator>

#include "common/fatal.hpp"
#include "launcher/launch.hpp"
#include "module/retained_module.hpp"

namespace velmora {
namespace {

call_error no_audit_function() noexcept {
    return call_error::make(PyExc_ImportError,
                            "velmora cannot find the interpreter's own audit function (sys.audit), "
                            "which its audit event goes through");
}

#ifdef PYPY_VERSION
// PyPy's C API has no PySys_Audit and its sys is no extension module: its
// own audit function is the one that sys holds when velmora is imported.
result<ref> pypy_audit_function() noexcept {
    ref audit = ref::borrow(PySys_GetObject("audit"));
    if (!audit || PyCallable_Check(audit.get()) == 0) return no_audit_function();
    return audit;
}
#else
// PySys_Audit joined the stable ABI only in 3.13. dlsym could find it, at
// the price of a second NEEDED entry (libdl.so.2, where dlsym lived before
// glibc 2.34) or, linked against 2.34 or later, of needing that glibc. But
// CPython builds sys from a module definition whose method table holds
// sys.audit's own entry, which calls PySys_Audit: a function made from that
// entry is the interpreter's, whatever the attribute has become.

// The "audit" entry of `module`'s definition, if that is sys's.
PyMethodDef* sys_audit_entry(PyObject* module) noexcept {
    PyModuleDef* definition = PyModule_GetDef(module);
    if (definition == nullptr || definition->m_name == nullptr ||
        std::strcmp(definition->m_name, "sys") != 0 || definition->m_methods == nullptr) {
        return nullptr;
    }
    for (PyMethodDef* method = definition->m_methods; method->ml_name != nullptr; ++method) {
        if (std::strcmp(method->ml_name, "audit") == 0) return method;
    }
    return nullptr;
}

// A 3.8 subinterpreter's sys is a module made afresh, with no definition,
// from a copy of the main interpreter's sys namespace: its audit is the main
// interpreter's function. That one is taken where it is CPython's own, a
// built-in function whose module has sys's definition with the same C
// function for "audit"; anything else there (a replaced sys.audit) is not.
result<ref> audit_function_in_namespace(PyObject* sys) noexcept {
    PyObject* namespace_dict = PyModule_GetDict(sys);
    if (namespace_dict == nullptr) return call_error::fetch();
#ifdef Py_GIL_DISABLED
    // With no interpreter lock, another thread could replace the entry and
    // free its value between a borrowed lookup and our incref.
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(namespace_dict, "audit", &found) == -1) return call_error::fetch();
    ref audit = ref::steal(found);
#else
    // No error to take: PyDict_GetItemString reports a missing key alone.
    // The interpreter lock is held from the lookup to the incref.
    ref audit = ref::borrow(PyDict_GetItemString(namespace_dict, "audit"));
#endif
    if (!audit || !PyCFunction_Check(audit.get())) return no_audit_function();
    PyObject* owner = PyCFunction_GetSelf(audit.get());
    if (owner == nullptr || !PyModule_Check(owner)) return no_audit_function();
    PyMethodDef* entry = sys_audit_entry(owner);
    if (entry == nullptr || entry->ml_meth != PyCFunction_GetFunction(audit.get())) {
        return no_audit_function();
    }
    return audit;
}

// sys is taken from the interpreter's own table of modules, which rebinding
// sys.modules does not change. A module there whose definition is not sys's
// is refused, not trusted; one with no definition at all may be a 3.8
// subinterpreter's sys.
result<ref> cpython_audit_function() noexcept {
    ref name = new_str("sys");
    ref sys = ref::steal(PyImport_GetModule(name.get()));
    if (!sys) {
        if (PyErr_Occurred() != nullptr) return call_error::fetch();
        return no_audit_function();
    }
    if (PyModule_GetDef(sys.get()) == nullptr) {
        if (PyErr_Occurred() == nullptr) return audit_function_in_namespace(sys.get());
        PyErr_Clear();  // TypeError when sys.modules["sys"] is no module at all
        return no_audit_function();
    }
    PyMethodDef* entry = sys_audit_entry(sys.get());
    if (entry == nullptr) return no_audit_function();
    // The method table is CPython's static one, which outlives the function.
    ref audit = ref::steal(PyCFunction_NewEx(entry, sys.get(), nullptr));
    if (!audit) return call_error::fetch();
    return audit;
}
#endif

}  // namespace

result<ref> find_audit_function() noexcept {
#ifdef PYPY_VERSION
    return pypy_audit_function();
#else
    return cpython_audit_function();
#endif
}

// Hooks see this launch as they see os.posix_spawn: the program, its argv,
// and None for the inherited environment.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a str, then its UTF-8 bytes
call_error audit_launch(PyObject* url, PyObject* url_bytes) noexcept {
    // The winning initialization's, which made the module being called.
    const retained_module* retained = find_retained_module();
    if (retained == nullptr) fatal_error("start_pipeline called before initialization");
    PyObject* audit = retained->audit_function;
    ref program = new_str(agent_program);
    // A hook is shown the text the agent gets: a str subclass could make its
    // own __str__ or __repr__ tell the hook something else. That copy is as
    // large as the caller's URL, so failing to make it is the caller's
    // MemoryError, not the module's fault.
    ref argument;
    if (PyUnicode_CheckExact(url)) {
        argument = ref::borrow(url);
    } else {
        argument = ref::steal(
            PyUnicode_FromStringAndSize(PyBytes_AsString(url_bytes), PyBytes_Size(url_bytes)));
        if (!argument) return call_error::fetch();
    }
    ref option = new_str(kafka_url_option);
    PyObject* const items[] = {program.get(), option.get(), argument.get()};
    constexpr auto count = static_cast<Py_ssize_t>(std::size(items));
    ref argv = ref::steal(PyList_New(count));
    if (!argv) python_fault("Python API call failed");
    Py_ssize_t index = 0;
    for (PyObject* element : items) {
        // PyList_SetItem steals, so each item gets a reference of its own.
        ref item = ref::borrow(element);
        if (PyList_SetItem(argv.get(), index++, item.release()) == -1) {
            python_fault("Python API call failed");
        }
    }
    ref event = new_str("velmora.start_pipeline");
    // A hook's exception, or the audit function's own failure (MemoryError
    // building the hooks' arguments), stops the launch unchanged.
    ref outcome = ref::steal(PyObject_CallFunctionObjArgs(audit, event.get(), program.get(),
                                                          argv.get(), Py_None, nullptr));
    if (!outcome) return call_error::fetch();
    return call_error();
}

}  // namespace velmora
