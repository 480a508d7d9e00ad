// Where the tests find their Java fixtures and Python packages: the
// environment (as CTest sets it) when it names them, else the build's own
// paths, so that a test executable also runs by itself from the build folder.
#ifndef KEZPY_TESTS_TEST_PATHS_H
#define KEZPY_TESTS_TEST_PATHS_H

#include <cstdlib>

namespace kezpy_test {

// The class path of the test fixtures (KEZPY_TEST_CLASSPATH).
inline const char *fixture_class_path() {
    const char *path = std::getenv("KEZPY_TEST_CLASSPATH");
    return path != nullptr ? path : KEZPY_TEST_DEFAULT_CLASSPATH;
}

// The test packages' folder (KEZPY_TEST_PKGS).
inline const char *fixture_pkgs() {
    const char *pkgs = std::getenv("KEZPY_TEST_PKGS");
    return pkgs != nullptr ? pkgs : KEZPY_TEST_DEFAULT_PKGS;
}

// Sets KEZ_PKGS, which start-up puts on sys.path, to the test packages'
// folder unless the environment sets it already.
inline void default_kez_pkgs() { setenv("KEZ_PKGS", fixture_pkgs(), 0); }

}  // namespace kezpy_test

#endif
