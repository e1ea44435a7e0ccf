/*
 * The str() slot of a test type that breaks the C API's contract: it fails,
 * returning NULL, without setting an exception. The tests make a str
 * subclass with this as its tp_str (PyType_FromSpecWithBases through ctypes),
 * so that the module meets such a type the way it would meet one from a
 * faulty extension.
 */
void *broken_str(void *self)
{
    (void)self;
    return 0;
}
