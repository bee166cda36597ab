#pragma once
// Memory this process holds but will not read again, handed back before it is freed.
#include <cstddef>
#include <cstdint>

namespace velk {

// Addresses [begin, end) of whole pages.
struct PageSpan {
    std::uintptr_t begin = 0, end = 0;
    bool empty() const { return end <= begin; }
};

// The whole pages inside [begin, begin + size) go back to the system at once; what they held
// reads as zero bytes afterwards. Only for the process's own writable memory that nothing reads
// again (the allocation itself stays, and is freed as usual). Returns the pages that went back.
PageSpan give_back_pages(const void* begin, std::size_t size);

}  // namespace velk
