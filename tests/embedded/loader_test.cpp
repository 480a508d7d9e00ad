// Module import through create_py_module, in the running interpreter.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <locale>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/capture.h"
#include "../support/gil.h"
#include "../support/py_owned.h"
#include "../support/python.h"
#include "kezpy/interpreter.h"

namespace {

using kezpy_test::capture_stderr;
using kezpy_test::capture_stdout;
using kezpy_test::eval_repr;
using kezpy_test::run_python;

// Formats through a fresh stream with default flags, so it matches a trace line only while
// std::cout has its defaults too. The tests that change std::cout's flags or locale build the
// expected text in another way.
std::string pointer_text(const void *pointer) {
    std::ostringstream out;
    out << pointer;
    return out.str();
}

// Evaluates the count in Python and parses its decimal repr. get() gives None for an unset
// KEZ_PKGS, so in that state the count is of None entries, and no KeyError is raised.
long kez_pkgs_entries() {
    return std::stol(eval_repr("sys.path.count(os.environ.get('KEZ_PKGS'))"));
}

// GoogleTest constructs a fixture anew for each test and destroys it after the body, so `lock`
// covers each direct Python C API call in the test bodies, the reference releases at their ends
// included.
class Loader : public ::testing::Test {
protected:
    kezpy_test::gil lock;
};

TEST_F(Loader, ImportsAModuleAndTracesItsAddress) {
    PyObject *module = nullptr;
    std::string out = capture_stdout([&] { module = create_py_module("kezfix.sub.leaf"); });
    // ASSERT, not EXPECT: PyModule_Check and PyModule_GetName below read the object, so a null
    // must end the test here.
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(PyModule_Check(module));
    // The output is compared whole, which fixes the order too: both names come first and the
    // address of the returned object last.
    EXPECT_EQ(out, "create_py_module\ncreate_py_module_finished\n" + pointer_text(module) + "\n");
    // A dotted name gives the submodule, not its package.
    EXPECT_STREQ(PyModule_GetName(module), "kezfix.sub.leaf");
    EXPECT_FALSE(PyErr_Occurred());
    Py_DECREF(module);
}

// The address line is in std::cout's format, also when the application has
// changed its flags.
TEST_F(Loader, TracesTheAddressInStdCoutsFormat) {
    // Each pass changes the flags of the process-wide std::cout, so the state to return to is read
    // once, before the loop.
    const std::ios_base::fmtflags saved = std::cout.flags();
    for (const std::ios_base::fmtflags flags :
         {saved, saved | std::ios_base::uppercase, saved | std::ios_base::showpos}) {
        std::cout.flags(flags);
        PyObject *module = nullptr;
        std::string out = capture_stdout([&] { module = create_py_module("kezfix.sub.leaf"); });
        std::ostringstream expected;
        expected.flags(flags);
        expected << static_cast<const void *>(module) << '\n';
        // Restored before the ASSERT below, which returns from the test on failure and would
        // otherwise leave the changed flags to later tests.
        std::cout.flags(saved);
        ASSERT_NE(module, nullptr);
        // Picks the last line with its newline. Searching back from size() - 2 steps over the
        // final '\n': for "a\nb\n" (size 4) the search starts at index 2, finds the newline at
        // index 1, and substr(2) gives "b\n".
        EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), expected.str());
        Py_DECREF(module);
    }
}

// What std::cout itself writes for the pointer and a newline, as the
// application has set it up.
std::string cout_pointer_line(const void *pointer) {
    // Written through std::cout itself, so that its current flags and locale apply, and flushed so
    // that the text has left the stream's buffer before the capture ends.
    return capture_stdout([pointer] { std::cout << pointer << '\n' << std::flush; });
}

// Digits grouped by three, as the numpunct of many named locales does:
// std::cout groups the digits of an address too.
struct grouping_numpunct : std::numpunct<char> {
    char do_thousands_sep() const override { return '\''; }
    // The char has the value 3, a group size, and is not the digit '3'. The last size in the
    // string repeats towards the left, so 1234567 comes out as 1'234'567.
    std::string do_grouping() const override { return "\3"; }
};

// The address line is the text std::cout writes for the pointer, byte for
// byte, in the classic locale and in one that groups digits, for several
// modules' addresses and for null (a failed import).
TEST_F(Loader, TracesTheAddressAsStdCoutWritesItInItsLocale) {
    const std::locale saved = std::cout.getloc();
    for (bool grouping : {false, true}) {
        // The locale takes ownership of the facet, whose reference count starts at 0, and deletes
        // it with the last locale that uses it, so there is no delete here.
        std::cout.imbue(grouping ? std::locale(std::locale::classic(), new grouping_numpunct)
                                 : std::locale::classic());
        for (const char *name : {"kezfix", "kezfix.sub", "kezfix.sub.leaf", "kezfix.counted",
                                 "kezfix_no_such_module"}) {
            SCOPED_TRACE(std::string(grouping ? "grouping locale, " : "classic locale, ") + name);
            PyObject *module = nullptr;
            std::string out;
            // The last name fails to import and has its error printed, so stderr is captured
            // around the stdout capture to keep the traceback out of the test's own output.
            capture_stderr([&] { out = capture_stdout([&] { module = create_py_module(name); }); });
            // Must run while the same locale is still imbued. A null module takes the same route,
            // so no spelling of a null pointer is assumed.
            std::string expected = cout_pointer_line(module);
            EXPECT_EQ(out, "create_py_module\ncreate_py_module_finished\n" + expected);
            // Shows that the grouping locale really changes the text; without this the second
            // round could pass while comparing the same ungrouped line. Null is left out, as it
            // has too few digits to need a separator.
            if (grouping && module != nullptr) {
                EXPECT_NE(expected.find('\''), std::string::npos);
            }
            Py_XDECREF(module);
        }
    }
    // The loop uses only EXPECT checks, so a mismatch in it does not skip this.
    std::cout.imbue(saved);
}

// Every trace line comes out whole while other threads write lines of their
// own: start-up calls on several threads at once (the interpreter runs, so
// each only writes its line, without the interpreter lock),
// create_py_module on this thread, and the application's own lines through
// std::cout on others.
TEST_F(Loader, TraceLinesOfConcurrentThreadsDoNotInterleave) {
    constexpr int threads_per_kind = 4, lines_per_thread = 2000, imports = 500;
    PyObject *module = nullptr;
    // The first import happens outside the measured output, so its lines are not counted. The
    // reference is held to the end of the test, so the address looked for in the output stays that
    // of a live object.
    capture_stdout([&] { module = create_py_module("kezfix"); });
    ASSERT_NE(module, nullptr);
    // Sums the results of all start-up calls. With 1 from each of the 4 * 2000 calls the total is
    // 8000; a call that returned 0 would leave it short.
    std::atomic<int> started_up{0};
    std::string out = capture_stdout([&] {
        // The threads spin on this flag until all of them exist, so that the first ones do not
        // finish their lines before the last ones have started.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < threads_per_kind; ++t) {
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < lines_per_thread; ++i) started_up += py_initialize();
            });
            // `t` is captured by value because the loop goes on changing it. The other captures
            // may be references, since the threads are joined before the variables go out of
            // scope.
            threads.emplace_back([&, t] {
                const std::string line = "application line " + std::to_string(t) + "\n";
                while (!go.load()) std::this_thread::yield();
                // The line already holds its newline and goes out in one insertion; writing the
                // newline separately would let another thread's text come between the two.
                for (int i = 0; i < lines_per_thread; ++i) std::cout << line << std::flush;
            });
        }
        go.store(true);
        // Py_XDECREF tolerates a null, so a failed import does not crash here but shows below as a
        // wrong count for the module's address.
        for (int i = 0; i < imports; ++i) Py_XDECREF(create_py_module("kezfix"));
        // Joined inside the capture, so that every line is in `out`. The threads also use `go`,
        // and destroying a std::thread that is still joinable terminates the process.
        for (std::thread &thread : threads) thread.join();
    });
    EXPECT_EQ(started_up.load(), threads_per_kind * lines_per_thread);
    // How often each whole line has to occur: 8000 start-up lines, 500 of each of the three lines
    // an import writes, and 2000 for each application thread.
    std::map<std::string, int> expected = {{"py_initialize", threads_per_kind * lines_per_thread},
                                           {"create_py_module", imports},
                                           {"create_py_module_finished", imports},
                                           {pointer_text(module), imports}};
    for (int t = 0; t < threads_per_kind; ++t)
        expected["application line " + std::to_string(t)] = lines_per_thread;
    std::map<std::string, int> seen;
    std::istringstream lines(out);
    // Two lines run together, or one cut in half, give a key that `expected` does not have, so
    // comparing the maps finds them. The order of the lines is left open.
    for (std::string line; std::getline(lines, line);) ++seen[line];
    EXPECT_EQ(seen, expected);
    // back() is undefined on an empty string. The check below it is needed because getline yields
    // the same last line whether or not a newline ends it.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    Py_DECREF(module);
}

TEST_F(Loader, RepeatedImportReturnsTheSameModuleAndRunsItsCodeOnce) {
    PyObject *first = create_py_module("kezfix.counted");
    ASSERT_NE(first, nullptr);
    // The absolute count includes references held elsewhere, such as the one in sys.modules, so
    // only the difference after the second call is checked.
    Py_ssize_t count_after_first = Py_REFCNT(first);
    PyObject *second = create_py_module("kezfix.counted");
    EXPECT_EQ(first, second);
    // Each call hands out a new reference of its own.
    EXPECT_EQ(Py_REFCNT(first), count_after_first + 1);
    // The counter is kept in builtins, outside the module's own namespace, so a second run of the
    // module's code would show in it.
    EXPECT_EQ(eval_repr("__import__('builtins').kezfix_counted_runs"), "1");
    Py_XDECREF(second);
    Py_DECREF(first);
}

// One import that must fail. `label` becomes the end of the test's name, so it has to be unique
// and made of letters, digits or underscores only.
struct FailingImport {
    const char *label;
    // A std::string, not a char pointer, because some names hold a NUL byte and others are built
    // at run time.
    std::string name;
    const char *printed;  // part of what stderr shows
};

class FailingImports : public Loader, public ::testing::WithParamInterface<FailingImport> {};

TEST_P(FailingImports, GiveNullTraceAndPrintTheError) {
    const FailingImport &c = GetParam();
    // Starts as a non-null value that is never dereferenced, so finding null afterwards proves
    // that the call returned it.
    PyObject *module = reinterpret_cast<PyObject *>(1);
    std::string out, err;
    err = capture_stderr([&] { out = capture_stdout([&] { module = create_py_module(c.name); }); });
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(out, "create_py_module\ncreate_py_module_finished\n" + pointer_text(nullptr) + "\n");
    // `printed` may occur anywhere in the text. The failure message is cut to 2000 characters
    // because some names are 100000 long and would be repeated in full.
    EXPECT_NE(err.find(c.printed), std::string::npos) << err.substr(0, 2000);
    // Printed and cleared: the caller sees only the null result.
    EXPECT_FALSE(PyErr_Occurred());
    // PyErr_Print stores the exception it prints in sys.last_value, so the error can still be
    // examined there after it has been cleared.
    EXPECT_NE(eval_repr("sys.last_value"), "None");
    // A name is never run as code.
    EXPECT_EQ(eval_repr("hasattr(__import__('builtins'), 'kezpy_module_ran')"), "False");
}

// Initialized before main calls default_kez_pkgs(), so KEZ_PKGS may still be unset here.
// Constructing a std::string from null is undefined, hence the fallback to "", which gives
// "/kezfix/counted.py": still a path, which is what the case needs.
const std::string fixture_file = [] {
    const char *pkgs = std::getenv("KEZ_PKGS");
    return std::string(pkgs != nullptr ? pkgs : "") + "/kezfix/counted.py";
}();

// CPython 3.15 takes time that grows with the square of the number of
// components to refuse such a name (plain python3.15: 1,000 in 1.4 s, 4,000
// in 24 s); 1,000 are still past its recursion limit.
const std::string many_components = [] {
    std::string name = "kezfix";
    // PY_VERSION_HEX has the major version in its top byte and the minor in the next, so
    // 0x030F0000 is 3.15. The loop below adds this many components after the first, for 1001 or
    // 10001 in all.
    const int components = PY_VERSION_HEX >= 0x030F0000 ? 1000 : 10000;
    for (int i = 0; i < components; ++i) name += ".sub";
    return name;
}();

// Each case gives a label, the name to import and text that stderr must contain. NulFirst passes
// its length, 7 for the NUL and the six letters, because the constructor without a length would
// stop at the NUL; what is left of the name before it is empty, hence "Empty module name".
INSTANTIATE_TEST_SUITE_P(
    Cases, FailingImports,
    ::testing::Values(
        FailingImport{"Missing", "kezfix_no_such_module", "ModuleNotFoundError"},
        FailingImport{"MissingSubmodule", "kezfix.sub.nothing", "kezfix.sub.nothing"},
        FailingImport{"Empty", "", "ValueError"},
        FailingImport{"InvalidUtf8", "kez\xff\xfe", "UnicodeDecodeError"},
        FailingImport{"RaisesWhileImported", "kezfix.broken", "kezfix.broken refuses to import"},
        FailingImport{"SystemExit", "kezfix.exits", "SystemExit: 7"},
        FailingImport{"PathSeparator", "kezfix/sub/leaf", "ModuleNotFoundError"},
        // Names that are not module names: paths, traversals, code, bad UTF-8.
        FailingImport{"Dot", ".", "No module named '.'"},
        FailingImport{"DotDot", "..", "No module named '.'"},
        FailingImport{"Relative", ".kezfix", "Empty module name"},
        FailingImport{"TrailingDot", "kezfix.", "ModuleNotFoundError"},
        FailingImport{"EmptyComponent", "kezfix..sub", "ModuleNotFoundError"},
        FailingImport{"ParentTraversal", "kezfix/../kezfix", "ModuleNotFoundError"},
        FailingImport{"DottedTraversal", "kezfix.sub/../leaf", "ModuleNotFoundError"},
        FailingImport{"DotsAsTraversal", "kezfix.sub...counted", "ModuleNotFoundError"},
        FailingImport{"AbsolutePath", "/etc/passwd", "ModuleNotFoundError"},
        FailingImport{"AbsoluteFixturePath", fixture_file, "ModuleNotFoundError"},
        FailingImport{"FileName", "kezfix/counted.py", "ModuleNotFoundError"},
        FailingImport{"Backslash", "kezfix\\sub", "ModuleNotFoundError"},
        FailingImport{"Home", "~/kezfix", "ModuleNotFoundError"},
        FailingImport{"LeadingSpace", " kezfix", "ModuleNotFoundError"},
        FailingImport{"Wildcard", "kezfix.*", "ModuleNotFoundError"},
        FailingImport{"NonAsciiComponent", "kezfix.\xc3\xbcn\xc3\xaf", "ModuleNotFoundError"},
        FailingImport{"VeryLong", std::string(100000, 'k'), "ModuleNotFoundError"},
        FailingImport{"VeryLongComponent", "kezfix." + std::string(100000, 'k'),
                      "ModuleNotFoundError"},
        FailingImport{"ManyComponents", many_components, "RecursionError"},
        FailingImport{"NulFirst", std::string("\0kezfix", 7), "Empty module name"},
        FailingImport{"EncodedSurrogate", "kez\xed\xa0\x80", "UnicodeDecodeError"},
        FailingImport{"OverlongDot",
                      "kezfix\xc0\xae"
                      "sub",
                      "UnicodeDecodeError"},
        FailingImport{"TruncatedSequence", "kezfix\xe2\x82", "UnicodeDecodeError"},
        FailingImport{"Latin1Bytes", "caf\xe9", "UnicodeDecodeError"},
        FailingImport{"CodeLike", "kezfix; import builtins; builtins.kezpy_module_ran = 1",
                      "ModuleNotFoundError"},
        FailingImport{"CodeLikeQuoted", "kezfix'); __import__('builtins').kezpy_module_ran = 1 #",
                      "ModuleNotFoundError"},
        FailingImport{"Newline", "kezfix\nimport builtins\nbuiltins.kezpy_module_ran = 1",
                      "ModuleNotFoundError"}),
    [](const ::testing::TestParamInfo<FailingImport> &info) { return info.param.label; });

TEST_F(Loader, NameIsReadUpToItsFirstNul) {
    // The length 23 is 15 characters of name, the NUL and the 7 of "ignored". Without it the
    // std::string itself would end at the NUL and the call would never see the rest.
    PyObject *module = create_py_module(std::string("kezfix.sub.leaf\0ignored", 23));
    ASSERT_NE(module, nullptr);
    EXPECT_STREQ(PyModule_GetName(module), "kezfix.sub.leaf");
    Py_DECREF(module);
}

TEST_F(Loader, ANulEndsTheNameBeforeAnyTraversal) {
    PyObject *module = nullptr;
    capture_stdout(
        [&] { module = create_py_module(std::string("kezfix.sub\0/../../etc/passwd", 28)); });
    ASSERT_NE(module, nullptr);
    EXPECT_STREQ(PyModule_GetName(module), "kezfix.sub");
    Py_DECREF(module);
}

TEST_F(Loader, FailedImportIsTriedAfresh) {
    capture_stderr([] { EXPECT_EQ(create_py_module("kezfix.flaky"), nullptr); });
    // An entry left in sys.modules would be handed out by the next import without running the
    // module's code again.
    EXPECT_EQ(eval_repr("'kezfix.flaky' in sys.modules"), "False");
    // Set through os.environ, the mapping that Python code reads, so the second attempt meets a
    // changed condition and can succeed.
    run_python("os.environ['KEZFIX_FLAKY_OK'] = '1'");
    PyObject *module = create_py_module("kezfix.flaky");
    ASSERT_NE(module, nullptr);
    Py_DECREF(module);
}

TEST_F(Loader, KezPkgsStaysOnTheSearchPathOnce) {
    // Taken before the imports: the length must not change over three of them, which also rules
    // out duplicates of entries other than KEZ_PKGS.
    long length = std::stol(eval_repr("len(sys.path)"));
    for (int i = 0; i < 3; ++i) Py_XDECREF(create_py_module("kezfix"));
    EXPECT_EQ(kez_pkgs_entries(), 1);
    EXPECT_EQ(std::stol(eval_repr("len(sys.path)")), length);
    EXPECT_EQ(eval_repr("sdk_path == os.environ['KEZ_PKGS']"), "True");
}

// The statements run before every import, in __main__: names that Python
// code removed or rebound are bound again.
TEST_F(Loader, StatementsBindTheirNamesAgainBeforeEveryImport) {
    run_python("del sys, os\nsdk_path = 'rebound'");
    Py_XDECREF(create_py_module("kezfix"));
    // Uses builtins only, as the names under test may be missing. Sorting makes the list's order
    // fixed.
    EXPECT_EQ(eval_repr("sorted(n for n in ('sys', 'os', 'sdk_path') if n in globals())"),
              "['os', 'sdk_path', 'sys']");
    EXPECT_EQ(eval_repr("sdk_path == os.environ['KEZ_PKGS']"), "True");
    EXPECT_EQ(kez_pkgs_entries(), 1);
}

// An unset KEZ_PKGS gives None, which goes on the search path once.
TEST_F(Loader, AnUnsetKezPkgsAddsOneNone) {
    // This is the repr, a quoted Python literal and not the bare path, so it can be pasted into
    // the source text that restores the variable below.
    std::string directory = eval_repr("os.environ['KEZ_PKGS']");
    run_python("del os.environ['KEZ_PKGS']");
    for (int i = 0; i < 3; ++i) Py_XDECREF(create_py_module("kezfix"));
    EXPECT_EQ(eval_repr("sdk_path"), "None");
    EXPECT_EQ(eval_repr("sys.path.count(None)"), "1");
    // Undoes both changes, as the interpreter is shared with the other tests in the process and
    // several of them expect the variable to be set.
    run_python(("sys.path.remove(None)\nos.environ['KEZ_PKGS'] = " + directory).c_str());
}

// A statement that raises has its traceback printed and cleared, the next
// statements and the import still run, and a SystemExit there does not end
// the process.
struct RaisingStatementCase {
    const char *label;
    const char *exception;  // raised by os.getenv
    const char *printed;    // the traceback's last line
};

class RaisingStatements : public Loader,
                          public ::testing::WithParamInterface<RaisingStatementCase> {};

TEST_P(RaisingStatements, ArePrintedAndTheImportGoesOn) {
    const RaisingStatementCase &c = GetParam();
    // Replaces os.getenv with a function that raises whatever it is called with. The old function
    // stays in kezpy_getenv, and sdk_path gets a known value so that a skipped assignment can be
    // told from one that went through.
    run_python(std::string("kezpy_getenv = os.getenv\n"
                           "def kezpy_raising_getenv(*args):\n"
                           "    raise ") +
               c.exception +
               "\n"
               "os.getenv = kezpy_raising_getenv\n"
               "sdk_path = 'kept'\n");
    PyObject *module = nullptr;
    std::string err = capture_stderr([&] { module = create_py_module("kezfix"); });
    // Put back before any check, so that a failure below does not leave the raising function in
    // place.
    run_python("os.getenv = kezpy_getenv");
    EXPECT_NE(module, nullptr);
    Py_XDECREF(module);
    // The newlines on both sides make this match a complete line of the traceback, not a part of
    // one.
    EXPECT_NE(err.find(std::string("\n") + c.printed + "\n"), std::string::npos) << err;
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_EQ(eval_repr("sdk_path"), "'kept'");
    // sdk_path still was 'kept' when the later statements ran, so that text may be on the search
    // path. Assigning to the slice filters the same list object in place.
    run_python("sys.path[:] = [p for p in sys.path if p != 'kept']");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RaisingStatements,
    ::testing::Values(RaisingStatementCase{"Error", "ValueError('no getenv')",
                                           "ValueError: no getenv"},
                      RaisingStatementCase{"SystemExit", "SystemExit(3)", "SystemExit: 3"}),
    [](const ::testing::TestParamInfo<RaisingStatementCase> &info) { return info.param.label; });

// An error the caller left set is neither printed nor lost: the import runs
// without it, and it is set again afterwards, after a failed import too.
TEST_F(Loader, KeepsAnErrorTheCallerLeftSet) {
    // One import that succeeds and one that fails, as the caller's error has to come back in both
    // cases.
    for (const char *name : {"kezfix", "kezfix.no_such_module"}) {
        SCOPED_TRACE(name);
        PyErr_SetString(PyExc_KeyError, "the caller's");
        PyObject *module = nullptr;
        std::string err = capture_stderr([&] { module = create_py_module(name); });
        EXPECT_EQ(err.find("the caller's"), std::string::npos) << err;
        // PyErr_ExceptionMatches may only be called with an error set, so this one is an ASSERT.
        ASSERT_NE(PyErr_Occurred(), nullptr);
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError));
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        // Fetch clears the error, which also leaves the next pass a clean start, and hands over
        // three references that are released below. Before normalization the value may be the bare
        // message string, which has no `args`.
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        PyObject *args = PyObject_GetAttrString(value, "args");
        EXPECT_EQ(kezpy_test::ascii_of(args), "(\"the caller's\",)");
        Py_XDECREF(args);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        // Checked in both directions: a module for "kezfix" and null for the other name.
        EXPECT_EQ(module != nullptr, std::string(name) == "kezfix");
        Py_XDECREF(module);
    }
}

TEST_F(Loader, FindsKezPkgsModulesAfterPythonRemovedTheDirectory) {
    run_python("sys.path[:] = [p for p in sys.path if p != os.environ['KEZ_PKGS']]");
    // Confirms the starting state; with the directory still on the path the import would prove
    // nothing.
    ASSERT_EQ(kez_pkgs_entries(), 0);
    PyObject *module = create_py_module("kezfix.sub");
    ASSERT_NE(module, nullptr);
    Py_DECREF(module);
}

// Python code that took __main__ out of sys.modules, or put a module of its
// own there, and took KEZ_PKGS off the search path: the statements run in
// the __main__ that sys.modules then holds (a new one when it holds none),
// with the builtins, before this import and the next, and put KEZ_PKGS back.
// Nothing here may run code in __main__ before the imports (capture_stderr
// does, which would mend a new __main__ on some versions): what the
// statements raise is recorded by sys.excepthook instead, and looked at from
// a namespace of its own.
struct MainChange {
    const char *label;
    const char *change;  // run with sys imported and the original __main__ as `kept`
};

class ChangedMain : public Loader, public ::testing::WithParamInterface<MainChange> {};

TEST_P(ChangedMain, TheStatementsRunInTheMainOfSysModules) {
    kezpy_test::py_owned scope(kezpy_test::python_namespace(
        (std::string("import os, sys\n"
                     "raised = []\n"
                     "kept_hook = sys.excepthook\n"
                     "sys.excepthook = lambda kind, value, traceback: raised.append(repr(value))\n"
                     "kept = sys.modules['__main__']\n") +
         GetParam().change +
         "\nsys.path[:] = [p for p in sys.path if p != os.environ['KEZ_PKGS']]\n")
            .c_str()));
    ASSERT_TRUE(scope);
    for (int i = 0; i < 2; ++i) {
        PyObject *module = create_py_module("kezfix.sub");
        EXPECT_NE(module, nullptr) << (i == 0 ? "first import" : "second import");
        Py_XDECREF(module);
    }
    kezpy_test::py_owned seen(PyRun_String(
        "(raised, sys.modules['__main__'] is not kept,"
        " sorted(n for n in ('sys', 'os', 'sdk_path') if n in vars(sys.modules['__main__'])),"
        " vars(sys.modules['__main__']).get('sdk_path') == os.environ['KEZ_PKGS'],"
        " sys.path.count(os.environ['KEZ_PKGS']))",
        Py_eval_input, scope.get(), scope.get()));
    EXPECT_EQ(kezpy_test::ascii_of(seen.get()), "([], True, ['os', 'sdk_path', 'sys'], True, 1)");
    kezpy_test::py_owned restored(
        PyRun_String("sys.modules['__main__'] = kept\nsys.excepthook = kept_hook", Py_file_input,
                     scope.get(), scope.get()));
    ASSERT_TRUE(restored);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedMain,
    ::testing::Values(MainChange{"Deleted", "del sys.modules['__main__']"},
                      MainChange{"ReplacedByAnEmptyModule",
                                 "sys.modules['__main__'] = type(sys)('__main__')"}),
    [](const ::testing::TestParamInfo<MainChange> &info) { return info.param.label; });

TEST_F(Loader, UsesKezPkgsAsPythonCodeChangedIt) {
    std::string directory = eval_repr("os.environ['KEZ_PKGS']");
    run_python("os.environ['KEZ_PKGS'] = '/kezpy/changed by python'");
    Py_XDECREF(create_py_module("kezfix"));
    // Checks the last entry, so a new directory goes behind those already there. The second import
    // below must then find it and not add it again.
    EXPECT_EQ(eval_repr("sys.path[-1]"), "'/kezpy/changed by python'");
    Py_XDECREF(create_py_module("kezfix"));
    EXPECT_EQ(eval_repr("sys.path.count('/kezpy/changed by python')"), "1");
    run_python(
        ("sys.path.remove('/kezpy/changed by python')\nos.environ['KEZ_PKGS'] = " + directory)
            .c_str());
}

TEST_F(Loader, IgnoresAProcessEnvironmentChangedAfterStartUp) {
    std::string directory = eval_repr("os.environ['KEZ_PKGS']");
    const char *saved = std::getenv("KEZ_PKGS");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string saved_value = saved != nullptr ? saved : "";
    setenv("KEZ_PKGS", "/kezpy/changed by the host", 1);
    Py_XDECREF(create_py_module("kezfix"));
    // os.environ is a copy that Python made when it imported os, so setenv in the host does not
    // reach it. Both sides are reprs and can be compared as they are.
    EXPECT_EQ(eval_repr("sdk_path"), directory);
    EXPECT_EQ(eval_repr("'/kezpy/changed by the host' in sys.path"), "False");
    setenv("KEZ_PKGS", saved_value.c_str(), 1);
}

TEST_F(Loader, KezPkgsTextIsAppendedVerbatimAndNeverRun) {
    std::string directory = eval_repr("os.environ['KEZ_PKGS']");
    // After C++ unescaping, Python sees a string with both kinds of quote, a '#' and a newline.
    // Pasted into source text it could close the literal and run os._exit(3), which would end the
    // test process at once.
    run_python("os.environ['KEZ_PKGS'] = \"x'); import os; os._exit(3) #\\n\\\"quoted\\\"\"");
    Py_XDECREF(create_py_module("kezfix"));
    // The expected text is a repr: as the value has both kinds of quote, Python delimits it with
    // single quotes and escapes the single quote inside, while the double quotes stay bare.
    EXPECT_EQ(eval_repr("sys.path[-1]"), "'x\\'); import os; os._exit(3) #\\n\"quoted\"'");
    // pop() takes off the last entry, the one just checked.
    run_python(("sys.path.pop()\nos.environ['KEZ_PKGS'] = " + directory).c_str());
}

}  // namespace
