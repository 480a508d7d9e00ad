// double[][] -> list of lists of float.
#include "kezpy/convert.h"

#include "../common/gc_pause.h"
#include "../common/lookup.h"
#include "../common/saved_error.h"
#include "arrays.h"

extern "C" PyObject *ConvertJdarrToPydarr(JNIEnv *env, jobjectArray matrix) {
    kezpy::saved_python_error callers_error;
    if (matrix == nullptr) {
        PyErr_SetString(PyExc_TypeError, "expected a double[][], got null");
        return nullptr;
    }
    // No JNI call but ExceptionCheck may follow an exception that the caller
    // left pending; it stays pending for the caller.
    if (env->ExceptionCheck()) {
        PyErr_SetString(PyExc_RuntimeError, "a Java exception is pending");
        return nullptr;
    }
    {
        kezpy::class_ref matrix_class = kezpy::find_class(env, kezpy::java_class::double_matrix);
        if (!matrix_class) {
            env->ExceptionClear();
            PyErr_NoMemory();
            return nullptr;
        }
        if (!env->IsInstanceOf(matrix, matrix_class.get())) {
            PyErr_SetString(PyExc_TypeError, "expected a double[][]");
            return nullptr;
        }
    }
    kezpy::gc_pause pause;
    kezpy::py_ref list =
        kezpy::rows_to_list<jdoubleArray>(env, matrix, kezpy::empty_array::fetched);
    if (list) return list.release();
    if (env->ExceptionCheck()) {
        // The JVM could not give a row's elements: report it as Python does.
        env->ExceptionClear();
        PyErr_NoMemory();
    } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_TypeError, "a row of the double[][] is null");
    }
    return nullptr;
}
