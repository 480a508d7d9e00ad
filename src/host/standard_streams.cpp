// Line buffering of the embedded interpreter's sys.stdout and sys.stderr.
#include "standard_streams.h"

#include <Python.h>

#include "../common/py_ref.h"

namespace {

// Calls stream.reconfigure(line_buffering=True) unless the stream writes
// through already; leaves no error set.
void line_buffer(PyObject *stream) {
    using kezpy::py_ref;
    // Unbuffered streams (PYTHONUNBUFFERED, buffered_stdio = 0) have a text
    // layer that writes through to an unbuffered binary layer: keep them so.
    py_ref write_through = py_ref::steal(PyObject_GetAttrString(stream, "write_through"));
    if (!write_through) return;
    const int writes_through = PyObject_IsTrue(write_through.get());
    if (writes_through != 0) return;  // also on an error (-1)
    py_ref reconfigure = py_ref::steal(PyObject_GetAttrString(stream, "reconfigure"));
    if (!reconfigure) return;
    py_ref arguments = py_ref::steal(PyTuple_New(0));
    py_ref keywords = py_ref::steal(PyDict_New());
    if (!arguments || !keywords ||
        PyDict_SetItemString(keywords.get(), "line_buffering", Py_True) != 0)
        return;
    py_ref result =
        py_ref::steal(PyObject_Call(reconfigure.get(), arguments.get(), keywords.get()));
}

}  // namespace

void kezpy::line_buffer_standard_streams() {
    static const char *const names[] = {"stdout", "stderr"};
    for (const char *name : names) {
        // A reference of its own: reconfigure() runs Python code, which could
        // replace the sys attribute meanwhile.
        py_ref stream = py_ref::borrow(PySys_GetObject(name));
        if (stream && stream.get() != Py_None) line_buffer(stream.get());
        PyErr_Clear();
    }
}
