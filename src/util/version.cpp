#include "util/version.hpp"

namespace velk {

// Weak, so that a test build of the same sources can report a later version.
__attribute__((weak)) std::string_view daemon_version() { return VELK_VERSION; }

}  // namespace velk
