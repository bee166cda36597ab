#pragma once
// The writes of the SSH rows that follow the replicated state, one at a time.
#include "daemon/core/serial_row_writes.hpp"

namespace velk::ssh {

class SshRowWrites : public SerialRowWrites {};

}  // namespace velk::ssh
