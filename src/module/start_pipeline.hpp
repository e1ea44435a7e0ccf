#pragma once

#include "module/python.hpp"

namespace velmora {

// start_pipeline(kafka_url), called with METH_VARARGS | METH_KEYWORDS.
PyObject* start_pipeline_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace velmora
