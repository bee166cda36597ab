// Linked into velkd-next: the same daemon, reporting a later release, for the self-update tests.
#include "util/version.hpp"

namespace velk {

std::string_view daemon_version() { return "1.15.0"; }

}  // namespace velk
