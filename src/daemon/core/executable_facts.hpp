#pragma once
// Facts about the running executable, set at start-up: its digest once known (see ExeDigest) and
// its build date.
#include <string>

#include "daemon/core/exe_digest.hpp"

namespace velk {

struct ExecutableFacts {
    ExeDigest daemon_hash;
    std::string build_date;
};

}  // namespace velk
