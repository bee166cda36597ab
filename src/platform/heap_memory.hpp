#pragma once
// The process heap's free memory.

namespace velk::platform {

// First thing in main: when the process was not started with its heap tuned for a long run,
// starts it again, once, with the same arguments and the heap tuned. Returns when it was (or
// cannot be restarted: it then runs as it is). The environment programs started later inherit
// is the one the process was given.
void start_with_tuned_heap(char** argv);

// Set once at start, before other threads run: large buffers (a flood's frames and batches) are
// mapped on their own and unmapped when freed, so the heap shrinks back once a burst has passed,
// and there are allocator arenas enough that busy threads do not queue for each other's.
void configure_heap_for_bursts();

// Hands the heap's free pages back to the system (every allocator arena), so memory freed by a
// large release no longer counts against the process.
void return_free_heap_memory();

}  // namespace velk::platform
