/*
 * Rounds a byte range inward to whole pages and has the kernel drop their contents.
 */
#include "util/memory_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace velk {

PageSpan give_back_pages(const void* begin, std::size_t size) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(begin);
    // The start rounds up and the end down, so partly covered pages stay: with 4096-byte pages,
    // 5000 to 13000 becomes 8192 to 12288.
    const PageSpan span{(at + page - 1) & ~(page - 1), (at + size) & ~(page - 1)};
    if (span.empty()) return {};
    ::madvise(reinterpret_cast<void*>(span.begin), span.end - span.begin, MADV_DONTNEED);
    return span;
}

}  // namespace velk
