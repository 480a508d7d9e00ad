/*
 * Moves numeric arrays between Java and numpy in both directions through JNI and the CPython
 * buffer protocol. ndarray_of reads a PythonArray's fields, then either exports a direct buffer's
 * memory to numpy or copies Java arrays into a new ndarray; java_array_of and copy_array_into go
 * the other way, through read_ndarray, which turns an exported buffer into a layout that the
 * copying templates walk. The class and field ids in `table` must be filled by fill_array_ids
 * before anything else runs. The numpy objects in `numpy` belong to one interpreter generation and
 * are touched only with the interpreter lock held. Failures of the conversions reach Java as
 * exceptions, while the Python error state is cleared.
 */
#include "arrays.h"

#include <cstdarg>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <link.h>

#include "../common/jni_ref.h"
#include "../common/py_ref.h"
#include "../host/lifecycle.h"
#include "errors.h"
#include "java_ids.h"
#include "java_threads.h"

namespace {

using kezpy::local_ref;
using kezpy::py_ref;

// The element types, numbered as PythonArray numbers them. The first seven
// are the Java element types' own: `java` names, for each, the one whose
// array holds it (a result's elements are copied into that array).
enum dtype_code : int {
    // These codes index `dtypes` and cross to and from Java as plain ints (the dtype field, the
    // first argument of result), so a change of order here needs the same change in the table and
    // in the Java class.
    float64 = 0, float32, int64, int32, int16, int8, boolean,
    uint8, uint16, uint32, uint64, float16,
    dtype_count,
    // Its value is 12, one past the last row of `dtypes`, so it must not index that table.
    // read_fields lets it through, ndarray_of refuses it, and copy_array_into tests for it before
    // looking up a row.
    raw_bytes = dtype_count,  // a destination only: a ByteBuffer takes any dtype's bytes
};

// Together with the item size this identifies a dtype: dtype_of_format searches the table by the
// pair, so no two rows may share both.
enum class kind { floating, signed_integer, unsigned_integer, boolean };

struct dtype_info {
    const char *name;
    char format;  // the struct module's letter, standard sizes
    int size;
    kind sort;
    // For the seven Java element types this is the row's own code; copy_as and fill_java_array
    // rely on that to recognise elements that need no conversion.
    dtype_code java;
};

// Rows stand in the order of dtype_code. Unsigned types go to the next wider signed Java type,
// since 255 does not fit a byte nor 4294967295 an int; uint64 has no wider one and keeps its 64
// bits in a long, so 2^64 - 1 arrives as -1. float16 widens to float exactly.
const dtype_info dtypes[dtype_count] = {
    {"float64", 'd', 8, kind::floating, float64},
    {"float32", 'f', 4, kind::floating, float32},
    {"int64", 'q', 8, kind::signed_integer, int64},
    {"int32", 'i', 4, kind::signed_integer, int32},
    {"int16", 'h', 2, kind::signed_integer, int16},
    {"int8", 'b', 1, kind::signed_integer, int8},
    {"bool", '?', 1, kind::boolean, boolean},
    {"uint8", 'B', 1, kind::unsigned_integer, int16},
    {"uint16", 'H', 2, kind::unsigned_integer, int32},
    {"uint32", 'I', 4, kind::unsigned_integer, int64},
    {"uint64", 'Q', 8, kind::unsigned_integer, int64},
    {"float16", 'e', 2, kind::floating, float32},
};

// Every `swap` flag below means "differs from this order", whether it comes from a buffer format
// or from a PythonArray's bigEndian field.
constexpr bool host_big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// The largest Java array, as the JVMs allow it.
constexpr Py_ssize_t max_java_length = INT_MAX - 8;

// numpy's own limit on dimensions is 32 (1.x) or 64 (2.x).
constexpr int max_dimensions = 64;

// --- Java ids ------------------------------------------------------------

struct array_ids {
    jclass python_array;  // global references
    jclass buffer, byte_buffer, double_rows, int_rows;
    // Field and method ids stay valid only while their class is loaded, which the global reference
    // in python_array ensures.
    jfieldID dtype, shape, data, byte_offset, big_endian, read_only;
    jmethodID result;  // static PythonArray result(int, int[], Object)
};

// Written by fill_array_ids and only read afterwards.
array_ids table;

// --- numpy, per interpreter ----------------------------------------------

// What the running interpreter's numpy gives (references of its own) and its
// number; touched only with the lock held. Those of an interpreter that has
// stopped are forgotten, never touched again.
struct numpy_state {
    // Compared with interpreter_generation() by forget_stopped; a difference means that the
    // pointers below belong to an interpreter that is gone.
    unsigned long generation = 0;
    PyObject *name = nullptr;  // "numpy", to look it up in sys.modules
    PyObject *module = nullptr;
    PyObject *empty = nullptr, *asarray = nullptr;
    PyTypeObject *ndarray = nullptr, *generic = nullptr, *integer = nullptr,
                 *floating = nullptr, *bool_type = nullptr;
    // One numpy.dtype object per row of `dtypes`, in native byte order, so that copied_ndarray
    // need not have a name parsed at each call.
    PyObject *dtype[dtype_count] = {};
    PyTypeObject *java_buffer = nullptr;   // made at the first shared buffer
    PyTypeObject *masked_array = nullptr;  // numpy.ma.MaskedArray, once numpy.ma is imported
    // Why this interpreter's import of numpy failed: the message of every
    // later array argument's IllegalStateException. numpy is not imported
    // twice by one interpreter (a second import may crash where the first
    // failed); empty until an import fails. An array, so that the state has
    // no destructor for a thread that calls while the process exits.
    char import_failure[512] = {};
};

numpy_state numpy;

// Forgets the state of an interpreter that has stopped.
void forget_stopped() {
    const unsigned long generation = kezpy::interpreter_generation();
    if (numpy.generation != generation) {
        // Plain assignment without any Py_DECREF: the old objects went with their interpreter, and
        // releasing them would touch freed memory. It also empties import_failure, so a new
        // interpreter gets an import attempt of its own.
        numpy = numpy_state();
        numpy.generation = generation;
    }
}

PyTypeObject *type_attribute(PyObject *module, const char *name) {
    // The result is a new reference that the caller owns. The type check is needed because the
    // pointer is later handed to PyObject_TypeCheck as a type, whatever object the module happens
    // to hold under that name.
    py_ref found = py_ref::steal(PyObject_GetAttrString(module, name));
    if (!found) return nullptr;
    if (!PyType_Check(found.get())) {
        PyErr_Format(PyExc_TypeError, "numpy.%s is not a type", name);
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject *>(found.release());
}

// Takes what the arrays need from `module` (borrowed); false with a Python
// error set, and nothing kept.
bool take_numpy(PyObject *module) {
    // Everything is gathered in a local state and copied to the global one only when complete, so
    // a half-imported numpy cannot leave a mixture behind. The fields copied from the global state
    // first are those that do not come from `module`; without them the final assignment would lose
    // their references.
    numpy_state made;
    made.generation = numpy.generation;
    made.name = numpy.name;
    made.java_buffer = numpy.java_buffer;
    made.masked_array = numpy.masked_array;
    // Each lookup runs only if the one before it succeeded. The first failure therefore leaves its
    // Python error set and all later pointers null, and testing the last one, bool_type, covers
    // the whole chain.
    made.empty = PyObject_GetAttrString(module, "empty");
    made.asarray = made.empty ? PyObject_GetAttrString(module, "asarray") : nullptr;
    made.ndarray = made.asarray ? type_attribute(module, "ndarray") : nullptr;
    made.generic = made.ndarray ? type_attribute(module, "generic") : nullptr;
    made.integer = made.generic ? type_attribute(module, "integer") : nullptr;
    made.floating = made.integer ? type_attribute(module, "floating") : nullptr;
    made.bool_type = made.floating ? type_attribute(module, "bool_") : nullptr;
    bool complete = made.bool_type != nullptr;
    py_ref dtype = py_ref::steal(complete ? PyObject_GetAttrString(module, "dtype") : nullptr);
    // Also false when the chain above had failed already, since `dtype` is null then.
    complete = dtype.get() != nullptr;
    for (int i = 0; complete && i < dtype_count; ++i) {
        made.dtype[i] = PyObject_CallFunction(dtype.get(), "s", dtypes[i].name);
        complete = made.dtype[i] != nullptr;
    }
    if (!complete) {
        // Releases only what this call acquired. The name, the buffer type and the masked array
        // type are still owned by the global state and must not be released here.
        Py_XDECREF(made.empty);
        Py_XDECREF(made.asarray);
        Py_XDECREF(made.ndarray);
        Py_XDECREF(made.generic);
        Py_XDECREF(made.integer);
        Py_XDECREF(made.floating);
        Py_XDECREF(made.bool_type);
        for (PyObject *d : made.dtype) Py_XDECREF(d);
        return false;
    }
    Py_INCREF(module);
    made.module = module;
    // The references move with the copied pointers, so no counts change. import_failure becomes
    // empty, as `made` was created with an empty one.
    numpy = made;
    return true;
}

// The running interpreter's numpy when it has imported numpy; null (with no
// error set) when it has not, or numpy is still being imported.
const numpy_state *loaded_numpy() {
    // The cached objects are the main interpreter's; a sub-interpreter must not be given them, so
    // this test comes before the cache is looked at.
    if (!kezpy::in_main_interpreter()) return nullptr;
    forget_stopped();
    if (numpy.module != nullptr) return &numpy;
    if (numpy.name == nullptr) {
        numpy.name = PyUnicode_InternFromString("numpy");
        if (numpy.name == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
    }
    // Reads sys.modules without importing anything, so asking whether a value is an ndarray does
    // not pull numpy into a program that does not use it.
    py_ref module = py_ref::steal(PyImport_GetModule(numpy.name));
    // A numpy that is still being imported lacks some of the names; take_numpy then keeps nothing,
    // and the next call tries again.
    if (!module || !take_numpy(module.get())) {
        PyErr_Clear();
        return nullptr;
    }
    return &numpy;
}

// Whether numpy's core extension module is mapped into the process.
bool numpy_extension_loaded() {
    // Walks the loaded shared objects and compares file names. Extension modules stay mapped after
    // their interpreter has been finalised, so a match can come from an earlier interpreter of the
    // process. The prefix of 18 characters includes the dot, which leaves the version and platform
    // suffix open.
    struct finder {
        static int visit(dl_phdr_info *info, std::size_t, void *found) {
            const char *name =
                info->dlpi_name != nullptr ? std::strrchr(info->dlpi_name, '/') : nullptr;
            if (name != nullptr && std::strncmp(name + 1, "_multiarray_umath.", 18) == 0) {
                *static_cast<bool *>(found) = true;
                // A non-zero result ends the walk of dl_iterate_phdr.
                return 1;
            }
            return 0;
        }
    };
    bool found = false;
    dl_iterate_phdr(finder::visit, &found);
    return found;
}

// Keeps `text` as the state's import failure, cut to fit at a character's
// start (the message is UTF-8).
void keep_import_failure(const char *text) {
    std::size_t length = std::strlen(text);
    if (length >= sizeof numpy.import_failure) {
        // At most 511 bytes fit before the NUL. The loop steps back while the first byte to be
        // dropped is a UTF-8 continuation byte: with a two-byte character at offsets 510 and 511,
        // length goes from 511 to 510 and the character is left out whole.
        length = sizeof numpy.import_failure - 1;
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xc0u) == 0x80u) --length;
    }
    std::memcpy(numpy.import_failure, text, length);
    numpy.import_failure[length] = '\0';
}

// Why numpy cannot be imported now, from the Python error set (cleared).
std::string import_failure_text() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // A fetched error may hold a bare value or none; normalising makes it an exception instance
    // whose str() is the message. The three references are owned from here on and released by the
    // py_refs.
    PyErr_NormalizeException(&type, &value, &traceback);
    py_ref owned_type = py_ref::steal(type), owned_value = py_ref::steal(value),
           owned_traceback = py_ref::steal(traceback);
    py_ref text = py_ref::steal(value != nullptr ? PyObject_Str(value) : nullptr);
    // str() runs Python code that may raise; an error left set would disturb the calls that
    // follow.
    PyErr_Clear();
    // Points into `text`, which must therefore live until the message has been formatted.
    const char *reason = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    PyErr_Clear();
    py_ref message = py_ref::steal(PyUnicode_FromFormat(
        "numpy cannot be imported by the embedded CPython %s (%s: %s); arrays need numpy "
        "installed for that CPython",
        PY_VERSION, type != nullptr ? reinterpret_cast<PyTypeObject *>(type)->tp_name : "error",
        reason != nullptr ? reason : "?"));
    const char *utf8 = message ? PyUnicode_AsUTF8(message.get()) : nullptr;
    PyErr_Clear();
    // The std::string is built from the UTF-8 held inside `message` before that object is
    // released.
    return utf8 != nullptr ? utf8 : "numpy cannot be imported";
}

// The running interpreter's numpy, imported when it has not been; null with
// IllegalStateException thrown when it cannot be. An import is tried once
// per interpreter, and never where an earlier interpreter of the process
// loaded numpy: numpy initialises once per process, and a new import there
// fails or crashes (numpy 1.x's third).
const numpy_state *imported_numpy(JNIEnv *env) {
    if (!kezpy::in_main_interpreter()) {
        kezpy::api::throw_new(env, "java/lang/IllegalStateException",
                              "numpy arrays need the main interpreter: numpy cannot be imported "
                              "into an isolated interpreter");
        return nullptr;
    }
    const numpy_state *loaded = loaded_numpy();
    if (loaded != nullptr) return loaded;
    // Empty means that no import has failed yet in this interpreter; otherwise the kept message is
    // thrown again without another attempt.
    if (numpy.import_failure[0] == '\0') {
        // A numpy found in sys.modules although loaded_numpy gave null is one that this
        // interpreter is still importing. Its extension may be mapped already, and without this
        // test it would be taken for that of an earlier interpreter and the failure kept for good.
        py_ref present =
            py_ref::steal(numpy.name != nullptr ? PyImport_GetModule(numpy.name) : nullptr);
        PyErr_Clear();
        if (!present && numpy_extension_loaded()) {
            keep_import_failure(
                "numpy cannot be imported by the embedded CPython " PY_VERSION " again: an earlier "
                "interpreter of this process imported it, and numpy initialises once per process; "
                "start the interpreter once per process to use arrays");
        } else {
            // Runs Python code and may release the interpreter lock meanwhile, as any import does.
            py_ref module = py_ref::steal(PyImport_ImportModule("numpy"));
            if (module && take_numpy(module.get())) return &numpy;
            std::string failure = import_failure_text();
            // A module without numpy's names (one still being imported by
            // this thread) may be complete at a later argument.
            if (module) {
                kezpy::api::throw_new(env, "java/lang/IllegalStateException", failure.c_str());
                return nullptr;
            }
            // Kept only when the import itself raised. From then on each call in this interpreter
            // ends at the throw below.
            keep_import_failure(failure.c_str());
        }
    }
    kezpy::api::throw_new(env, "java/lang/IllegalStateException", numpy.import_failure);
    return nullptr;
}

// --- kezpy.JavaBuffer: a direct buffer's memory, exported to numpy --------

struct java_buffer {
    PyObject_HEAD
    jobject buffer;  // a global reference, deleted with the object
    // The first element, with the PythonArray's byte offset already added.
    char *data;
    Py_ssize_t length;  // bytes
    Py_ssize_t itemsize;
    int ndim;
    int readonly;
    // A byte order character, the type letter and the NUL, for example "<d" for little-endian
    // doubles.
    char format[3];
    // Stored in the object itself because get_java_buffer hands out pointers to these arrays; each
    // view holds a reference to the object, so they live as long as the view does.
    Py_ssize_t shape[max_dimensions];
    Py_ssize_t strides[max_dimensions];
};

// Fills a view that points straight at the Java memory. No release procedure is needed:
// PyBuffer_Release drops the reference taken here, and nothing else is held per view.
int get_java_buffer(PyObject *self, Py_buffer *view, int flags) {
    auto *exported = reinterpret_cast<java_buffer *>(self);
    // The request flags are compound, so each is compared with its full mask. PyBUF_STRIDES (0x18)
    // contains PyBUF_ND (0x08): a test for merely non-zero would hand strides to a consumer that
    // asked for the shape alone.
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE && exported->readonly) {
        PyErr_SetString(PyExc_BufferError, "the Java buffer is read-only");
        // The buffer protocol requires a null obj on failure, which tells the consumer that there
        // is nothing to release.
        view->obj = nullptr;
        return -1;
    }
    view->buf = exported->data;
    // This reference is what ties the memory's life to the array: the view keeps the exporter, and
    // the exporter keeps the global reference to the Java buffer.
    Py_INCREF(self);
    view->obj = self;
    view->len = exported->length;
    view->readonly = exported->readonly;
    view->itemsize = exported->itemsize;
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? exported->format : nullptr;
    view->ndim = exported->ndim;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? exported->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? exported->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

void dealloc_java_buffer(PyObject *self) {
    // Read before tp_free, after which the object's memory may no longer be used.
    PyTypeObject *type = Py_TYPE(self);
    jobject buffer = reinterpret_cast<java_buffer *>(self)->buffer;
    // Null when shared_ndarray failed before it had its global reference, since tp_alloc zeroes
    // the new object.
    if (buffer != nullptr) {
        // On whichever thread frees the last array over it; leaked when the
        // thread cannot be attached (the JVM is ending).
        JNIEnv *env = kezpy::api::this_thread_env();
        if (env != nullptr) env->DeleteGlobalRef(buffer);
    }
    type->tp_free(self);
    Py_DECREF(type);  // tp_alloc took a reference to the heap type
}

PyType_Slot java_buffer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc_java_buffer)},
#if PY_VERSION_HEX >= 0x03090000
    {Py_bf_getbuffer, reinterpret_cast<void *>(get_java_buffer)},
#endif
    {Py_tp_doc, const_cast<char *>("The memory of a direct Java buffer, shared with the "
                                   "arrays made over it; it keeps the buffer alive.")},
    {0, nullptr},
};

#if PY_VERSION_HEX >= 0x030A0000
// An instance made from Python code would have no buffer behind it, so instantiation is switched
// off: by this flag from 3.10, by clearing tp_new in java_buffer_type before that.
constexpr unsigned int java_buffer_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
constexpr unsigned int java_buffer_flags = Py_TPFLAGS_DEFAULT;
#endif

// Without Py_TPFLAGS_BASETYPE in the flags, Python code cannot subclass the type either.
PyType_Spec java_buffer_spec = {"kezpy.JavaBuffer", int(sizeof(java_buffer)), 0,
                                java_buffer_flags, java_buffer_slots};

// The running interpreter's kezpy.JavaBuffer; null with a Python error set.
PyTypeObject *java_buffer_type() {
    // Made once per interpreter; forget_stopped drops the pointer together with the rest of the
    // state, and the next shared buffer makes the type anew from the same spec.
    if (numpy.java_buffer != nullptr) return numpy.java_buffer;
    PyObject *made = PyType_FromSpec(&java_buffer_spec);
    if (made == nullptr) return nullptr;
    auto *type = reinterpret_cast<PyTypeObject *>(made);
#if PY_VERSION_HEX < 0x03090000
    // Type specs take buffer slots from 3.9; before, the heap type's own
    // buffer procedures are set in place.
    reinterpret_cast<PyHeapTypeObject *>(type)->as_buffer.bf_getbuffer = get_java_buffer;
    type->tp_as_buffer = &reinterpret_cast<PyHeapTypeObject *>(type)->as_buffer;
    PyType_Modified(type);
#endif
#if PY_VERSION_HEX < 0x030A0000
    type->tp_new = nullptr;  // only shared_ndarray makes instances
#endif
    numpy.java_buffer = type;
    return type;
}

// --- copying elements ----------------------------------------------------

template <typename T>
T load(const char *at, bool swap) {
    // Copies bytes instead of dereferencing a T pointer, because elements of a strided array or of
    // a buffer with an odd byte offset need not be aligned for T.
    T value;
    if (!swap) {
        std::memcpy(&value, at, sizeof value);
    } else {
        unsigned char bytes[sizeof value];
        for (std::size_t i = 0; i < sizeof value; ++i) bytes[i] = static_cast<unsigned char>(at[sizeof value - 1 - i]);
        std::memcpy(&value, bytes, sizeof value);
    }
    return value;
}

// The counterpart of load, also for unaligned addresses. With swap set on a little-endian host,
// the short 0x0102 is written as the bytes 01 02 rather than 02 01.
template <typename T>
void store(char *at, T value, bool swap) {
    unsigned char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    for (std::size_t i = 0; i < sizeof value; ++i) at[i] = static_cast<char>(bytes[swap ? sizeof value - 1 - i : i]);
}

// Rebuilds the bits of an IEEE half (1 sign, 5 exponent, 10 fraction bits) as a float. The
// exponent bias changes from 15 to 127, hence the 112 added below, and the fraction moves up by 13
// bits to fill 23. For example 0x3c00 has exponent 15, which becomes 127 with fraction 0: 1.0.
float half_to_float(std::uint16_t bits) {
    const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
    std::uint32_t exponent = (bits >> 10) & 0x1fu;
    std::uint32_t fraction = bits & 0x3ffu;
    std::uint32_t out;
    if (exponent == 0x1f) {
        out = sign | 0x7f800000u | (fraction << 13);  // infinity, NaN
    } else if (exponent != 0) {
        out = sign | ((exponent + 112) << 23) | (fraction << 13);
    } else if (fraction == 0) {
        out = sign;  // +-0
    } else {
        // Subnormal: normalise.
        exponent = 113;
        // Shifts until the leading one reaches the implicit bit, lowering the exponent each time;
        // it ends because the fraction is not zero here. For 0x0001 this takes ten shifts, giving
        // exponent 103 and the value 2^(103 - 127) = 2^-24. The mask below then drops the implicit
        // bit.
        while ((fraction & 0x400u) == 0) {
            fraction <<= 1;
            --exponent;
        }
        out = sign | (exponent << 23) | ((fraction & 0x3ffu) << 13);
    }
    float value;
    std::memcpy(&value, &out, sizeof value);
    return value;
}

// The element at `at` of type `code` as a D (a Java element type that
// holds it without loss).
template <typename D>
D element_as(const char *at, int code, bool swap) {
    // One-byte types are loaded with swap false because they have no byte order. Each value is
    // read at its own width first and only then cast, so that uint8 255 becomes 255 and not -1.
    switch (code) {
    case float64: return static_cast<D>(load<double>(at, swap));
    case float32: return static_cast<D>(load<float>(at, swap));
    case float16: return static_cast<D>(half_to_float(load<std::uint16_t>(at, swap)));
    case int64: return static_cast<D>(load<std::int64_t>(at, swap));
    case int32: return static_cast<D>(load<std::int32_t>(at, swap));
    case int16: return static_cast<D>(load<std::int16_t>(at, swap));
    case int8: return static_cast<D>(load<std::int8_t>(at, false));
    case uint8: return static_cast<D>(load<std::uint8_t>(at, false));
    case uint16: return static_cast<D>(load<std::uint16_t>(at, swap));
    case uint32: return static_cast<D>(load<std::uint32_t>(at, swap));
    case uint64: return static_cast<D>(load<std::uint64_t>(at, swap));
    // Any non-zero byte becomes 1, so Java receives only the two values that a jboolean may have.
    default: return static_cast<D>(load<std::uint8_t>(at, false) != 0);  // bool: 0 or 1
    }
}

// An exported array's layout.
struct layout {
    // The pointers are borrowed from a Py_buffer, so a layout may be used only while its
    // buffer_view is alive.
    const char *data;
    int ndim;
    const Py_ssize_t *shape;
    const Py_ssize_t *strides;  // null: C-contiguous
    Py_ssize_t itemsize;
};

// Calls visit(element) for each element of `from`, in C order.
template <typename Visit>
void each_element(const layout &from, Visit visit) {
    // A zero-dimensional array has one element and no last dimension, so the row loop below could
    // not index its shape.
    if (from.ndim == 0) {
        visit(from.data);
        return;
    }
    Py_ssize_t contiguous[max_dimensions];
    const Py_ssize_t *strides = from.strides;
    // Strides are derived from the last dimension outwards: shape {2, 3} with 8-byte items gives
    // {24, 8}.
    if (strides == nullptr) {
        Py_ssize_t stride = from.itemsize;
        for (int d = from.ndim - 1; d >= 0; --d) {
            contiguous[d] = stride;
            stride *= from.shape[d];
        }
        strides = contiguous;
    }
    // The walk below visits a row before it checks any outer index, so an empty outer dimension
    // must end here: shape {0, 3} would otherwise visit three elements that do not exist.
    for (int d = 0; d < from.ndim; ++d)
        if (from.shape[d] == 0) return;
    Py_ssize_t index[max_dimensions] = {};
    const int last = from.ndim - 1;
    const char *row = from.data;
    for (;;) {
        const char *at = row;
        // Strides may be negative (a reversed view) or zero (a broadcast one); counting elements
        // instead of comparing addresses handles both.
        for (Py_ssize_t i = 0; i < from.shape[last]; ++i, at += strides[last]) visit(at);
        // The next row: carry through the outer dimensions.
        int d = last - 1;
        // Works like an odometer. With shape {2, 2, 3}, after row (0, 1) dimension 1 reaches 2, so
        // `row` goes back by two of its strides and the index to 0, and dimension 0 advances to
        // row (1, 0). When no outer dimension is left to advance, d ends at -1 and the walk is
        // over.
        for (; d >= 0; --d) {
            row += strides[d];
            if (++index[d] < from.shape[d]) break;
            row -= strides[d] * from.shape[d];
            index[d] = 0;
        }
        if (d < 0) return;
    }
}

bool is_c_contiguous(const layout &from) {
    if (from.strides == nullptr) return true;
    Py_ssize_t stride = from.itemsize;
    for (int d = from.ndim - 1; d >= 0; --d) {
        // The stride of a dimension of extent 1 is not stepped along, so its value does not
        // matter: shape {1, 4} of 8-byte items is contiguous whatever strides[0] is.
        if (from.shape[d] != 1 && from.strides[d] != stride) return false;
        stride *= from.shape[d];
    }
    return true;
}

// An empty shape gives 1, the single element of a zero-dimensional array. For a layout from
// read_ndarray the count is at most max_java_length, which the casts to jsize depend on.
Py_ssize_t element_count(const layout &from) {
    Py_ssize_t count = 1;
    for (int d = 0; d < from.ndim; ++d) count *= from.shape[d];
    return count;
}

// Whether the memory of `from`'s elements and the `length` bytes at `into`
// share a byte.
bool overlaps(const layout &from, const char *into, jlong length) {
    // Computes the range of addresses from the lowest element to the end of the highest: a
    // positive stride raises the high end, a negative one lowers the low end. Four 8-byte items
    // with stride -8 starting at address 100 span 76 to 108. Gaps between strided elements count
    // as part of the range, so an overlap may be reported where no byte is shared; the caller then
    // merely makes a staging copy it could have spared.
    const char *low = from.data, *high = from.data + from.itemsize;
    for (int d = 0; d < from.ndim; ++d) {
        if (from.shape[d] == 0) return false;
        const Py_ssize_t stride = from.strides != nullptr ? from.strides[d] : 0;
        const Py_ssize_t span = (from.shape[d] - 1) * stride;
        (span < 0 ? low : high) += span;
    }
    // Without strides the loop added nothing to either end, so the end comes from the element
    // count.
    if (from.strides == nullptr) high = from.data + element_count(from) * from.itemsize;
    return low < into + length && into < high;
}

// Copies every element of `from` (type `code`, its bytes swapped or not), in
// C order, into `out` as D, each stored swapped when `out_swap`.
template <typename D>
void copy_as(const layout &from, int code, bool swap, char *out, bool out_swap) {
    // D must be the C type of dtypes[code].java, as both callers of copy_elements see to, since
    // the shortcut below copies raw bits. Booleans are excluded because their bytes must pass
    // through element_as to become 0 or 1.
    const bool same_bits = code == dtypes[code].java && code != boolean;
    if (same_bits && !swap && !out_swap && is_c_contiguous(from)) {
        std::memcpy(out, from.data, std::size_t(element_count(from) * from.itemsize));
        return;
    }
    each_element(from, [&](const char *at) {
        store<D>(out, element_as<D>(at, code, swap), out_swap);
        out += sizeof(D);
    });
}

// Copies the elements of `from` in C order into `out` as the Java type
// `java`, or as their own bytes for raw_bytes.
void copy_elements(const layout &from, int code, bool swap, char *out, int java, bool out_swap) {
    // Turns the run-time type code into a template argument. What is left for the default branch
    // is raw_bytes.
    switch (java) {
    case float64: copy_as<jdouble>(from, code, swap, out, out_swap); break;
    case float32: copy_as<jfloat>(from, code, swap, out, out_swap); break;
    case int64: copy_as<jlong>(from, code, swap, out, out_swap); break;
    case int32: copy_as<jint>(from, code, swap, out, out_swap); break;
    case int16: copy_as<jshort>(from, code, swap, out, out_swap); break;
    case int8: copy_as<jbyte>(from, code, swap, out, out_swap); break;
    case boolean: copy_as<jboolean>(from, code, swap, out, out_swap); break;
    default: {
        // Both flags are relative to the host, so the bytes are reversed only when source and
        // destination differ: a big-endian array going into a big-endian buffer on a little-endian
        // host has both flags set and is copied straight.
        const bool reverse = swap != out_swap;
        const std::size_t size = std::size_t(from.itemsize);
        if (!reverse && is_c_contiguous(from)) {
            std::memcpy(out, from.data, std::size_t(element_count(from)) * size);
            break;
        }
        each_element(from, [&](const char *at) {
            for (std::size_t i = 0; i < size; ++i) out[i] = at[reverse ? size - 1 - i : i];
            out += size;
        });
    }
    }
}

// --- ndarrays read through their buffers ----------------------------------

// Releases an exported buffer.
class buffer_view {
public:
    // A zeroed view has a null obj, which marks it as holding nothing; the destructor then skips
    // the release. PyObject_GetBuffer leaves obj null on failure too, so a failed request needs no
    // clean-up.
    buffer_view() { std::memset(&view_, 0, sizeof view_); }
    // Copying is forbidden because two copies would release the same export twice.
    buffer_view(const buffer_view &) = delete;
    buffer_view &operator=(const buffer_view &) = delete;
    // Needs the interpreter lock, since the release may free the exporting object.
    ~buffer_view() {
        if (view_.obj != nullptr) PyBuffer_Release(&view_);
    }
    Py_buffer *get() { return &view_; }
    bool held() const { return view_.obj != nullptr; }

private:
    Py_buffer view_;
};

// The dtype of an exported buffer's format and itemsize, and whether its
// bytes are swapped; -1 for a format outside the table.
int dtype_of_format(const char *format, Py_ssize_t itemsize, bool *swap) {
    // The buffer protocol lets an exporter leave the format null for plain unsigned bytes.
    if (format == nullptr) format = "B";
    // A format without an order character is in native order, so the host's order is the starting
    // point. On a little-endian host "<d" gives no swap and ">i" gives one.
    bool big = host_big_endian;
    switch (*format) {
    case '@': case '=': ++format; break;
    case '<': big = false; ++format; break;
    case '>': case '!': big = true; ++format; break;
    default: break;
    }
    *swap = big != host_big_endian;
    // Exactly one letter must remain. This turns away record formats, repeat counts and two-letter
    // complex formats such as "Zd".
    if (format[0] == '\0' || format[1] != '\0') return -1;
    kind sort;
    // The letter decides only the kind and the item size decides the width, because 'l' has 8
    // bytes in native mode on 64-bit Linux but 4 in standard mode.
    switch (format[0]) {
    case '?': sort = kind::boolean; break;
    case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': sort = kind::signed_integer; break;
    case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': sort = kind::unsigned_integer; break;
    case 'e': case 'f': case 'd': sort = kind::floating; break;
    default: return -1;
    }
    for (int code = 0; code < dtype_count; ++code)
        if (dtypes[code].sort == sort && dtypes[code].size == itemsize) return code;
    return -1;
}

// numpy's name of the value's dtype, for messages ("?" when it has none).
py_ref dtype_text(PyObject *value) {
    py_ref dtype = py_ref::steal(PyObject_GetAttrString(value, "dtype"));
    py_ref text = py_ref::steal(dtype ? PyObject_Str(dtype.get()) : nullptr);
    PyErr_Clear();
    return text ? std::move(text) : py_ref::steal(PyUnicode_FromString("?"));
}

// Whether the ndarray `value` is a numpy.ma.MaskedArray, whose buffer holds
// its elements without their mask. numpy.ma is looked up once it has been
// imported (no masked array exists before), and only for a subclass.
bool is_masked(PyObject *value) {
    // Plain ndarrays, the usual case, are settled by one comparison. The state is read directly,
    // so loaded_numpy must have succeeded before, as it has once is_ndarray returned true.
    if (Py_TYPE(value) == numpy.ndarray) return false;
    if (numpy.masked_array == nullptr) {
        py_ref name = py_ref::steal(PyUnicode_FromString("numpy.ma"));
        py_ref ma = py_ref::steal(name ? PyImport_GetModule(name.get()) : nullptr);
        PyErr_Clear();
        if (!ma) return false;
        // Kept as an owned reference for later calls. When the name is not there yet the pointer
        // stays null and the next subclass instance looks again.
        numpy.masked_array = type_attribute(ma.get(), "MaskedArray");
        PyErr_Clear();
        if (numpy.masked_array == nullptr) return false;
    }
    // Subclasses of MaskedArray count as well, since they carry a mask too.
    return PyObject_TypeCheck(value, numpy.masked_array) != 0;
}

// The ndarray `value`'s elements as a layout, with its dtype in *code and
// byte order in *swap; false with ConversionException thrown when it has no
// Java form (a masked array has none: its mask would be lost).
bool read_ndarray(JNIEnv *env, PyObject *value, const char *what, buffer_view *view,
                  layout *from, int *code, bool *swap) {
    if (is_masked(value)) {
        kezpy::api::throw_conversion(
            env,
            "%s, a numpy masked array, has no Java form: its mask would be lost (a.filled(fill) "
            "gives its elements with the masked ones replaced, a.data all of them as they are)",
            what);
        PyErr_Clear();
        return false;
    }
    // Asks for strides and format and accepts read-only memory, so slices and transposed arrays
    // are read in place without a contiguous copy. numpy refuses the request for dtypes that the
    // protocol cannot describe, which ends in the same exception as an unknown format.
    const bool exported = PyObject_GetBuffer(value, view->get(), PyBUF_RECORDS_RO) == 0;
    PyErr_Clear();
    *code = exported ? dtype_of_format(view->get()->format, view->get()->itemsize, swap) : -1;
    if (*code < 0 || view->get()->ndim > max_dimensions) {
        py_ref dtype = dtype_text(value);
        kezpy::api::throw_conversion(env,
                                     "%s, a numpy array of dtype %s, has no Java form: only bool, "
                                     "integer and floating arrays (up to 64 bits) have one",
                                     what, dtype ? PyUnicode_AsUTF8(dtype.get()) : "?");
        PyErr_Clear();
        return false;
    }
    // The layout borrows the view's pointers, so the caller must keep `view` alive for as long as
    // it uses `from`.
    const Py_buffer *v = view->get();
    *from = layout{static_cast<const char *>(v->buf), v->ndim, v->shape, v->strides, v->itemsize};
    Py_ssize_t count = 1;
    bool fits = true;
    for (int d = 0; d < v->ndim; ++d) {
        // Each extent is checked by itself, because a shape such as {0, 2^31} has no elements and
        // yet holds an extent that java_array_of could not store in an int[].
        fits = fits && v->shape[d] <= INT_MAX;
        // Multiplies without overflowing: once the product would pass the limit it stays at
        // max_java_length + 1. For 65536 by 65536, 65536 is greater than 2147483639 / 65536 =
        // 32767, so the limit is passed without multiplying. A zero extent makes the count 0
        // wherever it stands.
        count = v->shape[d] == 0 || count == 0 ? 0 : (count > max_java_length / v->shape[d] ? max_java_length + 1 : count * v->shape[d]);
    }
    if (!fits || count > max_java_length) {
        kezpy::api::throw_conversion(env, "%s, a numpy array of %zd elements, is too large for a "
                                          "Java array", what, v->len / (v->itemsize ? v->itemsize : 1));
        return false;
    }
    return true;
}

// Gives a local reference, or null with the JVM's OutOfMemoryError pending. `java` is one of the
// first seven codes; boolean takes the default branch.
jarray new_java_array(JNIEnv *env, int java, jsize length) {
    switch (java) {
    case float64: return env->NewDoubleArray(length);
    case float32: return env->NewFloatArray(length);
    case int64: return env->NewLongArray(length);
    case int32: return env->NewIntArray(length);
    case int16: return env->NewShortArray(length);
    case int8: return env->NewByteArray(length);
    default: return env->NewBooleanArray(length);
    }
}

// Writes `count` elements of the Java type `java` from `from` into `array`.
void set_region(JNIEnv *env, jarray array, int java, jsize count, const void *from) {
    // The casts are unchecked, so `java` must name the array's real element type. The same holds
    // for get_region.
    switch (java) {
    case float64: env->SetDoubleArrayRegion(static_cast<jdoubleArray>(array), 0, count, static_cast<const jdouble *>(from)); break;
    case float32: env->SetFloatArrayRegion(static_cast<jfloatArray>(array), 0, count, static_cast<const jfloat *>(from)); break;
    case int64: env->SetLongArrayRegion(static_cast<jlongArray>(array), 0, count, static_cast<const jlong *>(from)); break;
    case int32: env->SetIntArrayRegion(static_cast<jintArray>(array), 0, count, static_cast<const jint *>(from)); break;
    case int16: env->SetShortArrayRegion(static_cast<jshortArray>(array), 0, count, static_cast<const jshort *>(from)); break;
    case int8: env->SetByteArrayRegion(static_cast<jbyteArray>(array), 0, count, static_cast<const jbyte *>(from)); break;
    default: env->SetBooleanArrayRegion(static_cast<jbooleanArray>(array), 0, count, static_cast<const jboolean *>(from)); break;
    }
}

// Reads `count` elements of the Java type `java` of `array` into `into`.
void get_region(JNIEnv *env, jarray array, int java, jsize start, jsize count, void *into) {
    switch (java) {
    case float64: env->GetDoubleArrayRegion(static_cast<jdoubleArray>(array), start, count, static_cast<jdouble *>(into)); break;
    case float32: env->GetFloatArrayRegion(static_cast<jfloatArray>(array), start, count, static_cast<jfloat *>(into)); break;
    case int64: env->GetLongArrayRegion(static_cast<jlongArray>(array), start, count, static_cast<jlong *>(into)); break;
    case int32: env->GetIntArrayRegion(static_cast<jintArray>(array), start, count, static_cast<jint *>(into)); break;
    case int16: env->GetShortArrayRegion(static_cast<jshortArray>(array), start, count, static_cast<jshort *>(into)); break;
    case int8: env->GetByteArrayRegion(static_cast<jbyteArray>(array), start, count, static_cast<jbyte *>(into)); break;
    default: env->GetBooleanArrayRegion(static_cast<jbooleanArray>(array), start, count, static_cast<jboolean *>(into)); break;
    }
}

// Copies `from` into the new Java array `array` of the Java type `java`.
bool fill_java_array(JNIEnv *env, jarray array, const layout &from, int code, bool swap,
                     int java) {
    // `array` must have been made with exactly this many elements of type `java`, as java_array_of
    // does.
    const jsize count = jsize(element_count(from));
    if (count == 0) return true;
    // Applies when the elements already have Java's own representation: the code is its own Java
    // type, in host order and without gaps. Booleans take the path below to be normalised to 0 or
    // 1.
    if (code == java && code != boolean && !swap && is_c_contiguous(from)) {
        set_region(env, array, java, count, from.data);  // one copy, no conversion
        return !env->ExceptionCheck();
    }
    // While the elements are held, copy_elements does nothing but read and write memory; no JNI or
    // Python call may be added between here and the return. Java arrays are in host order, hence
    // the final false.
    kezpy::critical_elements<char> elements(env, array, 0);
    if (elements.data() == nullptr) return false;
    copy_elements(from, code, swap, elements.data(), java, false);
    return true;
}

// Formats with PyUnicode_FromFormatV, so the interpreter lock must be held and the format may use
// only the conversions which that function knows. Python errors from the formatting are cleared,
// leaving the Java exception as the sole report.
void throw_illegal_argument(JNIEnv *env, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    py_ref message = py_ref::steal(PyUnicode_FromFormatV(format, arguments));
    va_end(arguments);
    kezpy::api::throw_new(env, "java/lang/IllegalArgumentException",
                          message ? PyUnicode_AsUTF8(message.get()) : "a bad array");
    PyErr_Clear();
}

// A PythonArray's fields.
struct java_array {
    // From 0 to raw_bytes after read_fields; users that index `dtypes` must rule out raw_bytes
    // themselves.
    int dtype;
    std::vector<Py_ssize_t> shape;
    local_ref<jobject> data;
    jlong byte_offset;
    bool big_endian, read_only;
    // Starts with an empty reference; read_fields puts the field's object in, and it is released
    // with the struct.
    explicit java_array(JNIEnv *env) : data(env, nullptr) {}
};

bool read_fields(JNIEnv *env, jobject array, java_array *fields) {
    fields->dtype = env->GetIntField(array, table.dtype);
    local_ref<jintArray> shape(env, static_cast<jintArray>(env->GetObjectField(array, table.shape)));
    fields->data.reset(env->GetObjectField(array, table.data));
    fields->byte_offset = env->GetLongField(array, table.byte_offset);
    fields->big_endian = env->GetBooleanField(array, table.big_endian) != JNI_FALSE;
    fields->read_only = env->GetBooleanField(array, table.read_only) != JNI_FALSE;
    // Checked before the shape is used, because GetArrayLength must not be given null. The range
    // of dtype matters because the field is later used as an index into `dtypes`.
    if (!shape || !fields->data || fields->dtype < 0 || fields->dtype > raw_bytes) {
        kezpy::api::throw_new(env, "java/lang/IllegalArgumentException", "a malformed PythonArray");
        return false;
    }
    const jsize ndim = env->GetArrayLength(shape.get());
    // Must come before the extents are read, as they go into an array of fixed size.
    if (ndim > max_dimensions) {
        kezpy::api::throw_new(env, "java/lang/IllegalArgumentException", "too many dimensions");
        return false;
    }
    jint extents[max_dimensions];
    env->GetIntArrayRegion(shape.get(), 0, ndim, extents);
    if (env->ExceptionCheck()) return false;
    fields->shape.assign(extents, extents + ndim);
    return true;
}

// 1 for an empty shape, in line with element_count.
Py_ssize_t product(const std::vector<Py_ssize_t> &shape) {
    Py_ssize_t count = 1;
    for (Py_ssize_t extent : shape) count *= extent;
    return count;
}

// An ndarray over the direct buffer of `fields`, sharing its memory.
PyObject *shared_ndarray(JNIEnv *env, const numpy_state *np, const java_array &fields) {
    jobject buffer = fields.data.get();
    // For a buffer that is not direct JNI gives a null address and a capacity of -1. A direct
    // buffer of capacity 0 may have a null address as well, so the test below accepts null
    // together with 0.
    char *address = static_cast<char *>(env->GetDirectBufferAddress(buffer));
    const jlong capacity = env->GetDirectBufferCapacity(buffer);
    const dtype_info &type = dtypes[fields.dtype];
    // JNI counts capacity in the buffer's own elements: a DoubleBuffer of capacity 10 has 80
    // bytes, a ByteBuffer of capacity 80 has the same 80.
    const jlong unit = env->IsInstanceOf(buffer, table.byte_buffer) ? 1 : type.size;
    const Py_ssize_t count = product(fields.shape);
    if (capacity < 0 || (address == nullptr && capacity != 0)) {
        throw_illegal_argument(env, "the buffer is not direct: only a direct buffer's memory can "
                                    "be shared");
        return nullptr;
    }
    // The end of the last element is compared in bytes. With 80 bytes and an offset of 16, eight
    // doubles end at 80 and fit, while nine would end at 88 and are refused.
    if (fields.byte_offset < 0 ||
        fields.byte_offset + jlong(count) * type.size > capacity * unit) {
        throw_illegal_argument(env, "the buffer of %lld bytes no longer holds %zd elements of %d "
                                    "bytes from byte %lld", static_cast<long long>(capacity * unit),
                               count, type.size, static_cast<long long>(fields.byte_offset));
        return nullptr;
    }
    // Stands in for the null address of an empty buffer, so that the exported pointer is not null;
    // no element is read from it.
    static char empty_memory[8];
    PyTypeObject *exporter_type = java_buffer_type();
    if (exporter_type == nullptr) return nullptr;
    // Calls tp_alloc directly because the type cannot be instantiated by a normal call. The memory
    // comes zeroed, so if a later step fails the deallocator finds a null or a valid buffer field.
    py_ref exporter = py_ref::steal(exporter_type->tp_alloc(exporter_type, 0));
    if (!exporter) return nullptr;
    auto *exported = reinterpret_cast<java_buffer *>(exporter.get());
    // The local reference ends with the Java call, but numpy may use the memory much longer. The
    // global reference keeps the buffer reachable, and so its memory allocated, until
    // dealloc_java_buffer runs.
    exported->buffer = env->NewGlobalRef(buffer);
    if (exported->buffer == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    exported->data = address != nullptr ? address + fields.byte_offset : empty_memory;
    exported->itemsize = type.size;
    exported->length = count * type.size;
    exported->ndim = int(fields.shape.size());
    exported->readonly = fields.read_only ? 1 : 0;
    // The order is always written out, so numpy gives an array over big-endian memory a
    // byte-swapped dtype instead of misreading it.
    exported->format[0] = fields.big_endian ? '>' : '<';
    exported->format[1] = type.format;
    exported->format[2] = '\0';
    // C order from the last dimension outwards: doubles of shape {2, 3} get strides {24, 8}.
    Py_ssize_t stride = type.size;
    for (int d = exported->ndim - 1; d >= 0; --d) {
        exported->shape[d] = fields.shape[std::size_t(d)];
        exported->strides[d] = stride;
        stride *= exported->shape[d];
    }
    // asarray takes the exporter through the buffer protocol without copying, and the array holds
    // on to it. When the local reference goes on return, the exporter lives on through the array
    // alone.
    return PyObject_CallFunctionObjArgs(np->asarray, exporter.get(), nullptr);
}

// A new ndarray of the elements of `fields` (a Java array, or rows).
PyObject *copied_ndarray(JNIEnv *env, const numpy_state *np, const java_array &fields) {
    py_ref shape = py_ref::steal(PyTuple_New(Py_ssize_t(fields.shape.size())));
    if (!shape) return nullptr;
    for (std::size_t d = 0; d < fields.shape.size(); ++d) {
        PyObject *extent = PyLong_FromSsize_t(fields.shape[d]);
        if (extent == nullptr) return nullptr;
        PyTuple_SET_ITEM(shape.get(), Py_ssize_t(d), extent);  // the tuple takes it
    }
    const int code = fields.dtype;
    // numpy.empty leaves the memory uninitialised; the array is returned only after each element
    // has been written, and on an early return `made` frees it.
    py_ref made = py_ref::steal(
        PyObject_CallFunctionObjArgs(np->empty, shape.get(), np->dtype[code], nullptr));
    if (!made) return nullptr;
    buffer_view view;
    // Asks for writable contiguous memory, so the elements can be copied in as one block, or row
    // after row, without looking at strides.
    if (PyObject_GetBuffer(made.get(), view.get(), PyBUF_CONTIG) != 0) return nullptr;
    char *into = static_cast<char *>(view.get()->buf);
    const jobject data = fields.data.get();
    const bool rows = env->IsInstanceOf(data, table.double_rows) || env->IsInstanceOf(data, table.int_rows);
    if (!rows) {
        const Py_ssize_t count = product(fields.shape);
        const jsize length = env->GetArrayLength(static_cast<jarray>(data));
        // get_region writes `length` elements, so the array's length must equal the element count
        // that `into` was allocated for.
        if (count != length) {
            throw_illegal_argument(env, "the shape holds %zd elements, the array has %d", count,
                                   int(length));
            return nullptr;
        }
        get_region(env, static_cast<jarray>(data), code, 0, length, into);
        return env->ExceptionCheck() ? nullptr : made.release();
    }
    const jsize row_count = env->GetArrayLength(static_cast<jarray>(data));
    const Py_ssize_t columns = fields.shape.size() == 2 ? fields.shape[1] : -1;
    if (fields.shape.size() != 2 || row_count != fields.shape[0]) {
        throw_illegal_argument(env, "the rows no longer match the shape");
        return nullptr;
    }
    // Row i starts at i * row_bytes: with three doubles per row, row 2 starts at byte 48.
    const std::size_t row_bytes = std::size_t(columns) * std::size_t(dtypes[code].size);
    for (jsize i = 0; i < row_count; ++i) {
        // Released at the end of each turn; otherwise a matrix with many rows would pile up one
        // local reference per row.
        local_ref<jarray> row(env, static_cast<jarray>(
                                       env->GetObjectArrayElement(static_cast<jobjectArray>(data), i)));
        if (env->ExceptionCheck()) return nullptr;
        // The length is taken from the row just fetched, because Java code can replace a row after
        // the shape was recorded. A null row is given -1, so the mismatch branch handles it and
        // picks its own message.
        const jsize length = row ? env->GetArrayLength(row.get()) : -1;
        if (length != columns) {
            if (!row)
                throw_illegal_argument(env, "row %d of the %s[][] is null", int(i),
                                       code == float64 ? "double" : "int");
            else
                throw_illegal_argument(env, "row %d of the %s[][] has %d elements, not %zd", int(i),
                                       code == float64 ? "double" : "int", int(length), columns);
            return nullptr;
        }
        get_region(env, row.get(), code, 0, length, into + std::size_t(i) * row_bytes);
        if (env->ExceptionCheck()) return nullptr;
    }
    return made.release();
}

}  // namespace

bool kezpy::api::fill_array_ids(JNIEnv *env) {
    array_ids &t = table;
    // Each step runs only when the one before it succeeded, since a failed lookup leaves a Java
    // exception pending and most JNI calls are not allowed then. On failure that exception stays
    // for the caller.
    if (!global_class(env, "ulvo/kez/python/PythonArray", &t.python_array) ||
        !global_class(env, "java/nio/Buffer", &t.buffer) ||
        !global_class(env, "java/nio/ByteBuffer", &t.byte_buffer) ||
        !global_class(env, "[[D", &t.double_rows) || !global_class(env, "[[I", &t.int_rows))
        return false;
    t.dtype = env->GetFieldID(t.python_array, "dtype", "I");
    t.shape = t.dtype ? env->GetFieldID(t.python_array, "shape", "[I") : nullptr;
    t.data = t.shape ? env->GetFieldID(t.python_array, "data", "Ljava/lang/Object;") : nullptr;
    t.byte_offset = t.data ? env->GetFieldID(t.python_array, "byteOffset", "J") : nullptr;
    t.big_endian = t.byte_offset ? env->GetFieldID(t.python_array, "bigEndian", "Z") : nullptr;
    t.read_only = t.big_endian ? env->GetFieldID(t.python_array, "readOnly", "Z") : nullptr;
    t.result = t.read_only ? env->GetStaticMethodID(t.python_array, "result",
                                                    "(I[ILjava/lang/Object;)Lulvo/kez/python/PythonArray;")
                           : nullptr;
    return t.result != nullptr && !env->ExceptionCheck();
}

bool kezpy::api::is_python_array(JNIEnv *env, jobject value) {
    // JNI's IsInstanceOf answers true for null, so callers have to rule out null first.
    return env->IsInstanceOf(value, table.python_array) != JNI_FALSE;
}

// Returns a new reference, or null after a failure. A buffer is shared, so later writes on either
// side are seen by the other; Java arrays and rows are copied.
PyObject *kezpy::api::ndarray_of(JNIEnv *env, jobject array) {
    java_array fields(env);
    if (!read_fields(env, array, &fields)) return nullptr;
    // raw_bytes names no dtype and would read past the end of `dtypes`.
    if (fields.dtype >= dtype_count) {
        kezpy::api::throw_new(env, "java/lang/IllegalArgumentException", "a malformed PythonArray");
        return nullptr;
    }
    const numpy_state *np = imported_numpy(env);
    if (np == nullptr) return nullptr;
    PyObject *made = env->IsInstanceOf(fields.data.get(), table.buffer)
                         ? shared_ndarray(env, np, fields)
                         : copied_ndarray(env, np, fields);
    // The helpers fail either with a Java exception thrown or with a Python error set. Only the
    // second kind is handed on here, so that an exception already pending is not replaced.
    if (made == nullptr && !env->ExceptionCheck()) kezpy::api::throw_python_error(env);
    if (made == nullptr) PyErr_Clear();
    return made;
}

bool kezpy::api::is_ndarray(PyObject *value) {
    // Without a loaded numpy no ndarray can exist, so the answer is false without an import.
    const numpy_state *np = loaded_numpy();
    return np != nullptr && PyObject_TypeCheck(value, np->ndarray);
}

// Returns a new reference to a plain bool, int or float. Null, with no Python error set, means
// that the value is not a numpy scalar or has no such form, as with complex128 or str_.
PyObject *kezpy::api::numpy_scalar_value(PyObject *value) {
    const numpy_state *np = loaded_numpy();
    if (np == nullptr || !PyObject_TypeCheck(value, np->generic)) return nullptr;
    PyObject *plain = nullptr;
    if (PyObject_TypeCheck(value, np->bool_type)) {
        const int truth = PyObject_IsTrue(value);
        plain = truth < 0 ? nullptr : PyBool_FromLong(truth);
    } else if (PyObject_TypeCheck(value, np->integer)) {
        plain = PyNumber_Index(value);
    } else if (PyObject_TypeCheck(value, np->floating)) {
        plain = PyNumber_Float(value);
    }
    // A failed conversion is reported like an unsupported type, by null alone.
    if (plain == nullptr) PyErr_Clear();
    return plain;
}

bool kezpy::api::java_array_of(JNIEnv *env, PyObject *value, const char *what, jobject *result) {
    *result = nullptr;
    // Declared before the layout's use and released on return, so the pointers in `from` stay
    // valid through the copying.
    buffer_view view;
    layout from{};
    int code = 0;
    bool swap = false;
    if (!read_ndarray(env, value, what, &view, &from, &code, &swap)) return false;
    // A uint8 array of shape {2, 3} becomes a short[6] here, with shape {2, 3} and the dtype code
    // of uint8 passed to result(), so that Java still knows the original type.
    const int java = dtypes[code].java;
    local_ref<jarray> elements(env, new_java_array(env, java, jsize(element_count(from))));
    if (!elements) return false;
    if (!fill_java_array(env, elements.get(), from, code, swap, java)) return false;
    local_ref<jintArray> shape(env, env->NewIntArray(from.ndim));
    if (!shape) return false;
    jint extents[max_dimensions];
    // The casts are exact because read_ndarray refused any extent above INT_MAX.
    for (int d = 0; d < from.ndim; ++d) extents[d] = jint(from.shape[d]);
    env->SetIntArrayRegion(shape.get(), 0, from.ndim, extents);
    if (env->ExceptionCheck()) return false;
    *result = env->CallStaticObjectMethod(table.python_array, table.result, jint(code), shape.get(),
                                          elements.get());
    return !env->ExceptionCheck();
}

// Returns the number of elements copied, or -1 on failure. All checks of type and size come before
// the first write, so a refused call leaves the destination unchanged.
jlong kezpy::api::copy_array_into(JNIEnv *env, PyObject *value, jobject destination) {
    if (!is_ndarray(value)) {
        throw_illegal_argument(env, "copyInto needs a numpy array, not a %s", Py_TYPE(value)->tp_name);
        return -1;
    }
    java_array target(env);
    if (!read_fields(env, destination, &target)) return -1;
    buffer_view view;
    layout from{};
    int code = 0;
    bool swap = false;
    if (!read_ndarray(env, value, "the array", &view, &from, &code, &swap)) return -1;
    const int java = target.dtype;
    // The destination must have exactly the Java type that the table assigns: uint8 goes into
    // shorts, and float32 does not go into doubles. A raw destination skips the test and takes the
    // elements' own bytes.
    if (java != raw_bytes && java != dtypes[code].java) {
        throw_illegal_argument(env, "a %s array goes into a %s destination, not a %s one",
                               dtypes[code].name, dtypes[dtypes[code].java].name,
                               dtypes[java].name);
        return -1;
    }
    const Py_ssize_t count = element_count(from);
    const jlong element_size = java == raw_bytes ? from.itemsize : dtypes[java].size;
    jobject data = target.data.get();
    if (env->IsInstanceOf(data, table.buffer)) {
        char *address = static_cast<char *>(env->GetDirectBufferAddress(data));
        const jlong capacity = env->GetDirectBufferCapacity(data);
        // Room and capacity are counted in the buffer's own elements, which for a raw destination
        // are bytes.
        const jlong unit = java == raw_bytes ? 1 : element_size;
        // The room between the buffer's position and its limit, as
        // PythonArray.destination read them, in bytes.
        const jlong room = target.shape.size() == 1 ? jlong(target.shape[0]) * unit : -1;
        if (address == nullptr && capacity != 0) {
            throw_illegal_argument(env, "the buffer is not direct");
            return -1;
        }
        // For a DoubleBuffer of capacity 10 at position 2, the offset of 16 and the room of 64 add
        // up to exactly its 80 bytes.
        if (room < 0 || target.byte_offset < 0 || target.byte_offset + room > capacity * unit) {
            throw_illegal_argument(env, "a malformed PythonArray");
            return -1;
        }
        const jlong bytes = jlong(count) * element_size;
        if (bytes > room) {
            throw_illegal_argument(env,
                                   "the array's %zd elements (%lld bytes) do not fit in the "
                                   "buffer's %lld bytes from its position to its limit",
                                   count, static_cast<long long>(bytes),
                                   static_cast<long long>(room));
            return -1;
        }
        // Comes before the address is used, which may be null for an empty buffer.
        if (count == 0) return 0;
        char *into = address + target.byte_offset;
        const bool out_swap = target.big_endian != host_big_endian;
        if (!overlaps(from, into, bytes)) {
            copy_elements(from, code, swap, into, java, out_swap);
            return count;
        }
        // The array views the memory it is copied into: every element is
        // read before the first is written.
        std::unique_ptr<char, decltype(&std::free)> staging(
            static_cast<char *>(std::malloc(std::size_t(bytes))), &std::free);
        if (!staging) {
            kezpy::api::throw_new(env, "java/lang/OutOfMemoryError",
                                  "no memory to stage an array copied into its own memory");
            return -1;
        }
        copy_elements(from, code, swap, staging.get(), java, out_swap);
        std::memcpy(into, staging.get(), std::size_t(bytes));
        return count;
    }
    const jsize length = env->GetArrayLength(static_cast<jarray>(data));
    // A longer array is accepted: the copy starts at index 0, and the elements after the first
    // `count` keep their values.
    if (count > length) {
        throw_illegal_argument(env, "the array's %zd elements do not fit in a Java array of %d",
                               count, int(length));
        return -1;
    }
    if (count == 0) return 0;
    // As in fill_java_array, only plain memory copying may happen while the elements are held, and
    // they are written in host order.
    kezpy::critical_elements<char> elements(env, static_cast<jarray>(data), 0);
    if (elements.data() == nullptr) return -1;
    copy_elements(from, code, swap, elements.data(), java, false);
    return count;
}
