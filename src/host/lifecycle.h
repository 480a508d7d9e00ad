// The lifecycle of the one interpreter (lifecycle.cpp): what the converters
// need of it beside the exported entry points.
#ifndef KEZPY_HOST_LIFECYCLE_H
#define KEZPY_HOST_LIFECYCLE_H

namespace kezpy {

// Starts the interpreter as start-up does (symbols made global, no signal
// handlers, no fault handler) when none runs; the calling thread then holds
// the lock. Does nothing while an interpreter runs.
void start_interpreter_if_stopped();

}  // namespace kezpy

#endif
