// The lifecycle of the one interpreter (lifecycle.cpp): what the converters
// need of it beside the exported entry points.
#ifndef KEZPY_HOST_LIFECYCLE_H
#define KEZPY_HOST_LIFECYCLE_H

namespace kezpy {

// Starts the interpreter when none runs, through the same start-up as
// py_initialize (streams, statements, the starting thread's state recorded
// for shut-down, the lock released), but for the trace line; the calling
// thread then takes the lock with PyGILState_Ensure and goes on holding it.
// Does nothing while an interpreter runs.
void start_interpreter_if_stopped();

}  // namespace kezpy

#endif
