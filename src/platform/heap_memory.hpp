#pragma once
// The process heap's free memory.

namespace velk::platform {

// Hands the heap's free pages back to the system (every allocator arena), so memory freed by a
// large release no longer counts against the process.
void return_free_heap_memory();

}  // namespace velk::platform
