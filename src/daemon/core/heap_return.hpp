#pragma once
// Freed heap pages go back to the system without a thread of the allocator's own: busy threads
// return them as they allocate, and the daemon's one periodic thread (the host sampler's) calls
// this after each sample, so what a flood freed is returned within a period of the daemon going
// quiet, and a daemon at rest, which frees nothing, does nothing.

namespace velk {

// Returns the pages freed longer ago than the allocator's decay time; nothing on an allocator
// without that control (a sanitizer's).
void return_freed_heap();

}  // namespace velk
