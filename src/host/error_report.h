#ifndef KEZPY_HOST_ERROR_REPORT_H
#define KEZPY_HOST_ERROR_REPORT_H

namespace kezpy {

// Prints the pending Python error through sys.excepthook (sys.last_* set, as
// PyErr_Print does) and clears it. Unlike PyErr_Print it never ends the
// process on SystemExit: that is printed like any other error. A hook that
// fails falls back to the built-in display. The caller holds the lock.
void print_and_clear_error();

}  // namespace kezpy

#endif
