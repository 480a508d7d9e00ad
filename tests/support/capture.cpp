/*
 * Points a descriptor at a temporary file with dup2 while a callable runs, then reads that file
 * back by its path and deletes it.
 */
#include "capture.h"

#include <Python.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "python.h"

namespace kezpy_test {
namespace {

void flush_all() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    if (Py_IsInitialized() && this_thread_holds_lock()) {
        PyObject *type, *value, *traceback;
        // Sets a pending Python error aside, because code run with one set could replace or clear
        // it.
        PyErr_Fetch(&type, &value, &traceback);
        PyRun_SimpleString("import sys\nsys.stdout.flush()\nsys.stderr.flush()\n");
        PyErr_Restore(type, value, traceback);
    }
}

}  // namespace

std::string capture_fd(int fd, const std::function<void()> &body) {
    char path[] = "/tmp/kezpy-capture-XXXXXX";
    int file = mkstemp(path);
    if (file < 0) std::abort();
    flush_all();
    int saved = dup(fd);
    dup2(file, fd);
    body();
    // Must come before the dup2 below, or text still buffered would reach the real stream.
    flush_all();
    dup2(saved, fd);
    close(saved);
    close(file);
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

}  // namespace kezpy_test
