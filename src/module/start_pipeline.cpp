#include "module/start_pipeline.hpp"

#include <cstring>

#include "launcher/launch.hpp"
#include "module/audit.hpp"
#include "module/messages.hpp"

namespace velmora {
namespace {

constexpr char parameter_name[] = "kafka_url";
constexpr std::size_t parameter_name_size = sizeof parameter_name - 1;

// Binding reads no more than two keyword entries: the first either fails
// or binds kafka_url, and a second fails either way.
constexpr int keywords_read = 2;

struct keyword_entry {
    ref key;  // none past the dictionary's last entry
    ref value;
};

// Every reference a call takes. The entry point keeps them until its
// outcome is in place, then releases them all at once.
struct call_state {
    // The keyword dictionary's first entries, as it stores them.
    keyword_entry keywords[keywords_read];
    ref url_bytes;
};

// Takes the entries without running Python code: a dict subclass's keys(),
// __iter__ or __getitem__ are not asked, no key is hashed or compared (as
// copying into a new dict would), and nothing is allocated, so no
// collection can run a finalizer that changes the dictionary meanwhile.
// Another thread may share the dictionary: on a free-threaded build its own
// lock keeps the entries alive until our references are taken.
void take_keywords(call_state& state, PyObject* kwargs) noexcept {
#ifdef Py_GIL_DISABLED
    Py_BEGIN_CRITICAL_SECTION(kwargs);
#endif
    Py_ssize_t position = 0;
    for (keyword_entry& entry : state.keywords) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        if (PyDict_Next(kwargs, &position, &key, &value) == 0) break;
        entry.key = ref::borrow(key);
        entry.value = ref::borrow(value);
    }
#ifdef Py_GIL_DISABLED
    Py_END_CRITICAL_SECTION();
#endif
}

constexpr char display_name[] = "start_pipeline()";

text_buffer message_start() noexcept {
    return text_buffer::from(display_name);
}

call_error too_many_positional(Py_ssize_t given) noexcept {
    text_buffer message = message_start();
    message.append(" takes 1 positional arguments but ")
        .append_decimal(given)
        .append(" were given");
    return call_error::make(PyExc_TypeError, message);
}

// Binds kafka_url from the positional tuple and the keyword dictionary.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the interpreter's own order
result<PyObject*> bind_argument(call_state& state, PyObject* args, PyObject* kwargs) noexcept {
    Py_ssize_t positional = PyTuple_Size(args);
    PyObject* bound = positional >= 1 ? PyTuple_GetItem(args, 0) : nullptr;
    if (positional > 1) return too_many_positional(positional);

    if (kwargs != nullptr) {
        take_keywords(state, kwargs);
        for (const keyword_entry& entry : state.keywords) {
            PyObject* key = entry.key.get();
            if (key == nullptr) break;
            if (!is_str(key)) return conversion_error(key, "str");
            // The stored text decides, not the key's own __eq__/__hash__.
            bool matches = false;
            ref key_bytes = ref::steal(PyUnicode_AsUTF8String(key));
            if (key_bytes) {
                matches =
                    PyBytes_Size(key_bytes.get()) == static_cast<Py_ssize_t>(parameter_name_size) &&
                    std::memcmp(PyBytes_AsString(key_bytes.get()), parameter_name,
                                parameter_name_size) == 0;
            } else {
                PyErr_Clear();  // not encodable, so certainly not our name
            }
            if (!matches) {
                text_buffer message = text_buffer::caller_sized();
                message.append(display_name)
                    .append(" got an unexpected keyword argument '")
                    .append(display_object(key))
                    .append("'");
                return call_error::make(PyExc_TypeError, message);
            }
            if (bound != nullptr) {
                text_buffer message = message_start();
                message.append(" got multiple values for argument '")
                    .append(parameter_name)
                    .append("'");
                return call_error::make(PyExc_TypeError, message);
            }
            bound = entry.value.get();
        }
    }

    if (bound == nullptr) {
        text_buffer message = message_start();
        message.append(" missing 1 required positional argument: '")
            .append(parameter_name)
            .append("'");
        return call_error::make(PyExc_TypeError, message);
    }
    return bound;
}

// A TypeError from converting the argument is shown as the argument's
// fault; anything else (UnicodeEncodeError above all) passes unchanged.
call_error argument_error(call_error failure) noexcept {
    failure.normalize();
    PyObject* failed = failure.value();
    if (reinterpret_cast<PyObject*>(Py_TYPE(failed)) != PyExc_TypeError) return failure;
    text_buffer message = text_buffer::caller_sized();
    message.append("argument '")
        .append(parameter_name)
        .append("': ")
        .append(display_object(failed));
    auto text = message_str(message);
    if (!text.ok()) return std::move(text.error());
    ref exception =
        ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, text.value().get(), nullptr));
    if (!exception) python_fault("Python API call failed");
    // Steals the cause; also sets __suppress_context__.
    PyException_SetCause(exception.get(), PyException_GetCause(failed));
    return call_error::instance(std::move(exception));
}

call_error start_pipeline(call_state& state, PyObject* args, PyObject* kwargs) noexcept {
    auto bound = bind_argument(state, args, kwargs);
    if (!bound.ok()) return std::move(bound.error());
    PyObject* url = bound.value();

    if (!is_str(url)) return argument_error(conversion_error(url, "str"));
    // The stored text is encoded; a subclass's __str__ is not consulted.
    state.url_bytes = ref::steal(PyUnicode_AsUTF8String(url));
    if (!state.url_bytes) return argument_error(call_error::fetch());
    command_result command =
        build_command(PyBytes_AsString(state.url_bytes.get()),
                      static_cast<std::size_t>(PyBytes_Size(state.url_bytes.get())));
    if (!command.ok())
        return call_error::make(PyExc_RuntimeError, failure_message(command.error()));
    // Only a launch that will be attempted is audited, and before anything
    // exists: a hook that refuses leaves nothing behind.
    if (call_error refused = audit_launch(url, state.url_bytes.get())) return refused;

    launch_result launched = launch_agent(command.command());
    // A started agent is not ours to keep: its pid is dropped here.
    if (!launched.ok())
        return call_error::make(PyExc_RuntimeError, failure_message(launched.error()));
    return call_error();
}

}  // namespace

PyObject* start_pipeline_entry(PyObject* /*self*/, PyObject* args, PyObject* kwargs) noexcept {
    call_state state;
    if (call_error failure = start_pipeline(state, args, kwargs)) return std::move(failure).raise();
    Py_INCREF(Py_None);
    return Py_None;
}

}  // namespace velmora
