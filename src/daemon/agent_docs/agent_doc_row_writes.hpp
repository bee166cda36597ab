#pragma once
// The writes of the stored agent documents and assets that follow the replicated state, one at a time.
#include "daemon/core/serial_row_writes.hpp"

namespace velk::agent_docs {

class AgentDocRowWrites : public SerialRowWrites {};

}  // namespace velk::agent_docs
