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

using MemoryFailures = kezpy_test::JvmTest;

// A short dict with no error (entries dropped) was the fault here.
TEST_F(MemoryFailures, MapToDictGivesTheWholeDictOrNullWithMemoryError) {
    for (const char *name : {"integers", "strings", "keys", "arrays", "leftOut"}) {
        SCOPED_TRACE(name);
        jobject map = kezpy_test::fixture(env, "make", name);
        PyObject *whole_dict = ConvertJhmapToPydict(env, map);
        ASSERT_NE(whole_dict, nullptr);
        const std::string whole = ascii_of(whole_dict);
        Py_DECREF(whole_dict);
        for (failing_allocations::mode how : modes) {
            long refusing_runs = at_every_allocation<PyObject *>(
                how, [&] { return ConvertJhmapToPydict(env, map); },
                [&](PyObject *dict, bool refused) -> std::string {
                    std::string pending = kezpy_test::take_exception(env);
                    if (!pending.empty()) return "Java exception " + pending + " pending";
                    if (dict == nullptr) {
                        bool memory = PyErr_ExceptionMatches(PyExc_MemoryError);
                        PyErr_Clear();
                        if (!refused) return "NULL without a refused allocation";
                        return memory ? "" : "NULL without MemoryError";
                    }
                    std::string text = ascii_of(dict);
                    Py_DECREF(dict);
                    if (PyErr_Occurred()) {
                        PyErr_Clear();
                        return "a dict with a Python error set";
                    }
                    return text == whole
                               ? ""
                               : "a dict other than the whole one: " + text.substr(0, 200);
                });
            EXPECT_GT(refusing_runs, 0);
        }
    }
}

// What a refused allocation interrupts is released: sweeping every failure
// point of the map and matrix conversions again and again keeps no memory.
TEST_F(MemoryFailures, RefusedAllocationsKeepNoMemory) {
    jobject map = kezpy_test::fixture(env, "make", "arrays");
    auto matrix = static_cast<jobjectArray>(kezpy_test::fixture(env, "matrix", "ragged"));
    auto sweep = [&] {
        for (failing_allocations::mode how : modes) {
            for (long at = 1;; ++at) {
                PyObject *dict, *list;
                bool refused;
                {
                    failing_allocations failing(at, how);
                    dict = ConvertJhmapToPydict(env, map);
                    list = ConvertJdarrToPydarr(env, matrix);
                    refused = failing.refused();
                }
                Py_XDECREF(dict);
                Py_XDECREF(list);
                PyErr_Clear();
                if (!refused) break;
            }
        }
    };
    long growth = kezpy_test::traced_growth(20, sweep);
    EXPECT_GE(growth, 0);
    EXPECT_LT(growth, 4096);
}

TEST_F(MemoryFailures, MatrixToListGivesTheWholeListOrNullWithMemoryError) {
    for (const char *name : {"ragged", "special", "emptyRows"}) {
        SCOPED_TRACE(name);
        auto matrix = static_cast<jobjectArray>(kezpy_test::fixture(env, "matrix", name));
        PyObject *whole_list = ConvertJdarrToPydarr(env, matrix);
        ASSERT_NE(whole_list, nullptr);
        const std::string whole = ascii_of(whole_list);
        Py_DECREF(whole_list);
        for (failing_allocations::mode how : modes) {
            long refusing_runs = at_every_allocation<PyObject *>(
                how, [&] { return ConvertJdarrToPydarr(env, matrix); },
                [&](PyObject *list, bool refused) -> std::string {
                    std::string pending = kezpy_test::take_exception(env);
                    if (!pending.empty()) return "Java exception " + pending + " pending";
                    if (list == nullptr) {
                        bool memory = PyErr_ExceptionMatches(PyExc_MemoryError);
                        PyErr_Clear();
                        if (!refused) return "NULL without a refused allocation";
                        return memory ? "" : "NULL without MemoryError";
                    }
                    std::string text = ascii_of(list);
                    Py_DECREF(list);
                    return text == whole
                               ? ""
                               : "a list other than the whole one: " + text.substr(0, 200);
                });
            EXPECT_GT(refusing_runs, 0);
        }
    }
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
