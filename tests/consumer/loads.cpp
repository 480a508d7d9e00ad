// Opens an installed libkezpy as a JVM does (dlopen, RTLD_LOCAL), with no
// link to it or to libpython, and prints the version of the CPython that it
// runs: the library must find its own libpython.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LIBKEZPY\n", argv[0]);
        return 2;
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "consumer_dlopen: %s\n", dlerror());
        return 1;
    }
    auto initialize = reinterpret_cast<int (*)()>(dlsym(library, "py_initialize"));
    auto finalize = reinterpret_cast<int (*)()>(dlsym(library, "py_finalize"));
    // Resolved through libkezpy's own dependencies.
    auto version = reinterpret_cast<const char *(*)()>(dlsym(library, "Py_GetVersion"));
    if (initialize == nullptr || finalize == nullptr || version == nullptr) {
        std::fprintf(stderr, "consumer_dlopen: a symbol is missing\n");
        return 1;
    }
    if (initialize() != 1) return 3;
    std::printf("consumer_dlopen: CPython %s\n", version());
    return finalize() == 0 ? 0 : 4;
}
