#include "platform/heap_memory.hpp"

#include <malloc.h>

namespace velk::platform {

void return_free_heap_memory() { ::malloc_trim(0); }

}  // namespace velk::platform
