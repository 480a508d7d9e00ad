#ifndef KEZPY_HOST_SEARCH_PATH_H
#define KEZPY_HOST_SEARCH_PATH_H

namespace kezpy {

// Runs, each in __main__ and in this order: "import sys", "import os",
// "sdk_path = os.getenv('KEZ_PKGS')", "sys.path.append(sdk_path)". Results are
// not looked at: a statement that raises has its traceback printed by the
// interpreter and the next one runs. The caller holds the interpreter lock.
void run_search_path_statements();

}  // namespace kezpy

#endif
