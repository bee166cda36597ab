#pragma once
// The version this build of velkd reports ("1.14.2").
#include <string_view>

namespace velk {

std::string_view daemon_version();

}  // namespace velk
