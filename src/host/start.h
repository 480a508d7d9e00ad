#ifndef KEZPY_HOST_START_H
#define KEZPY_HOST_START_H

namespace kezpy {

// Starts the interpreter as start-up does (symbols made global, no signal
// handlers, no fault handler) when none runs; the calling thread then holds
// the lock. Does nothing while an interpreter runs.
void start_interpreter_if_stopped();

}  // namespace kezpy

#endif
