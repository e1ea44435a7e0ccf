/* The smallest useful extension module: one function, stable ABI, built
 * with the same compiler flags as velmora. Its import time and size are
 * the baseline that velmora's are read against. */
#define Py_LIMITED_API 0x03080000
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject *start_pipeline(PyObject *self, PyObject *kafka_url) {
    (void)self;
    (void)kafka_url;
    Py_INCREF(Py_None);
    return Py_None;
}

static PyMethodDef methods[] = {
    {"start_pipeline", start_pipeline, METH_O, "start_pipeline(kafka_url)\n--\n\nDoes nothing"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "bench_reference", "A one-function reference module.", 0, methods,
    NULL, NULL, NULL, NULL,
};

__attribute__((visibility("default"))) PyMODINIT_FUNC PyInit_bench_reference(void) {
    return PyModule_Create2(&definition, 3);
}
