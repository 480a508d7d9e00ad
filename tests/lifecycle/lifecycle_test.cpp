// Start-up, query and shut-down. Each test begins and ends with no
// interpreter running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/capture.h"
#include "../support/gil.h"
#include "../support/python.h"
#include "../support/test_paths.h"
#include "kezpy/convert.h"
#include "kezpy/interpreter.h"

namespace {

using kezpy_test::capture_stdout;
using kezpy_test::eval_repr;
using kezpy_test::fixture_pkgs;
using kezpy_test::gil;

// Whether some other thread can take the interpreter lock within a few seconds.
bool lock_is_free() {
    auto taken = std::async(std::launch::async, [] {
        PyGILState_STATE state = PyGILState_Ensure();
        PyGILState_Release(state);
    });
    if (taken.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
    ADD_FAILURE() << "the interpreter lock is still held";
    std::_Exit(1);  // the waiting thread can never finish
}

template <typename F>
auto on_other_thread(F body) {
    return std::async(std::launch::async, body).get();
}

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("KEZ_PKGS", fixture_pkgs(), 1);
        ASSERT_EQ(py_isInitialized(), 0);
    }
    void TearDown() override {
        if (py_isInitialized()) capture_stdout([] { py_finalize(); });
        unsetenv("KEZ_PKGS");
    }
    static int start() {
        int result = -2;
        std::string out = capture_stdout([&] { result = py_initialize(); });
        EXPECT_EQ(out, "py_initialize\n");
        return result;
    }
    static int stop() {
        int result = -2;
        std::string out = capture_stdout([&] { result = py_finalize(); });
        EXPECT_EQ(out, "py_finalize\n");
        return result;
    }
};

TEST_F(Lifecycle, QueryAndShutDownWhileStopped) {
    EXPECT_EQ(py_isInitialized(), 0);
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(py_isInitialized(), 0);
}

TEST_F(Lifecycle, StartUpRunsTheStatementsAndLeavesTheLockFree) {
    EXPECT_EQ(start(), 1);
    EXPECT_NE(py_isInitialized(), 0);
    EXPECT_FALSE(PyGILState_Check());
    EXPECT_TRUE(lock_is_free());
    {
        gil lock;
        EXPECT_EQ(eval_repr("sys.path[-1]"), "'" + std::string(fixture_pkgs()) + "'");
        EXPECT_EQ(eval_repr("sys.path.count(sdk_path)"), "1");
        EXPECT_EQ(eval_repr("sorted(n for n in ('sys', 'os', 'sdk_path') if n in globals())"),
                  "['os', 'sdk_path', 'sys']");
    }
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(py_isInitialized(), 0);
}

struct KezPkgsCase {
    const char *label;
    std::optional<std::string> value;
    std::string last_entry;  // repr of sys.path[-1]
};

class KezPkgsValues : public Lifecycle, public ::testing::WithParamInterface<KezPkgsCase> {};

TEST_P(KezPkgsValues, BecomeOneWholeSearchPathEntry) {
    const KezPkgsCase &c = GetParam();
    if (c.value)
        setenv("KEZ_PKGS", c.value->c_str(), 1);
    else
        unsetenv("KEZ_PKGS");
    ASSERT_EQ(start(), 1);
    {
        gil lock;
        EXPECT_EQ(eval_repr("sys.path[-1]"), c.last_entry);
        EXPECT_EQ(eval_repr("sdk_path"), c.last_entry);
        // The standard library still imports.
        EXPECT_EQ(eval_repr("__import__('json').dumps([1])"), "'[1]'");
        // The value is never run as code.
        EXPECT_EQ(eval_repr("hasattr(__import__('builtins'), 'kezpy_ran')"), "False");
    }
    EXPECT_EQ(stop(), 0);
}

const std::string long_kez_pkgs(65536, 'p');

INSTANTIATE_TEST_SUITE_P(
    Cases, KezPkgsValues,
    ::testing::Values(
        KezPkgsCase{"Unset", std::nullopt, "None"}, KezPkgsCase{"Empty", std::string(""), "''"},
        KezPkgsCase{"SeveralDirectories", std::string("/a:/b"), "'/a:/b'"},
        KezPkgsCase{"CodeLike", std::string("x'); import os; os._exit(3) #"),
                    "\"x'); import os; os._exit(3) #\""},
        KezPkgsCase{"Newline", std::string("/a\n/b"), "'/a\\n/b'"},
        KezPkgsCase{"DoubleQuotesAndBackslashes", std::string("a\"b\\c\\'d"),
                    "'a\"b\\\\c\\\\\\'d'"},
        KezPkgsCase{"TripleQuotes", std::string("'''\"\"\""), "'\\'\\'\\'\"\"\"'"},
        KezPkgsCase{"CodeClosingTheCall",
                    std::string("'); __import__('builtins').__setattr__('kezpy_ran', 1); ('"),
                    "\"'); __import__('builtins').__setattr__('kezpy_ran', 1); ('\""},
        KezPkgsCase{"CodeOnItsOwnLines",
                    std::string("/a')\nimport builtins\nbuiltins.kezpy_ran = 1\n#"),
                    "\"/a')\\nimport builtins\\nbuiltins.kezpy_ran = 1\\n#\""},
        KezPkgsCase{"FormatDirectives", std::string("%s%n%x{0}{sdk_path}"),
                    "'%s%n%x{0}{sdk_path}'"},
        KezPkgsCase{"ShellLike", std::string("$(touch /tmp/kezpy-ran)`id`;~"),
                    "'$(touch /tmp/kezpy-ran)`id`;~'"},
        KezPkgsCase{"Spaces", std::string("  /a b  "), "'  /a b  '"},
        KezPkgsCase{"ControlCharacters", std::string("\t\x01\x1b[31m"), "'\\t\\x01\\x1b[31m'"},
        // Bytes that are not UTF-8 arrive as os.getenv decodes them.
        KezPkgsCase{"InvalidUtf8",
                    std::string("/a\xff\xfe"
                                "b"),
                    "'/a\\udcff\\udcfeb'"},
        KezPkgsCase{"Long", long_kez_pkgs, "'" + long_kez_pkgs + "'"}),
    [](const ::testing::TestParamInfo<KezPkgsCase> &info) { return info.param.label; });

TEST_F(Lifecycle, KezPkgsModulesNeverShadowTheStandardLibrary) {
    // A directory holding a json.py: appended last, it is searched last.
    std::string shadow = std::string(fixture_pkgs()) + "/../shadow";
    setenv("KEZ_PKGS", shadow.c_str(), 1);
    ASSERT_EQ(start(), 1);
    {
        gil lock;
        EXPECT_EQ(eval_repr("sys.path[-1]"), "'" + shadow + "'");
        EXPECT_EQ(eval_repr("__import__('json').dumps([1])"), "'[1]'");
        EXPECT_EQ(eval_repr("hasattr(__import__('builtins'), 'kezpy_shadow_ran')"), "False");
    }
    EXPECT_EQ(stop(), 0);
}

TEST_F(Lifecycle, StartUpWhileRunningReturnsAtOnce) {
    ASSERT_EQ(start(), 1);
    // From a thread without the lock, this one and another.
    EXPECT_EQ(start(), 1);
    EXPECT_EQ(on_other_thread([] { return start(); }), 1);
    EXPECT_TRUE(lock_is_free());
    {
        // From a thread that holds the lock: it keeps it.
        gil lock;
        EXPECT_EQ(start(), 1);
        EXPECT_TRUE(PyGILState_Check());
        EXPECT_EQ(eval_repr("sys.path.count(sdk_path)"), "1");
    }
    EXPECT_TRUE(lock_is_free());
    EXPECT_EQ(stop(), 0);
}

// Imports through create_py_module and returns the search path's entries of
// KEZ_PKGS afterwards. The caller holds the lock.
std::string import_and_count_kez_pkgs() {
    capture_stdout([] { Py_XDECREF(create_py_module("kezfix.sub.leaf")); });
    return eval_repr("sys.path.count(sdk_path)");
}

TEST_F(Lifecycle, RestartBuildsAFreshInterpreter) {
    ASSERT_EQ(start(), 1);
    {
        gil lock;
        kezpy_test::run_python("kezpy_marker = 1\nimport builtins\nbuiltins.kezpy_marker = 1");
        EXPECT_EQ(import_and_count_kez_pkgs(), "1");
    }
    EXPECT_EQ(stop(), 0);
    ASSERT_EQ(start(), 1);
    EXPECT_TRUE(lock_is_free());
    {
        gil lock;
        EXPECT_EQ(eval_repr("'kezpy_marker' in globals()"), "False");
        EXPECT_EQ(eval_repr("hasattr(__import__('builtins'), 'kezpy_marker')"), "False");
        EXPECT_EQ(eval_repr("sys.path.count(sdk_path)"), "1");
        // The statements that imports run are those of this interpreter.
        EXPECT_EQ(import_and_count_kez_pkgs(), "1");
        EXPECT_EQ(import_and_count_kez_pkgs(), "1");
    }
    EXPECT_EQ(stop(), 0);
}

// The tests run with another python3 (a separate build) first on PATH, which
// an embedded interpreter would otherwise take for its own executable.
TEST_F(Lifecycle, SysExecutableIsThisInterpretersOwn) {
    ASSERT_EQ(start(), 1);
    {
        gil lock;
        ASSERT_TRUE(kezpy_test::run_python(
            "import subprocess\n"
            "kezpy_child = subprocess.run([sys.executable, '-c',\n"
            "    'import sys; print(repr((sys.version, sys.prefix, sys.exec_prefix)))'],\n"
            "    capture_output=True, text=True).stdout.strip()\n"));
        EXPECT_EQ(eval_repr("kezpy_child"),
                  eval_repr("repr((sys.version, sys.prefix, sys.exec_prefix))"));
        EXPECT_EQ(eval_repr("sys._base_executable == sys.executable"), "True");
    }
    EXPECT_EQ(stop(), 0);
}

TEST_F(Lifecycle, ShutDownAndStartUpAlternateBetweenThreads) {
    for (int cycle = 0; cycle < 4; ++cycle) {
        SCOPED_TRACE(cycle);
        bool start_here = cycle % 2 == 0;
        ASSERT_EQ(start_here ? start() : on_other_thread([] { return start(); }), 1);
        {
            gil lock;
            EXPECT_EQ(eval_repr("__import__('json').loads('[2]')"), "[2]");
        }
        EXPECT_EQ(start_here ? on_other_thread([] { return stop(); }) : stop(), 0);
        EXPECT_EQ(py_isInitialized(), 0);
    }
}

// Once another thread has stopped the interpreter that this thread started,
// this thread has no thread state in the next interpreter: a state left bound
// to it would be freed memory of the first one, or another thread's, and
// PyGILState_Ensure would take it.
TEST_F(Lifecycle, TheStartingThreadKeepsNoStateOnceAnotherThreadStopped) {
    ASSERT_EQ(start(), 1);
    {
        gil lock;
        EXPECT_EQ(eval_repr("__import__('json').loads('[2]')"), "[2]");
    }
    EXPECT_EQ(on_other_thread([] { return stop(); }), 0);
    ASSERT_EQ(on_other_thread([] { return start(); }), 1);
    PyThreadState *kept = PyGILState_GetThisThreadState();
    if (kept == nullptr) {
        gil lock;
        EXPECT_EQ(eval_repr("__import__('json').loads('[3]')"), "[3]");
    }
    EXPECT_EQ(on_other_thread([] { return stop(); }), 0);
    EXPECT_EQ(kept, nullptr) << "this thread still has a thread state from the first interpreter";
}

// Once a sub-interpreter has been made, PyGILState_Check answers 1 on every
// thread (3.9 to 3.12 stop checking); shut-down must still take the lock
// when the calling thread lacks it, or finalisation runs without it. Made
// through the C API, and by a module at its import (kezfix.subinterpreter,
// where this CPython has the module that makes one).
TEST_F(Lifecycle, ShutDownAfterASubInterpreterWasMade) {
    for (bool by_import : {false, true}) {
        for (bool other_thread : {false, true}) {
            SCOPED_TRACE(std::string(by_import ? "at import" : "C API") +
                         (other_thread ? ", stopped by another thread" : ", stopped here"));
            ASSERT_EQ(start(), 1);
            {
                gil lock;
                if (by_import) {
                    PyObject *module = nullptr;
                    capture_stdout([&] { module = create_py_module("kezfix.subinterpreter"); });
                    ASSERT_NE(module, nullptr);
                    Py_DECREF(module);
                    if (PY_VERSION_HEX >= 0x03080000) {
                        EXPECT_EQ(
                            eval_repr("__import__('kezfix.subinterpreter').subinterpreter.MADE"),
                            "True");
                    }
                } else {
                    PyThreadState *own = PyThreadState_Get();
                    PyThreadState *sub = Py_NewInterpreter();
                    ASSERT_NE(sub, nullptr);
                    Py_EndInterpreter(sub);
                    PyThreadState_Swap(own);
                }
            }
            EXPECT_EQ(other_thread ? on_other_thread([] { return stop(); }) : stop(), 0);
            EXPECT_EQ(py_isInitialized(), 0);
        }
    }
}

TEST_F(Lifecycle, ShutDownByAThreadThatHoldsTheLock) {
    for (bool other_thread : {false, true}) {
        SCOPED_TRACE(other_thread);
        ASSERT_EQ(start(), 1);
        auto stop_holding_the_lock = [] {
            (void)PyGILState_Ensure();  // finalisation takes the thread state with it
            return stop();
        };
        EXPECT_EQ(other_thread ? on_other_thread(stop_holding_the_lock) : stop_holding_the_lock(),
                  0);
        EXPECT_EQ(py_isInitialized(), 0);
    }
}

TEST_F(Lifecycle, ShutDownFromAnotherThreadAfterTheStarterUsedThreading) {
    ASSERT_EQ(start(), 1);
    {
        gil lock;  // the starting thread's own state, as start-up left it
        ASSERT_TRUE(kezpy_test::run_python("import threading, logging\nlogging.getLogger('x')"));
        ASSERT_EQ(eval_repr("threading.main_thread().ident == threading.get_ident()"), "True");
    }
    auto stopped = std::async(std::launch::async, [] { return stop(); });
    if (stopped.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "shut-down from another thread hangs";
        std::_Exit(1);
    }
    EXPECT_EQ(stopped.get(), 0);
}

// A thread that Python code started on the starting thread is still waited
// for, as the interpreter always does, when another thread shuts down.
TEST_F(Lifecycle, ShutDownFromAnotherThreadWaitsForPythonThreads) {
    const std::string marker = ::testing::TempDir() + "kezpy-worker-" + std::to_string(getpid());
    std::remove(marker.c_str());
    ASSERT_EQ(start(), 1);
    {
        gil lock;
        ASSERT_TRUE(
            kezpy_test::run_python("import threading, time\n"
                                   "def kezpy_work():\n"
                                   "    time.sleep(0.5)\n"
                                   "    with open(" +
                                   eval_repr("'" + marker + "'") +
                                   ", 'w') as f:\n"
                                   "        f.write('done')\n"
                                   "threading.Thread(target=kezpy_work).start()\n"));
    }
    std::string err;
    EXPECT_EQ(on_other_thread([&] {
                  int result = -2;
                  err = kezpy_test::capture_stderr([&] { result = stop(); });
                  return result;
              }),
              0);
    std::ifstream written(marker);
    std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "done") << "the non-daemon thread was not waited for";
    EXPECT_EQ(err, "");
    std::remove(marker.c_str());
}

// Start-ups under environment variables that the interpreter reads once per
// process (3.7 to 3.10 keep the search path they computed first), each in a
// child process of its own, which tells what went wrong on its stderr.
class FreshProcess : public Lifecycle {
protected:
    [[noreturn]] static void fail(const std::string &what) {
        std::fprintf(stderr, "%s\n", what.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
};

// Start-up arms no fault handler even when PYTHONFAULTHANDLER asks for one,
// not even for a moment: a sitecustomize module, which the interpreter
// imports while it starts, looks at it then.
TEST_F(FreshProcess, FaultHandlerStaysOffWhenTheEnvironmentAsksForIt) {
    const std::string site = ::testing::TempDir() + "kezpy-site-" + std::to_string(getpid());
    ASSERT_TRUE(mkdir(site.c_str(), 0755) == 0 || errno == EEXIST);
    std::ofstream(site + "/sitecustomize.py")
        << "import builtins, faulthandler\n"
           "builtins.kezpy_faulthandler_during_start = faulthandler.is_enabled()\n";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("PYTHONPATH", site.c_str(), 1);
            setenv("PYTHONFAULTHANDLER", "1", 1);
            struct sigaction before {};
            struct sigaction after {};
            sigaction(SIGSEGV, nullptr, &before);
            if (py_initialize() != 1) fail("start-up failed");
            sigaction(SIGSEGV, nullptr, &after);
            if (after.sa_handler != before.sa_handler || after.sa_flags != before.sa_flags)
                fail("the SIGSEGV handler changed");
            PyGILState_STATE state = PyGILState_Ensure();
            std::string during =
                eval_repr("__import__('builtins').kezpy_faulthandler_during_start");
            std::string now = eval_repr("__import__('faulthandler').is_enabled()");
            PyGILState_Release(state);
            if (during != "False") fail("fault handler enabled during start-up: " + during);
            if (now != "False") fail("fault handler enabled after start-up: " + now);
            std::_Exit(py_finalize() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(std::system(("rm -rf '" + site + "'").c_str()), 0);
}

// _thread.interrupt_main() (PyErr_SetInterrupt) before any code imported
// signal: CPython 3.11.2 (Debian 12's) reads the signal module's handlers,
// not made yet without the interpreter's own signal handlers, and crashed.
TEST_F(FreshProcess, InterruptMainBeforeSignalIsImportedLeavesTheProcessRunning) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (py_initialize() != 1) fail("start-up failed");
            PyGILState_STATE state = PyGILState_Ensure();
            const bool ran = kezpy_test::run_python(
                "import _thread\n"
                "try:\n"
                "    _thread.interrupt_main()\n"
                "    sum(range(1000))\n"
                "except (OSError, KeyboardInterrupt):\n"
                "    pass  # which one depends on the version and on SIGINT's disposition\n");
            PyGILState_Release(state);
            if (!ran) fail("the code raised");
            std::_Exit(py_finalize() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Start-ups that cannot work return 0 and never end the process.
TEST_F(FreshProcess, AMissingHomeReturnsZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("PYTHONHOME", "/nonexistent", 1);
            int result = py_initialize();
            std::fflush(stdout);
            std::_Exit(result == 0 && py_isInitialized() == 0 ? 0 : 10 + result);
        },
        ::testing::ExitedWithCode(0), "");
}

// A directory on PATH that looks like an installation of the same version
// with a broken standard library: the interpreter must not take it for its
// own, because it runs the standard library that belongs to libpython.
TEST_F(FreshProcess, TheStandardLibraryIsNotFoundThroughPath) {
    const std::string fake = ::testing::TempDir() + "kezpy-fake-python-" + std::to_string(getpid());
    const std::string version =
        std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
    for (const std::string &folder :
         {fake, fake + "/bin", fake + "/lib", fake + "/lib/python" + version,
          fake + "/lib/python" + version + "/lib-dynload",
          fake + "/lib/python" + version + "/encodings"})
        ASSERT_EQ(mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST, true) << folder;
    for (const char *name : {"/bin/python3", "/bin/python"}) {
        std::ofstream(fake + name) << "#!/bin/sh\nexit 1\n";
        chmod((fake + name).c_str(), 0755);
    }
    for (const char *module : {"/os.py", "/encodings/__init__.py"})
        std::ofstream(fake + "/lib/python" + version + module)
            << "raise ImportError('the fake standard library')\n";
    const std::string path =
        fake + "/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("PATH", path.c_str(), 1);
            unsetenv("PYTHONHOME");
            if (py_initialize() != 1) fail("start-up failed");
            PyGILState_STATE state = PyGILState_Ensure();
            std::string os_file = eval_repr("__import__('os').__file__");
            std::string prefix = eval_repr("sys.prefix");
            PyGILState_Release(state);
            if (os_file.find(fake) != std::string::npos || prefix.find(fake) != std::string::npos)
                fail("the interpreter took " + prefix + " for its own: os is " + os_file);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::string cleanup = "rm -rf '" + fake + "'";
    EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

TEST_F(Lifecycle, TheJniMethodsAreThePlainOnes) {
    EXPECT_EQ(Java_ulvo_kez_model_common_Environment_jniIsInit(nullptr, nullptr), 0);
    std::string out = capture_stdout([] {
        EXPECT_EQ(Java_ulvo_kez_model_common_Environment_jniInit(nullptr, nullptr), 1);
        EXPECT_NE(Java_ulvo_kez_model_common_Environment_jniIsInit(nullptr, nullptr), 0);
        EXPECT_EQ(Java_ulvo_kez_model_common_Environment_jniRelease(nullptr, nullptr), 0);
    });
    EXPECT_EQ(out, "py_initialize\npy_finalize\n");
    EXPECT_EQ(Java_ulvo_kez_model_common_Environment_jniIsInit(nullptr, nullptr), 0);
}

// A converter that finds the interpreter stopped starts it through the
// library's own start-up (no trace line: converters write none), and its
// caller goes on holding the lock.
TEST_F(Lifecycle, MapConversionStartsAStoppedInterpreterAsStartUpDoes) {
    // Unbuffered streams are left so, and are not what is looked at here.
    const char *unbuffered = std::getenv("PYTHONUNBUFFERED");
    const std::optional<std::string> saved_unbuffered =
        unbuffered != nullptr ? std::optional<std::string>(unbuffered) : std::nullopt;
    unsetenv("PYTHONUNBUFFERED");
    // A null map needs no JNI call, so no JVM is needed here.
    std::string out = capture_stdout([] {
        PyObject *dict = ConvertJhmapToPydict(nullptr, nullptr);
        ASSERT_NE(dict, nullptr);
        EXPECT_EQ(PyDict_Size(dict), 0);
        Py_DECREF(dict);
    });
    EXPECT_EQ(out, "");
    ASSERT_NE(py_isInitialized(), 0);
    EXPECT_TRUE(kezpy_test::this_thread_holds_lock());
    EXPECT_EQ(eval_repr("sys.path[-1] == sdk_path == os.environ['KEZ_PKGS']"), "True");
    // Line-buffered, or written through where CPython 3.7 keeps PYTHONUNBUFFERED
    // from an earlier start-up of the process: either way no line waits.
    EXPECT_EQ(eval_repr("[s.line_buffering or s.write_through for s in (sys.stdout, sys.stderr)]"),
              "[True, True]");
    EXPECT_EQ(import_and_count_kez_pkgs(), "1");
    EXPECT_EQ(stop(), 0);
    if (saved_unbuffered) setenv("PYTHONUNBUFFERED", saved_unbuffered->c_str(), 1);
}

// ... so that a shut-down from another thread, while the thread that started
// it that way lives and has used threading, returns (3.9 to 3.12 waited for
// that thread for ever when the library did not know its state).
TEST_F(Lifecycle, ShutDownFromAnotherThreadAfterAConverterStartedIt) {
    std::promise<void> used, stopped;
    std::thread starter([&] {
        PyObject *dict = ConvertJhmapToPydict(nullptr, nullptr);
        Py_XDECREF(dict);
        EXPECT_TRUE(kezpy_test::run_python("import threading, logging\nlogging.getLogger('x')"));
        (void)PyEval_SaveThread();
        used.set_value();
        stopped.get_future().wait();
    });
    used.get_future().wait();
    auto result = std::async(std::launch::async, [] { return stop(); });
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "shut-down from another thread hangs";
        std::_Exit(1);
    }
    EXPECT_EQ(result.get(), 0);
    stopped.set_value();
    starter.join();
}

// Request threads that wait until the query says "running" and then use the
// interpreter (the lazy start-up of a server) must find start-up finished:
// site folders on the path, streams line-buffered. The sitecustomize of
// fixtures/slow_site (on PYTHONPATH, set by this test's own CTest entry,
// lifecycle_lazy_start_up) sleeps while the interpreter already reports
// itself initialised, and only then adds the folder of kezpy_late.
TEST(LazyStartUp, NoThreadSeesTheInterpreterRunningBeforeStartUpHasFinished) {
    const char *python_path = std::getenv("PYTHONPATH");
    if (python_path == nullptr || std::string(python_path).find("slow_site") == std::string::npos)
        GTEST_SKIP()
            << "needs PYTHONPATH=<fixtures>/slow_site (CTest entry lifecycle_lazy_start_up)";
    setenv("KEZ_PKGS", fixture_pkgs(), 1);
    constexpr int request_threads = 16;
    std::atomic<bool> go{false};
    std::vector<std::string> seen(request_threads);
    std::vector<std::thread> requests;
    for (int i = 0; i < request_threads; ++i) {
        requests.emplace_back([&go, &seen, i] {
            while (!go.load()) std::this_thread::yield();
            while (py_isInitialized() == 0) std::this_thread::yield();
            gil lock;
            seen[i] = eval_repr(
                "(__import__('importlib.util').util.find_spec('kezpy_late') is not None, "
                "__import__('sys').stdout.line_buffering)");
        });
    }
    go.store(true);
    EXPECT_EQ(py_initialize(), 1);
    for (std::thread &request : requests) request.join();
    for (int i = 0; i < request_threads; ++i)
        EXPECT_EQ(seen[i], "(True, True)") << "request thread " << i;
    EXPECT_EQ(py_finalize(), 0);
}

TEST_F(Lifecycle, AFailingStandardOutputIsIgnored) {
    std::cout.flush();
    int saved = dup(1);
    close(1);
    EXPECT_EQ(py_initialize(), 1);
    EXPECT_EQ(py_finalize(), 0);
    dup2(saved, 1);
    close(saved);
    // The stream recovers: the next line is written.
    EXPECT_EQ(stop(), 0);
}

}  // namespace
