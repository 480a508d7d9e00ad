// The pools of isolated interpreters behind PythonPool (pool.cpp).
#ifndef KEZPY_API_POOL_H
#define KEZPY_API_POOL_H

namespace kezpy {
namespace api {

// Ends every pool that has not ended: turns its new calls away, waits for
// those in flight and ends its interpreters, each on its own thread. The
// shut-down of the main interpreter runs it first (set_before_finalize),
// without the main interpreter's lock, which the interpreters' threads take
// to end.
void end_all_pools();

}  // namespace api
}  // namespace kezpy

#endif
