#pragma once

#include <cstdint>

namespace velk::platform {

// The kernel's scheduling attributes for sched_getattr/sched_setattr. This C library declares
// no wrapper, and the kernel's own header clashes with <sched.h>. Older kernels take it too: the
// fields they do not know are zero.
struct KernelSchedAttr {
    std::uint32_t size;
    std::uint32_t sched_policy;
    std::uint64_t sched_flags;
    std::int32_t sched_nice;
    std::uint32_t sched_priority;
    std::uint64_t sched_runtime;
    std::uint64_t sched_deadline;
    std::uint64_t sched_period;
    std::uint32_t sched_util_min;
    std::uint32_t sched_util_max;
};

}  // namespace velk::platform
