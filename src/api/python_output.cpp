// Python's output to Java (ulvo.kez.python.PythonOutput): sys.stdout and
// sys.stderr as kezpy.JavaOutput streams, which keep the text after the last
// newline and hand each whole line to the stream's Java sink, on the thread
// that wrote it and with the interpreter lock released. The sinks are the
// process's, kept across restarts; each start-up installs the streams anew.
#include <Python.h>
#include <jni.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "../common/jni_ref.h"
#include "../common/py_ref.h"
#include "../common/text.h"
#include "../host/lifecycle.h"
#include "../host/standard_streams.h"
#include "call_scope.h"
#include "errors.h"
#include "java_threads.h"
#include "kezpy/interpreter.h"

namespace {

using kezpy::local_frame;
using kezpy::local_ref;
using kezpy::py_ref;

constexpr int stream_count = 2;
const char *const stream_names[stream_count] = {"stdout", "stderr"};
const char *const process_stream_names[stream_count] = {"__stdout__", "__stderr__"};
const char *const shown_names[stream_count] = {"<stdout>", "<stderr>"};

// A stream's sink: a global reference to a PythonOutput.Sink, or null for
// the process's stream, and whether its lines go to deliverText (a String)
// or to deliverBytes (UTF-8).
struct sink_entry {
    jobject sink = nullptr;
    bool text = false;
};

// The process's sinks. sinks_mutex is held for no JNI call that runs Java
// code and never while the lock is waited for: a thread that holds the lock
// takes it to read its sink.
std::mutex sinks_mutex;
sink_entry sinks[stream_count];
// Filled once, before the first sink is stored.
jfieldID sink_text = nullptr;      // boolean Sink.text
jmethodID deliver_text = nullptr;  // String Sink.deliverText(String)
jmethodID deliver_bytes = nullptr;  // String Sink.deliverBytes(byte[])

// Serialises the changes of the sinks, and the filling of the ids.
std::mutex install_mutex;

// The deliveries that the calling thread is in. What Python code prints on
// the thread meanwhile goes to the process's stream (a sink whose own
// output came back to it would loop), and the sinks cannot be changed.
thread_local int delivering = 0;

std::atomic<bool> unattached_said{false};

// A text stream of the running interpreter whose lines go to a sink.
struct output_stream {
    PyObject_HEAD
    int index;           // into sinks: 0 stdout, 1 stderr
    bool closed;
    PyObject *pieces;    // list of the str written after the last newline
    PyObject *replaced;  // what sys.stdout (or stderr) was before, for a reset; or null
};

// The running interpreter's streams while they live: borrowed, forgotten by
// their dealloc and, for an earlier interpreter's, by the next start-up.
// Touched with the lock held.
output_stream *streams[stream_count] = {nullptr, nullptr};

// Writes `text` to the process's stream (sys.__stdout__ or sys.__stderr__),
// and flushes it when asked; its errors are cleared.
void write_to_process(int index, PyObject *text, bool flush) {
    py_ref stream = py_ref::borrow(PySys_GetObject(process_stream_names[index]));
    if (!stream || stream.get() == Py_None) return;
    py_ref result = py_ref::steal(PyObject_CallMethod(stream.get(), "write", "O", text));
    if (result && flush) result = py_ref::steal(PyObject_CallMethod(stream.get(), "flush", nullptr));
    if (!result) PyErr_Clear();
}

// The line as the sink takes it: a String without the newline, or the UTF-8
// bytes with it (a lone surrogate as its backslash escape). Null with a
// Python error set or a Java exception pending.
jobject sink_argument(JNIEnv *env, PyObject *line, bool complete, bool text) {
    if (text) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(line);
        py_ref content = complete ? py_ref::steal(PyUnicode_Substring(line, 0, length - 1))
                                  : py_ref::borrow(line);
        return content ? kezpy::java_string(env, content.get()) : nullptr;
    }
    py_ref encoded = py_ref::steal(PyUnicode_AsEncodedString(line, "utf-8", "backslashreplace"));
    if (!encoded) return nullptr;
    const Py_ssize_t size = PyBytes_GET_SIZE(encoded.get());
    if (size > 0x7FFFFFFF) {
        PyErr_SetString(PyExc_OverflowError, "line too long for a Java byte[]");
        return nullptr;
    }
    local_ref<jbyteArray> bytes(env, env->NewByteArray(static_cast<jsize>(size)));
    if (env->ExceptionCheck()) return nullptr;
    env->SetByteArrayRegion(bytes.get(), 0, static_cast<jsize>(size),
                            reinterpret_cast<const jbyte *>(PyBytes_AS_STRING(encoded.get())));
    if (env->ExceptionCheck()) return nullptr;
    return bytes.release();
}

// Says on the process's stderr that the sink of stream `index` failed;
// `thrown` is what it threw (its toString()), or null when an exception
// escaped the sink's own handling.
void say_sink_failed(JNIEnv *env, int index, jstring thrown) {
    py_ref what = thrown != nullptr ? py_ref::steal(kezpy::python_string(env, thrown))
                                    : py_ref::steal(PyUnicode_FromString("an exception"));
    if (!what) {
        if (env->ExceptionCheck()) env->ExceptionClear();
        PyErr_Clear();
        what = py_ref::steal(PyUnicode_FromString("an exception"));
        if (!what) {
            PyErr_Clear();
            return;
        }
    }
    py_ref message = py_ref::steal(PyUnicode_FromFormat(
        "kezpy: the Java sink of sys.%s threw %U; the lines that it does not take go to the "
        "process's %s\n",
        stream_names[index], what.get(), stream_names[index]));
    if (message) write_to_process(1, message.get(), false);
    PyErr_Clear();
}

// Hands one line of stream `index` to its sink: the one given, or when
// `chosen` is null the stream's sink now. `line` ends with its newline when
// `complete`. The line goes to the process's stream instead when there is no
// sink, the thread cannot be attached to the JVM, this thread is delivering
// already, or the sink fails. The caller holds the lock, and keeps `line`;
// no error is left set.
void deliver(int index, PyObject *line, bool complete, const sink_entry *chosen) {
    if (delivering > 0) {
        write_to_process(index, line, !complete);
        return;
    }
    JNIEnv *env = kezpy::api::this_thread_env();
    if (env == nullptr) {
        if (!unattached_said.exchange(true)) {
            py_ref message = py_ref::steal(PyUnicode_FromString(
                "kezpy: a thread that cannot be attached to the JVM printed; its lines go to the "
                "process's streams\n"));
            if (message) write_to_process(1, message.get(), false);
        }
        write_to_process(index, line, !complete);
        return;
    }
    local_frame frame(env, 8);
    if (!frame.pushed()) {
        env->ExceptionClear();
        write_to_process(index, line, !complete);
        return;
    }
    sink_entry target;
    if (chosen != nullptr) {
        target = *chosen;
    } else {
        std::lock_guard<std::mutex> lock(sinks_mutex);
        if (sinks[index].sink != nullptr) {
            target.sink = env->NewLocalRef(sinks[index].sink);  // deleted with the frame
            target.text = sinks[index].text;
        }
    }
    if (target.sink == nullptr) {
        write_to_process(index, line, !complete);
        return;
    }
    local_ref<jobject> argument(env, sink_argument(env, line, complete, target.text));
    if (!argument) {
        if (env->ExceptionCheck()) env->ExceptionClear();
        PyErr_Clear();
        write_to_process(index, line, !complete);
        return;
    }

    // The Java part counts as a call of the API, as a callback's does: a
    // shut-down waits for it, and one from inside it is refused. During a
    // shut-down (atexit handlers, the final flush) it runs uncounted.
    ++delivering;
    const bool counted = kezpy::enter_api_call();
    PyThreadState *saved = PyEval_SaveThread();
    local_ref<jstring> failure(
        env, static_cast<jstring>(env->CallObjectMethod(
                 target.sink, target.text ? deliver_text : deliver_bytes, argument.get())));
    const bool escaped = env->ExceptionCheck();
    if (escaped) env->ExceptionClear();
    PyEval_RestoreThread(saved);
    if (counted) kezpy::leave_api_call();
    --delivering;
    if (!escaped && !failure) return;
    // The sink says what it threw the first time only ("" after).
    if (escaped || env->GetStringLength(failure.get()) > 0)
        say_sink_failed(env, index, escaped ? nullptr : failure.get());
    write_to_process(index, line, !complete);
}

// Hands the lines of `block` to the sink one by one; its last line may lack
// its newline (a flush's). The caller holds the lock and keeps `block`.
void deliver_lines(int index, PyObject *block, const sink_entry *chosen) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(block);
    Py_ssize_t start = 0;
    while (start < length) {
        const Py_ssize_t newline = PyUnicode_FindChar(block, '\n', start, length, 1);
        if (newline == -2) {
            PyErr_Clear();
            return;
        }
        const bool complete = newline >= 0;
        const Py_ssize_t end = complete ? newline + 1 : length;
        py_ref line = start == 0 && end == length
                          ? py_ref::borrow(block)
                          : py_ref::steal(PyUnicode_Substring(block, start, end));
        if (!line) {
            PyErr_Clear();
            return;
        }
        deliver(index, line.get(), complete, chosen);
        start = end;
    }
}

// The text written after the last newline, taken out of the stream; empty
// when there is none, and also with a Python error set when joining failed.
py_ref take_pending(output_stream *self) {
    const Py_ssize_t count = PyList_GET_SIZE(self->pieces);
    if (count == 0) return py_ref();
    py_ref joined;
    if (count == 1) {
        joined = py_ref::borrow(PyList_GET_ITEM(self->pieces, 0));
    } else {
        py_ref empty = py_ref::steal(PyUnicode_FromStringAndSize("", 0));
        if (!empty) return py_ref();
        joined = py_ref::steal(PyUnicode_Join(empty.get(), self->pieces));
    }
    if (!joined || PyList_SetSlice(self->pieces, 0, count, nullptr) != 0) return py_ref();
    return joined;
}

output_stream *as_stream(PyObject *object) { return reinterpret_cast<output_stream *>(object); }

PyObject *closed_error() {
    PyErr_SetString(PyExc_ValueError, "I/O operation on closed file.");
    return nullptr;
}

PyObject *stream_write(PyObject *object, PyObject *text) {
    output_stream *self = as_stream(object);
    if (!PyUnicode_Check(text))
        return PyErr_Format(PyExc_TypeError, "write() argument must be str, not %.100s",
                            Py_TYPE(text)->tp_name);
    if (self->closed) return closed_error();
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) < 0) return nullptr;
#endif
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    py_ref written = py_ref::steal(PyLong_FromSsize_t(length));
    if (!written) return nullptr;
    if (delivering > 0) {
        write_to_process(self->index, text, false);
        return written.release();
    }
    const Py_ssize_t last = length == 0 ? -1 : PyUnicode_FindChar(text, '\n', 0, length, -1);
    if (last == -2) return nullptr;
    if (last == -1) {
        if (length > 0 && PyList_Append(self->pieces, text) != 0) return nullptr;
        return written.release();
    }
    py_ref lines;
    if (last == length - 1 && PyList_GET_SIZE(self->pieces) == 0) {
        lines = py_ref::borrow(text);
    } else {
        py_ref head = py_ref::steal(PyUnicode_Substring(text, 0, last + 1));
        py_ref tail = py_ref::steal(PyUnicode_Substring(text, last + 1, length));
        if (!head || !tail || PyList_Append(self->pieces, head.get()) != 0) return nullptr;
        lines = take_pending(self);
        if (!lines) return nullptr;
        if (PyUnicode_GET_LENGTH(tail.get()) > 0 && PyList_Append(self->pieces, tail.get()) != 0)
            return nullptr;
    }
    // Taken out under the lock before it is released for the sink, so that
    // another thread's text never joins these lines.
    deliver_lines(self->index, lines.get(), nullptr);
    return written.release();
}

PyObject *stream_flush(PyObject *object, PyObject *) {
    output_stream *self = as_stream(object);
    if (self->closed) return closed_error();
    py_ref pending = take_pending(self);
    if (PyErr_Occurred()) return nullptr;
    if (pending) deliver_lines(self->index, pending.get(), nullptr);
    Py_RETURN_NONE;
}

PyObject *stream_writelines(PyObject *object, PyObject *lines) {
    py_ref iterator = py_ref::steal(PyObject_GetIter(lines));
    if (!iterator) return nullptr;
    while (py_ref line = py_ref::steal(PyIter_Next(iterator.get()))) {
        py_ref written = py_ref::steal(stream_write(object, line.get()));
        if (!written) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyObject *stream_close(PyObject *object, PyObject *) {
    output_stream *self = as_stream(object);
    if (self->closed) Py_RETURN_NONE;
    py_ref flushed = py_ref::steal(stream_flush(object, nullptr));
    self->closed = true;
    if (!flushed) return nullptr;
    Py_RETURN_NONE;
}

PyObject *stream_true(PyObject *, PyObject *) { Py_RETURN_TRUE; }

PyObject *stream_false(PyObject *, PyObject *) { Py_RETURN_FALSE; }

PyObject *stream_fileno(PyObject *object, PyObject *) {
    py_ref io = py_ref::steal(PyImport_ImportModule("io"));
    py_ref unsupported =
        io ? py_ref::steal(PyObject_GetAttrString(io.get(), "UnsupportedOperation")) : py_ref();
    if (!unsupported) return nullptr;
    PyErr_Format(unsupported.get(), "sys.%s goes to Java and has no file descriptor",
                 stream_names[as_stream(object)->index]);
    return nullptr;
}

// reconfigure(*, encoding=None, errors=None, newline=None,
// line_buffering=None, write_through=None): the stream writes UTF-8 and is
// line-buffered whatever is asked; an encoding other than UTF-8 is refused.
PyObject *stream_reconfigure(PyObject *object, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"encoding", "errors",        "newline",
                                     "line_buffering", "write_through", nullptr};
    PyObject *encoding = Py_None, *errors = Py_None, *newline = Py_None, *line_buffering = Py_None,
             *write_through = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOO:reconfigure",
                                     const_cast<char **>(keywords), &encoding, &errors, &newline,
                                     &line_buffering, &write_through))
        return nullptr;
    if (encoding == Py_None) Py_RETURN_NONE;
    py_ref codecs = py_ref::steal(PyImport_ImportModule("codecs"));
    py_ref info = codecs ? py_ref::steal(PyObject_CallMethod(codecs.get(), "lookup", "O", encoding))
                         : py_ref();
    py_ref name = info ? py_ref::steal(PyObject_GetAttrString(info.get(), "name")) : py_ref();
    if (!name) return nullptr;
    const int utf8 = PyUnicode_Check(name.get()) ? PyUnicode_CompareWithASCIIString(name.get(), "utf-8") == 0 : 0;
    if (!utf8)
        return PyErr_Format(PyExc_ValueError,
                            "sys.%s goes to Java as UTF-8: its encoding cannot be %R",
                            stream_names[as_stream(object)->index], encoding);
    Py_RETURN_NONE;
}

PyObject *stream_closed(PyObject *object, void *) {
    return PyBool_FromLong(as_stream(object)->closed ? 1 : 0);
}

PyObject *stream_name(PyObject *object, void *) {
    return PyUnicode_FromString(shown_names[as_stream(object)->index]);
}

PyObject *constant_text(PyObject *, void *text) {
    return PyUnicode_FromString(static_cast<const char *>(text));
}

PyObject *constant_none(PyObject *, void *) { Py_RETURN_NONE; }

PyObject *constant_true(PyObject *, void *) { Py_RETURN_TRUE; }

PyObject *stream_repr(PyObject *object) {
    return PyUnicode_FromFormat("<kezpy.JavaOutput name='%s'>",
                                shown_names[as_stream(object)->index]);
}

// The text after the last newline goes to the sink, as at a flush, unless
// the stream was closed.
void stream_dealloc(PyObject *object) {
    output_stream *self = as_stream(object);
    if (streams[self->index] == self) streams[self->index] = nullptr;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!self->closed && self->pieces != nullptr) {
        py_ref pending = take_pending(self);
        if (pending) deliver_lines(self->index, pending.get(), nullptr);
        PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
    Py_XDECREF(self->pieces);
    Py_XDECREF(self->replaced);
    PyTypeObject *stream_type = Py_TYPE(object);
    stream_type->tp_free(object);
    Py_DECREF(stream_type);  // tp_alloc took a reference to the heap type
}

PyMethodDef stream_methods[] = {
    {"write", stream_write, METH_O, "Writes the str; each whole line goes to the Java sink."},
    {"flush", stream_flush, METH_NOARGS, "Hands the text after the last newline to the sink."},
    {"writelines", stream_writelines, METH_O, "Writes each str of the iterable."},
    {"close", stream_close, METH_NOARGS, "Flushes the stream; later writes raise ValueError."},
    {"writable", stream_true, METH_NOARGS, nullptr},
    {"readable", stream_false, METH_NOARGS, nullptr},
    {"seekable", stream_false, METH_NOARGS, nullptr},
    {"isatty", stream_false, METH_NOARGS, nullptr},
    {"fileno", stream_fileno, METH_NOARGS, "Raises io.UnsupportedOperation."},
    {"reconfigure", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_reconfigure)),
     METH_VARARGS | METH_KEYWORDS, "Accepts encoding='utf-8'; changes nothing."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef stream_getset[] = {
    {const_cast<char *>("closed"), stream_closed, nullptr, nullptr, nullptr},
    {const_cast<char *>("name"), stream_name, nullptr, nullptr, nullptr},
    {const_cast<char *>("encoding"), constant_text, nullptr, nullptr, const_cast<char *>("utf-8")},
    {const_cast<char *>("errors"), constant_text, nullptr, nullptr,
     const_cast<char *>("backslashreplace")},
    {const_cast<char *>("mode"), constant_text, nullptr, nullptr, const_cast<char *>("w")},
    {const_cast<char *>("newlines"), constant_none, nullptr, nullptr, nullptr},
    {const_cast<char *>("line_buffering"), constant_true, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(stream_dealloc)},
    {Py_tp_methods, stream_methods},
    {Py_tp_getset, stream_getset},
    {Py_tp_repr, reinterpret_cast<void *>(stream_repr)},
    {Py_tp_doc, const_cast<char *>("sys.stdout or sys.stderr sent to a Java sink "
                                   "(ulvo.kez.python.PythonOutput): each whole line goes to it "
                                   "on the thread that wrote it, with the lock released.")},
    {0, nullptr},
};

#if PY_VERSION_HEX >= 0x030A0000
constexpr unsigned int stream_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
constexpr unsigned int stream_flags = Py_TPFLAGS_DEFAULT;
#endif

PyType_Spec stream_spec = {"kezpy.JavaOutput", int(sizeof(output_stream)), 0, stream_flags,
                           stream_slots};

// The running interpreter's type: that of a live stream, or a new one,
// registered as an io.TextIOBase. Null with a Python error set.
py_ref stream_type() {
    for (output_stream *stream : streams) {
        if (stream != nullptr) return py_ref::borrow(reinterpret_cast<PyObject *>(Py_TYPE(stream)));
    }
    py_ref type = py_ref::steal(PyType_FromSpec(&stream_spec));
    if (!type) return type;
#if PY_VERSION_HEX < 0x030A0000
    // Only install makes instances.
    reinterpret_cast<PyTypeObject *>(type.get())->tp_new = nullptr;
#endif
    py_ref io = py_ref::steal(PyImport_ImportModule("io"));
    py_ref base = io ? py_ref::steal(PyObject_GetAttrString(io.get(), "TextIOBase")) : py_ref();
    py_ref registered =
        base ? py_ref::steal(PyObject_CallMethod(base.get(), "register", "O", type.get())) : py_ref();
    if (!registered) return py_ref();
    return type;
}

// Makes a JavaOutput sys.stdout (index 0) or sys.stderr (1) of the running
// interpreter, keeping what it replaces for uninstall. False with a Python
// error set. The caller holds the lock.
bool install(int index) {
    output_stream *stream = streams[index];
    PyObject *current = PySys_GetObject(stream_names[index]);  // borrowed
    if (stream != nullptr && !stream->closed && current == reinterpret_cast<PyObject *>(stream))
        return true;
    py_ref made;
    if (stream == nullptr || stream->closed) {
        py_ref type = stream_type();
        if (!type) return false;
        auto *stream_class = reinterpret_cast<PyTypeObject *>(type.get());
        made = py_ref::steal(stream_class->tp_alloc(stream_class, 0));
        if (!made) return false;
        stream = as_stream(made.get());
        stream->index = index;
        stream->closed = false;
        stream->replaced = nullptr;
        stream->pieces = PyList_New(0);
        if (stream->pieces == nullptr) return false;
        streams[index] = stream;
    }
    // A closed JavaOutput in its place stands for what that one replaced.
    PyObject *replaced = current;
    if (current != nullptr && Py_TYPE(current) == Py_TYPE(stream))
        replaced = as_stream(current)->replaced;
    Py_XINCREF(replaced);
    Py_XDECREF(stream->replaced);
    stream->replaced = replaced;
    return PySys_SetObject(stream_names[index], reinterpret_cast<PyObject *>(stream)) == 0;
}

// Puts back what the stream replaced, when it is still sys.stdout (or
// stderr); one that Python code has replaced since is left alone. Objects
// that still hold the stream (a logging handler) write to the process's
// stream through it. The caller holds the lock.
void uninstall(int index) {
    output_stream *stream = streams[index];
    if (stream == nullptr) return;
    if (PySys_GetObject(stream_names[index]) != reinterpret_cast<PyObject *>(stream)) return;
    py_ref replaced = py_ref::steal(stream->replaced);
    stream->replaced = nullptr;
    // May release the stream, whose dealloc forgets it.
    if (PySys_SetObject(stream_names[index], replaced.get()) != 0) PyErr_Clear();
}

// Installs or uninstalls each stream as the sinks say. The caller holds the
// lock.
void follow_sinks() {
    bool wanted[stream_count];
    {
        std::lock_guard<std::mutex> lock(sinks_mutex);
        for (int i = 0; i < stream_count; ++i) wanted[i] = sinks[i].sink != nullptr;
    }
    for (int i = 0; i < stream_count; ++i) {
        if (!wanted[i])
            uninstall(i);
        else if (!install(i))
            PyErr_Clear();
    }
}

// Stores `wanted` as the sinks and gives the ones it replaces in `old`.
void swap_sinks(sink_entry wanted[], sink_entry old[]) {
    std::lock_guard<std::mutex> lock(sinks_mutex);
    for (int i = 0; i < stream_count; ++i) {
        old[i] = sinks[i];
        sinks[i] = wanted[i];
        wanted[i] = sink_entry();
    }
}

// The ids of PythonOutput.Sink, and global references to the sinks given;
// false with an exception pending (and no reference left).
bool make_entries(JNIEnv *env, jobject given[], sink_entry made[]) {
    if (deliver_text == nullptr) {
        local_ref<jclass> sink_class(env, env->FindClass("ulvo/kez/python/PythonOutput$Sink"));
        if (!sink_class) return false;
        jfieldID text = env->GetFieldID(sink_class.get(), "text", "Z");
        if (text == nullptr) return false;
        jmethodID bytes =
            env->GetMethodID(sink_class.get(), "deliverBytes", "([B)Ljava/lang/String;");
        if (bytes == nullptr) return false;
        jmethodID lines =
            env->GetMethodID(sink_class.get(), "deliverText", "(Ljava/lang/String;)Ljava/lang/String;");
        if (lines == nullptr) return false;
        std::lock_guard<std::mutex> lock(sinks_mutex);
        sink_text = text;
        deliver_bytes = bytes;
        deliver_text = lines;
    }
    for (int i = 0; i < stream_count; ++i) {
        if (given[i] == nullptr) continue;
        made[i].text = env->GetBooleanField(given[i], sink_text) != JNI_FALSE;
        made[i].sink = env->NewGlobalRef(given[i]);
        if (made[i].sink == nullptr) {
            for (int j = 0; j < i; ++j) {
                if (made[j].sink != nullptr) env->DeleteGlobalRef(made[j].sink);
            }
            kezpy::api::throw_new(env, "java/lang/OutOfMemoryError",
                                  "no room for a global reference to a sink");
            return false;
        }
    }
    return true;
}

// A start-up of the library is under way (it has started the interpreter
// and not released the lock yet): calls of the API wait for it.
bool starting_up() { return Py_IsInitialized() != 0 && py_isInitialized() == 0; }

}  // namespace

void kezpy::redirect_standard_streams() {
    for (output_stream *&stream : streams) stream = nullptr;  // an earlier interpreter's
    follow_sinks();
}

extern "C" JNIEXPORT void JNICALL Java_ulvo_kez_python_PythonOutput_install(JNIEnv *env, jclass,
                                                                           jobject stdout_sink,
                                                                           jobject stderr_sink,
                                                                           jboolean keep) {
    if (delivering > 0) {
        kezpy::api::throw_new(env, "java/lang/IllegalStateException",
                              "a sink of PythonOutput cannot change where Python's output goes");
        return;
    }
    kezpy::api::remember_java_vm(env);
    std::lock_guard<std::mutex> serialised(install_mutex);
    jobject given[stream_count] = {stdout_sink, stderr_sink};
    sink_entry wanted[stream_count];
    if (!make_entries(env, given, wanted)) return;
    sink_entry old[stream_count];
    bool swapped = false;
    for (;;) {
        bool entered = false;
        {
            kezpy::api::call_scope call(env, keep != JNI_FALSE, false);
            entered = call.entered();
            if (entered) {
                // The text after the last newline goes to the sink it was
                // written for.
                py_ref pending[stream_count];
                if (!swapped) {
                    for (int i = 0; i < stream_count; ++i) {
                        if (streams[i] != nullptr) pending[i] = take_pending(streams[i]);
                        PyErr_Clear();
                    }
                    swap_sinks(wanted, old);
                    swapped = true;
                }
                follow_sinks();
                for (int i = 0; i < stream_count; ++i) {
                    if (pending[i]) deliver_lines(i, pending[i].get(), &old[i]);
                }
            }
        }
        if (entered || env->ExceptionCheck()) break;
        // No interpreter runs, or it is stopping: the next start-up installs
        // the streams (a stopping one's find their sinks at each line).
        if (!swapped) {
            swap_sinks(wanted, old);
            swapped = true;
        }
        // A start-up may have read the sinks before they changed: once it is
        // done, its streams follow them.
        if (!starting_up()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < stream_count; ++i) {
        if (old[i].sink != nullptr) env->DeleteGlobalRef(old[i].sink);
        if (wanted[i].sink != nullptr) env->DeleteGlobalRef(wanted[i].sink);
    }
}
