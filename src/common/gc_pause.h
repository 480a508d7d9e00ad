// Pauses the interpreter's cyclic garbage collector for a scope and restores
// its previous state. A conversion runs no Python code of its own, so pausing
// costs nothing; without it, making a million lists runs the collector over
// and over, and finalizers of unrelated objects could run mid-conversion.
#ifndef KEZPY_COMMON_GC_PAUSE_H
#define KEZPY_COMMON_GC_PAUSE_H

#include <Python.h>

namespace kezpy {

class gc_pause {
public:
    gc_pause() noexcept;
    ~gc_pause();
    gc_pause(const gc_pause &) = delete;
    gc_pause &operator=(const gc_pause &) = delete;

private:
    int was_enabled_;
};

}  // namespace kezpy

#endif
