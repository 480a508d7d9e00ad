#include "search_path.h"

#include <Python.h>

namespace kezpy {

void run_search_path_statements() {
    static const char *const statements[] = {
        "import sys",
        "import os",
        "sdk_path = os.getenv('KEZ_PKGS')",
        "sys.path.append(sdk_path)",
    };
    for (const char *statement : statements) PyRun_SimpleStringFlags(statement, nullptr);
}

}  // namespace kezpy
