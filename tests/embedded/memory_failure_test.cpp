// What each conversion gives when Python's memory runs out at any one of its
// allocations, or at one and every later one: the whole result, or the failure
// its header names. Never a part of the result that a caller could take for
// the whole, and nothing left pending beside it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../support/failing_allocator.h"
#include "../support/fixtures.h"
#include "../support/jvm_test.h"
#include "../support/python.h"
#include "kezpy/convert.h"

namespace {

using kezpy_test::ascii_of;
using kezpy_test::failing_allocations;

const failing_allocations::mode modes[] = {failing_allocations::mode::once,
                                           failing_allocations::mode::from_then_on};

// Runs `convert` with its `at`-th allocation refused (and every later one,
// from_then_on), for at = 1, 2, ... until a run refuses none; `judge` says
// what is wrong with a run's outcome ("" when nothing), the allocators
// restored. Adds one failure that names the first wrong run and counts them.
// Returns how many runs refused an allocation.
template <typename Result>
long at_every_allocation(failing_allocations::mode how, const std::function<Result()> &convert,
                         const std::function<std::string(Result, bool refused)> &judge) {
    long refusing_runs = 0, wrong = 0;
    std::string first;
    for (long at = 1; at < 1000000; ++at) {
        Result result;
        bool refused;
        {
            failing_allocations failing(at, how);
            result = convert();
            refused = failing.refused();
        }
        std::string problem = judge(result, refused);
        if (!problem.empty() && wrong++ == 0)
            first = "allocation " + std::to_string(at) + ": " + problem;
        if (!refused) break;
        ++refusing_runs;
    }
    EXPECT_EQ(wrong, 0) << wrong << " of " << refusing_runs + 1 << " runs went wrong ("
                        << (how == failing_allocations::mode::once ? "once" : "from then on")
                        << "); the first at " << first;
    return refusing_runs;
}

// Judges a Java-to-Python conversion's outcome: the whole result (ascii()
// text `whole`) with no error set, or NULL with MemoryError when an
// allocation was refused; never a Java exception pending.
std::function<std::string(PyObject *, bool)> whole_or_memory_error(JNIEnv *env,
                                                                   const std::string &whole) {
    return [env, whole](PyObject *result, bool refused) -> std::string {
        std::string pending = kezpy_test::take_exception(env);
        if (!pending.empty()) return "Java exception " + pending + " pending";
        if (result == nullptr) {
            if (!PyErr_Occurred()) return "NULL without an error";
            // CPython 3.7 looks the UTF-16 codec's "surrogatepass" handler up by
            // a name it allocates, and reports that allocation's failure as
            // LookupError (3.8 knows the handler without a lookup).
            const bool memory =
                PyErr_ExceptionMatches(PyExc_MemoryError) ||
                (PY_VERSION_HEX < 0x03080000 && PyErr_ExceptionMatches(PyExc_LookupError));
            if (memory) {
                PyErr_Clear();
                return refused ? "" : "MemoryError without a refused allocation";
            }
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            std::string error = ascii_of(value != nullptr ? value : type);
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
            return "NULL with " + error + " in place of MemoryError";
        }
        std::string text = ascii_of(result);
        Py_DECREF(result);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return "a result with a Python error set";
        }
        return text == whole ? "" : "a result other than the whole one: " + text.substr(0, 200);
    };
}

using MemoryFailures = kezpy_test::JvmTest;

// Java to Python: each fixture's whole result, or NULL with MemoryError. A
// short dict with no error (entries dropped) was the map converter's fault.
TEST_F(MemoryFailures, JavaToPythonGivesTheWholeResultOrNullWithMemoryError) {
    struct input {
        const char *method;  // Maps.make (a map) or Maps.matrix (a double[][])
        const char *name;
    };
    for (const input &in :
         {input{"make", "integers"}, input{"make", "strings"}, input{"make", "keys"},
          input{"make", "arrays"}, input{"make", "leftOut"}, input{"matrix", "ragged"},
          input{"matrix", "special"}, input{"matrix", "emptyRows"}}) {
        SCOPED_TRACE(std::string(in.method) + " " + in.name);
        jobject value = kezpy_test::fixture(env, in.method, in.name);
        const bool is_map = std::string(in.method) == "make";
        std::function<PyObject *()> convert = [&] {
            return is_map ? ConvertJhmapToPydict(env, value)
                          : ConvertJdarrToPydarr(env, static_cast<jobjectArray>(value));
        };
        PyObject *whole_result = convert();
        ASSERT_NE(whole_result, nullptr);
        const std::string whole = ascii_of(whole_result);
        Py_DECREF(whole_result);
        for (failing_allocations::mode how : modes)
            EXPECT_GT(
                at_every_allocation<PyObject *>(how, convert, whole_or_memory_error(env, whole)),
                0);
    }
}

// The same for rows copied in chunks (a row of 3000 elements: two whole
// chunks and a rest), read in place, and spread over two local frames.
TEST_F(MemoryFailures, MatrixRowsOfEveryReadGiveTheWholeListOrNullWithMemoryError) {
    struct shape {
        jint rows, columns;
    };
    for (const shape &matrix_shape : {shape{1, 3000}, shape{2, 2048}, shape{70, 2}}) {
        SCOPED_TRACE(std::to_string(matrix_shape.rows) + "x" +
                     std::to_string(matrix_shape.columns));
        jobjectArray matrix =
            kezpy_test::large_matrix(env, matrix_shape.rows, matrix_shape.columns);
        std::function<PyObject *()> convert = [&] { return ConvertJdarrToPydarr(env, matrix); };
        PyObject *whole_result = convert();
        ASSERT_NE(whole_result, nullptr);
        const std::string whole = ascii_of(whole_result);
        Py_DECREF(whole_result);
        for (failing_allocations::mode how : modes)
            EXPECT_GT(
                at_every_allocation<PyObject *>(how, convert, whole_or_memory_error(env, whole)),
                0);
        env->DeleteLocalRef(matrix);
    }
}

// What a refused allocation interrupts is released: sweeping every failure
// point of the map and matrix conversions again and again keeps no memory.
TEST_F(MemoryFailures, RefusedAllocationsKeepNoMemory) {
    jobject map = kezpy_test::fixture(env, "make", "arrays");
    auto matrix = static_cast<jobjectArray>(kezpy_test::fixture(env, "matrix", "ragged"));
    const std::function<PyObject *()> conversions[] = {
        [&] { return ConvertJhmapToPydict(env, map); },
        [&] { return ConvertJdarrToPydarr(env, matrix); }};
    const std::function<std::string(PyObject *, bool)> release = [](PyObject *result, bool) {
        Py_XDECREF(result);
        PyErr_Clear();
        return std::string();
    };
    auto sweep = [&] {
        for (const auto &convert : conversions)
            for (failing_allocations::mode how : modes)
                at_every_allocation<PyObject *>(how, convert, release);
    };
    long growth = kezpy_test::traced_growth(20, sweep);
    EXPECT_GE(growth, 0);
    EXPECT_LT(growth, 4096);
}

// The dict to map direction reads Python objects and allocates little or
// nothing of Python's; whatever it allocates, its result is whole or NULL.
TEST_F(MemoryFailures, DictToMapGivesTheWholeMapOrNull) {
    PyObject *dict = kezpy_test::eval_in_main(
        "{'a': 1, 'b': [1.5, 2.5], 'c': {'d': 'x\\u00e9\\U0001f600', 'e': True}, "
        "'f': [[1.0], [2.0, 3.0]], 'g': 2.5}");
    ASSERT_NE(dict, nullptr);
    const std::string whole = kezpy_test::describe(env, ConvertPydictToJhmap(env, dict));
    for (failing_allocations::mode how : modes) {
        at_every_allocation<jobject>(
            how, [&] { return ConvertPydictToJhmap(env, dict); },
            [&](jobject map, bool) -> std::string {
                std::string pending = kezpy_test::take_exception(env);
                if (!pending.empty()) return "Java exception " + pending + " pending";
                if (PyErr_Occurred()) {
                    PyErr_Clear();
                    return "a Python error set";
                }
                if (map == nullptr) return "";
                std::string text = kezpy_test::describe(env, map);
                env->DeleteLocalRef(map);
                return text == whole ? ""
                                     : "a map other than the whole one: " + text.substr(0, 200);
            });
    }
    Py_DECREF(dict);
}

}  // namespace
