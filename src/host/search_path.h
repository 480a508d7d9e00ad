#ifndef KEZPY_HOST_SEARCH_PATH_H
#define KEZPY_HOST_SEARCH_PATH_H

namespace kezpy {

// Runs, each in __main__ (the module that sys.modules holds under that name,
// made anew when it holds none, and given the interpreter's builtins when it
// has none) and in this order: "import sys", "import os",
// "sdk_path = os.getenv('KEZ_PKGS')", "sys.path.append(sdk_path)"; the last
// only when sys.path does not hold sdk_path already, so that the search path
// stays as long as it is however often this runs. The statements are
// compiled once per interpreter. Results are not looked at: a statement that
// raises (SystemExit included) has its traceback printed to the
// interpreter's stderr, the error is cleared and the next one runs. The
// caller holds the interpreter lock.
void run_search_path_statements();

// Releases the compiled statements. Shut-down calls it, holding the lock,
// before it finalises the interpreter; the next interpreter compiles them
// anew.
void drop_search_path_statements();

}  // namespace kezpy

#endif
