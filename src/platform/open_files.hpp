#pragma once
// The process's limit on open descriptors. Every socket of the client and peer ports is one; a
// daemon started with the usual soft limit of 1,024 runs out long before its hard limit.
#include <cstdint>

namespace velk::platform {

struct OpenFileLimit {
    std::uint64_t before = 0;  // the soft limit the process was started with
    std::uint64_t now = 0;     // the soft limit in force
    int error = 0;             // errno of a refused raise (0: none)
};

// Raises the soft limit to the hard one (no further than the kernel's nr_open allows).
OpenFileLimit raise_open_file_limit();

// The soft limit in force.
std::uint64_t open_file_limit();

// The descriptors the process has open now (it reads them all: slow with thousands).
std::uint64_t open_descriptor_count();

}  // namespace velk::platform
