/*
 * Converts text between Java's UTF-16 and the one, two or four byte storage of a Python str.
 * Towards Python, one scan finds the largest unit and any surrogate, which decide between a plain
 * copy and the UTF-16 decoder. Towards Java, the storage kind picks the path, and four byte text
 * is counted first so that its target has exactly the right size. append_utf16 shares that
 * counting and writing with java_string but fills the caller's vector instead of making a String.
 */
#include "text.h"

#include <cstring>
#include <memory>
#include <new>

#include "jni_ref.h"

namespace kezpy {
namespace {

// Counted in jchars, so 512 bytes of stack; both directions use this limit.
constexpr Py_ssize_t stack_units = 256;

bool is_surrogate(jchar unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// A buffer of `length` jchars: on the stack when short, else on the heap.
class unit_buffer {
public:
    // Allocation does not throw: 256 units stay on the stack, 257 go to the heap, and data() is
    // null if that fails, which callers must check before writing.
    explicit unit_buffer(Py_ssize_t length) {
        if (length > stack_units) heap_.reset(new (std::nothrow) jchar[length]);
        data_ = length > stack_units ? heap_.get() : stack_;
    }
    jchar *data() { return data_; }

private:
    jchar stack_[stack_units];
    std::unique_ptr<jchar[]> heap_;
    // May point into this object's own stack_, so a buffer has to stay where it was constructed.
    jchar *data_;
};

// The number of UTF-16 units of `length` code points: two for each beyond
// the BMP, one for every other.
Py_ssize_t utf16_length(const Py_UCS4 *points, Py_ssize_t length) {
    Py_ssize_t units = length;
    // The comparison adds 1 or 0: "a" followed by U+1F600 counts 3 units.
    for (Py_ssize_t i = 0; i < length; ++i) units += points[i] > 0xFFFF;
    return units;
}

// Writes the code points as UTF-16 into `out`, which has room for
// utf16_length of them.
void write_utf16(const Py_UCS4 *points, Py_ssize_t length, jchar *out) {
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 point = points[i];
        // U+1F600 leaves 0xF600 after the subtraction; its upper bits 0x3D give 0xD83D and its
        // lower ten bits 0x200 give 0xDE00. A lone surrogate is below the limit and is written as
        // it is.
        if (point > 0xFFFF) {
            point -= 0x10000;
            *out++ = static_cast<jchar>(0xD800 + (point >> 10));
            *out++ = static_cast<jchar>(0xDC00 + (point & 0x3FF));
        } else {
            *out++ = static_cast<jchar>(point);
        }
    }
}

}  // namespace

PyObject *python_string_from_utf16(const jchar *units, Py_ssize_t length) {
    jchar max_unit = 0;
    bool surrogates = false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        jchar unit = units[i];
        if (unit > max_unit) max_unit = unit;
        if (is_surrogate(unit)) surrogates = true;
    }
    // A pair must become one code point, so the result can be shorter than `length` and a unit by
    // unit copy would be wrong.
    if (surrogates) {
        // The UTF-16 decoder joins pairs; surrogatepass keeps lone ones.
        int byte_order = PY_LITTLE_ENDIAN ? -1 : 1;
        // With an explicit byte order a leading U+FEFF stays in the text; with order 0 the decoder
        // would take it for a byte order mark and drop it.
        return PyUnicode_DecodeUTF16(reinterpret_cast<const char *>(units),
                                     length * static_cast<Py_ssize_t>(sizeof(jchar)),
                                     "surrogatepass", &byte_order);
    }
    // The largest unit sets the storage width: 0xE9 gives one byte per character, 0x20AC two. The
    // test against 0x100 below must match this, since it chooses how that storage is written.
    PyObject *text = PyUnicode_New(length, max_unit < 0x80 ? 0x7F : max_unit);
    if (text == nullptr) return nullptr;
    if (max_unit < 0x100) {
        Py_UCS1 *out = PyUnicode_1BYTE_DATA(text);
        for (Py_ssize_t i = 0; i < length; ++i) out[i] = static_cast<Py_UCS1>(units[i]);
    } else {
        static_assert(sizeof(Py_UCS2) == sizeof(jchar), "UTF-16 code units");
        std::memcpy(PyUnicode_2BYTE_DATA(text), units, length * sizeof(jchar));
    }
    return text;
}

PyObject *python_string(JNIEnv *env, jstring string) {
    jsize length = env->GetStringLength(string);
    // A short string is copied out, leaving nothing to release; a longer one is borrowed through
    // string_chars until the str is built.
    if (length <= stack_units) {
        jchar units[stack_units];
        env->GetStringRegion(string, 0, length, units);
        if (env->ExceptionCheck()) return nullptr;
        return python_string_from_utf16(units, length);
    }
    string_chars chars(env, string);
    if (chars.get() == nullptr) return nullptr;  // OutOfMemoryError pending
    return python_string_from_utf16(chars.get(), length);
}

jstring java_string(JNIEnv *env, PyObject *text) {
#if PY_VERSION_HEX < 0x030C0000
    // Before Python 3.12 a str could still lack its final storage, which the kind and data macros
    // below need.
    if (PyUnicode_READY(text) < 0) return nullptr;
#endif
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    // A Java length is a signed 32-bit jsize, so this check has to come before the casts.
    if (length > 0x7FFFFFFF) {
        PyErr_SetString(PyExc_OverflowError, "str too long for a Java String");
        return nullptr;
    }
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    if (kind == PyUnicode_2BYTE_KIND)  // UCS-2 is already UTF-16
        return env->NewString(static_cast<const jchar *>(data), static_cast<jsize>(length));
    if (kind == PyUnicode_1BYTE_KIND) {
        const char *bytes = static_cast<const char *>(data);
        // ASCII without U+0000 is also modified UTF-8, and it ends in a NUL.
        if (PyUnicode_IS_ASCII(text) && std::memchr(bytes, 0, length) == nullptr)
            return env->NewStringUTF(bytes);
        // Latin-1 text, and ASCII containing U+0000, is widened one byte to one unit: 0xE9 becomes
        // 0x00E9.
        unit_buffer units(length);
        if (units.data() == nullptr) {
            PyErr_NoMemory();
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < length; ++i)
            units.data()[i] = static_cast<unsigned char>(bytes[i]);
        return env->NewString(units.data(), static_cast<jsize>(length));
    }
    const Py_UCS4 *points = static_cast<const Py_UCS4 *>(data);
    const Py_ssize_t unit_count = utf16_length(points, length);
    // Checked again because surrogate pairs can double the count: 1.5 billion code points beyond
    // the BMP need 3 billion units.
    if (unit_count > 0x7FFFFFFF) {
        PyErr_SetString(PyExc_OverflowError, "str too long for a Java String");
        return nullptr;
    }
    unit_buffer units(unit_count);
    if (units.data() == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    write_utf16(points, length, units.data());
    return env->NewString(units.data(), static_cast<jsize>(unit_count));
}

bool append_utf16(PyObject *text, std::vector<jchar> &units) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) < 0) return false;
#endif
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    const Py_ssize_t unit_count =
        kind == PyUnicode_4BYTE_KIND ? utf16_length(static_cast<const Py_UCS4 *>(data), length)
                                     : length;
    // The limit applies to this str alone, not to the total gathered in `units`.
    if (unit_count > 0x7FFFFFFF) {
        PyErr_SetString(PyExc_OverflowError, "str too long for a Java String");
        return false;
    }
    // Kept as an index because resize may move the elements; `out` is taken only afterwards. If
    // memory runs out, the earlier contents remain unchanged.
    const std::size_t start = units.size();
    try {
        units.resize(start + static_cast<std::size_t>(unit_count));
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return false;
    }
    jchar *out = units.data() + start;
    if (kind == PyUnicode_1BYTE_KIND) {
        const Py_UCS1 *bytes = static_cast<const Py_UCS1 *>(data);
        for (Py_ssize_t i = 0; i < length; ++i) out[i] = bytes[i];
    } else if (kind == PyUnicode_2BYTE_KIND) {
        std::memcpy(out, data, length * sizeof(jchar));
    } else {
        write_utf16(static_cast<const Py_UCS4 *>(data), length, out);
    }
    return true;
}

}  // namespace kezpy
