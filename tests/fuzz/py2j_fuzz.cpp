// Fuzz target for ConvertPydictToJhmap: each input is decoded into a Python
// structure (any kind of value, deep, wide, self-containing, subclasses), which
// is converted and compared with the model of the documented result
// (py2j_model.h): NULL when anything has no Java form, else a HashMap of
// exactly the expected contents. After every input no Python
// error, no Java exception and no JVM warning may be left, the argument's
// reference count stays as it was, and the frame the conversions run in keeps
// no reference they made.
//
// Input format: the first byte chooses the argument (NULL, a value that is
// not a dict, a dict subclass, a dict); a dict takes (key, value) pairs until
// the input ends. A value starts with an opcode byte (see decoder::value).
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "java_check.h"
#include "kezpy/convert.h"
#include "py2j_model.h"
#include "python.h"

namespace {

using kezpy_fuzz::byte_reader;
using kezpy_fuzz::fail;
using kezpy_fuzz::report_limit;
using kezpy_test::ascii_of;

// The subclasses the decoder makes instances of.
const char subclass_source[] = R"(
class IntSub(int): pass
class FloatSub(float): pass
class StrSub(str): pass
class DictSub(dict): pass
class ListSub(list): pass
)";

JNIEnv *env = nullptr;
PyObject *subclasses = nullptr;  // their namespace, for the whole run
PyObject *int_sub, *float_sub, *str_sub, *dict_sub, *list_sub;  // borrowed from it

PyObject *checked(PyObject *object) {
    if (object == nullptr) {
        PyErr_Print();
        fail("the decoder could not make a value");
    }
    return object;
}

// Makes Python values from the input. Every value is a new reference; the
// work (values, entries of wide dicts, levels of deep ones, text length) and
// the nesting are bounded so that an input stays cheap: past the bound,
// values are small floats.
class decoder {
public:
    decoder(const uint8_t *data, size_t size) : in_(data, size) {}

    // The argument to convert (a new reference), or NULL.
    PyObject *argument() {
        switch (in_.byte() % 16) {
            case 0:
                return nullptr;
            case 1:
                return value(1);
            case 2:
                return entries(checked(PyObject_CallObject(dict_sub, nullptr)), 1);
            default:
                return entries(checked(PyDict_New()), 1);
        }
    }

private:
    static constexpr int max_nesting = 300;

    // Fills `dict` with (key, value) pairs until the input ends.
    PyObject *entries(PyObject *dict, int nesting) {
        open_.push_back(dict);
        while (!in_.exhausted()) put(dict, nesting);
        open_.pop_back();
        return dict;
    }

    void put(PyObject *dict, int nesting) {
        PyObject *k = key(nesting + 1);
        PyObject *v = value(nesting + 1);
        if (PyDict_SetItem(dict, k, v) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) fail("PyDict_SetItem");
            PyErr_Clear();  // an unhashable key: the entry is left out
        }
        Py_DECREF(k);
        Py_DECREF(v);
    }

    PyObject *key(int nesting) {
        uint8_t choice = in_.byte() % 10;
        if (choice < 7) return text();
        if (choice == 7) return subclass_of(str_sub, text());
        if (choice == 8) return checked(PyLong_FromLong(static_cast<int8_t>(in_.byte())));
        return value(nesting);  // None, a float, a tuple, or unhashable
    }

    // A str of up to 31 code points: Latin-1 (U+0000 included), ASCII, any
    // UTF-16 code unit (lone and paired surrogates) or any code point.
    PyObject *text() {
        uint8_t form = in_.byte() % 4;
        int length = in_.byte() % 32;
        std::vector<Py_UCS4> points(length);
        for (Py_UCS4 &point : points) {
            switch (form) {
                case 0:
                    point = in_.byte();
                    break;
                case 1:
                    point = in_.byte() & 0x7F;
                    break;
                case 2:
                    point = static_cast<Py_UCS4>(in_.little_endian(2));
                    break;
                default:
                    point = static_cast<Py_UCS4>(in_.little_endian(3) % 0x110000);
                    break;
            }
        }
        return checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, points.data(), length));
    }

    // Long texts: 100 to 6400 code points, a pair of UTF-16 code units
    // repeated (beyond the converter's stack buffer of 256 units).
    PyObject *long_text() {
        Py_ssize_t length = 100 * (1 + in_.byte() % 64);
        if (!spend(static_cast<int>(length / 16))) return small_float();
        Py_UCS4 pair[2] = {static_cast<Py_UCS4>(in_.little_endian(2)),
                           static_cast<Py_UCS4>(in_.little_endian(2))};
        std::vector<Py_UCS4> points(length);
        for (Py_ssize_t i = 0; i < length; ++i) points[i] = pair[i % 2];
        return checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, points.data(), length));
    }

    // Takes `cost` from the budget; false (taking nothing) when too little is left.
    bool spend(int cost) {
        if (cost > budget_) return false;
        budget_ -= cost;
        return true;
    }

    PyObject *small_float() {
        return checked(PyFloat_FromDouble(static_cast<int8_t>(in_.byte()) / 4.0));
    }

    // A list of `length` elements, each a float unless its byte is 0xFF,
    // which makes it any value.
    PyObject *float_list(int length, int nesting) {
        PyObject *list = checked(PyList_New(0));
        open_.push_back(list);
        for (int i = 0; i < length; ++i) {
            uint8_t element = in_.byte();
            PyObject *item = element == 0xFF
                                 ? value(nesting + 1)
                                 : checked(PyFloat_FromDouble(static_cast<int8_t>(element) / 2.0));
            append(list, item);
        }
        open_.pop_back();
        return list;
    }

    void append(PyObject *list, PyObject *item) {
        if (PyList_Append(list, item) < 0) fail("PyList_Append");
        Py_DECREF(item);
    }

    PyObject *subclass_of(PyObject *type, PyObject *value) {
        PyObject *instance = checked(PyObject_CallFunctionObjArgs(type, value, nullptr));
        Py_DECREF(value);
        return instance;
    }

    // A value, chosen by its opcode byte. Past the end of the input (opcode
    // 0) values are floats, so that a cut input still converts.
    PyObject *value(int nesting) {
        if (--budget_ < 0 || nesting > max_nesting) return small_float();
        switch (in_.byte() % 20) {
            case 0:
                return small_float();
            case 1:  // any bits: NaN payloads, infinities, subnormals, -0.0
                return checked(PyFloat_FromDouble(in_.raw_double()));
            case 2:
                return checked(PyBool_FromLong(in_.byte() & 1));
            case 3:
                return checked(PyLong_FromLong(static_cast<int8_t>(in_.byte())));
            case 4:
                return checked(PyLong_FromLongLong(static_cast<long long>(in_.little_endian(8))));
            case 5: {  // 1 to 20 bytes, signed: within a Java long or beyond it
                uint8_t bytes[20];
                int count = 1 + in_.byte() % 20;
                for (int i = 0; i < count; ++i) bytes[i] = in_.byte();
                return checked(_PyLong_FromByteArray(bytes, count, 1, 1));
            }
            case 6:
                return text();
            case 7: {
                PyObject *dict = checked(PyDict_New());
                open_.push_back(dict);
                for (int count = in_.byte() % 6; count > 0; --count) put(dict, nesting);
                open_.pop_back();
                return dict;
            }
            case 8:
                return float_list(in_.byte() % 9, nesting);
            case 9: {  // a list of any values
                PyObject *list = checked(PyList_New(0));
                open_.push_back(list);
                for (int count = in_.byte() % 5; count > 0; --count)
                    append(list, value(nesting + 1));
                open_.pop_back();
                return list;
            }
            case 10: {  // rows: lists of up to 5 floats, or (byte 0xFF) any value
                PyObject *rows = checked(PyList_New(0));
                open_.push_back(rows);
                for (int count = in_.byte() % 5; count > 0; --count) {
                    uint8_t row = in_.byte();
                    append(rows,
                           row == 0xFF ? value(nesting + 1) : float_list(row % 6, nesting + 1));
                }
                open_.pop_back();
                return rows;
            }
            case 11:
                Py_RETURN_NONE;
            case 12:
                return other_type(nesting);
            case 13:
                return deep(nesting);
            case 14: {  // the dict or list being filled, or one around it
                if (open_.empty()) Py_RETURN_NONE;
                PyObject *container = open_[open_.size() - 1 - in_.byte() % open_.size()];
                Py_INCREF(container);
                return container;
            }
            case 15:
                return subclass(nesting);
            case 16: {  // wide: 16 to 256 entries
                int count = 16 * (1 + in_.byte() % 16);
                if (!spend(count)) return small_float();
                PyObject *dict = checked(PyDict_New());
                for (int i = 0; i < count; ++i) {
                    PyObject *k = checked(PyUnicode_FromFormat("w%d", i));
                    PyObject *v = checked(i % 2 ? PyLong_FromLong(i) : PyFloat_FromDouble(i));
                    if (PyDict_SetItem(dict, k, v) < 0) fail("PyDict_SetItem");
                    Py_DECREF(k);
                    Py_DECREF(v);
                }
                return dict;
            }
            case 17:
                return long_text();
            case 18: {  // the ends of a Java long and just beyond them
                static const char *const edges[] = {"9223372036854775807",
                                                    "-9223372036854775808",
                                                    "9223372036854775808",
                                                    "-9223372036854775809",
                                                    "18446744073709551616",
                                                    "0",
                                                    "-1"};
                return checked(PyLong_FromString(edges[in_.byte() % 7], nullptr, 10));
            }
            default: {
                static const double edges[] = {
                    NAN, -NAN, INFINITY, -INFINITY, -0.0, 5e-324, 1.7976931348623157e308};
                return checked(PyFloat_FromDouble(edges[in_.byte() % 7]));
            }
        }
    }

    // Values with no Java form.
    PyObject *other_type(int nesting) {
        switch (in_.byte() % 5) {
            case 0: {
                PyObject *tuple = checked(PyTuple_New(in_.byte() % 3));
                for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i)
                    PyTuple_SET_ITEM(tuple, i, value(nesting + 1));
                return tuple;
            }
            case 1:
                return checked(PySet_New(nullptr));
            case 2:
                return checked(PyBytes_FromStringAndSize("ab", in_.byte() % 3));
            case 3:
                return checked(PyComplex_FromDoubles(1.0, -1.0));
            default:
                return checked(
                    PyObject_CallObject(reinterpret_cast<PyObject *>(&PyBaseObject_Type), nullptr));
        }
    }

    // 248 to 263 dicts (or dict subclasses) one inside the other around a
    // value: at, beneath and beyond the depth bound.
    PyObject *deep(int nesting) {
        int levels = 248 + in_.byte() % 16;
        bool subclassed = in_.byte() & 1;
        if (!spend(levels)) return small_float();
        PyObject *inner = value(nesting + 1);
        for (int i = 0; i < levels; ++i) {
            PyObject *dict =
                checked(subclassed ? PyObject_CallObject(dict_sub, nullptr) : PyDict_New());
            if (PyDict_SetItemString(dict, "d", inner) < 0) fail("PyDict_SetItemString");
            Py_DECREF(inner);
            inner = dict;
        }
        return inner;
    }

    // The next value as an instance of a subclass of its type, where it has one.
    PyObject *subclass(int nesting) {
        PyObject *inner = value(nesting + 1);
        if (PyBool_Check(inner)) return inner;
        if (PyLong_CheckExact(inner)) return subclass_of(int_sub, inner);
        if (PyFloat_CheckExact(inner)) return subclass_of(float_sub, inner);
        if (PyUnicode_CheckExact(inner)) return subclass_of(str_sub, inner);
        if (PyDict_CheckExact(inner)) return subclass_of(dict_sub, inner);
        if (PyList_CheckExact(inner)) return subclass_of(list_sub, inner);
        return inner;
    }

    byte_reader in_;
    std::vector<PyObject *> open_;  // borrowed: containers being filled
    int budget_ = 2000;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    env = kezpy_fuzz::start(argc, argv, "");
    subclasses = checked(kezpy_test::python_namespace(subclass_source));
    int_sub = PyDict_GetItemString(subclasses, "IntSub");
    float_sub = PyDict_GetItemString(subclasses, "FloatSub");
    str_sub = PyDict_GetItemString(subclasses, "StrSub");
    dict_sub = PyDict_GetItemString(subclasses, "DictSub");
    list_sub = PyDict_GetItemString(subclasses, "ListSub");
    kezpy_fuzz::check_clean(env);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    decoder input(data, size);
    PyObject *argument = input.argument();
    kezpy_fuzz::show("argument", argument);
    if (env->PushLocalFrame(8) != 0) fail("no local frame");
    jobject expected = kezpy_test::expected_map(env, argument);
    kezpy_fuzz::check_clean(env);

    Py_ssize_t references = argument ? Py_REFCNT(argument) : 0;
    jobject map = ConvertPydictToJhmap(env, argument);
    kezpy_fuzz::check_clean(env);
    if (argument != nullptr && Py_REFCNT(argument) != references)
        fail("the argument's reference count changed", ascii_of(argument, report_limit));
    std::string difference = kezpy_test::java_difference(env, map, expected);
    if (!difference.empty())
        fail("the map differs from the model",
             difference + "\nfrom " + ascii_of(argument, report_limit));
    env->PopLocalFrame(nullptr);
    Py_XDECREF(argument);
    kezpy_fuzz::check_clean(env);
    return 0;
}
