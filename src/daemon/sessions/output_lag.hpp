#pragma once
// What a client that fell behind a session's output is told, and what is logged of it: one notice
// and one line for every reader of a session's output, this node's own or another node's.
#include <cstdint>
#include <string>

#include "daemon/core/repeated_warning.hpp"
#include "util/uuid.hpp"
#include "wire/server_message.hpp"

namespace velk::sessions {

// The output_lagged notice; `skipped`: the chunks the reader lost.
wire::ServerMessage output_lagged_notice(const Uuid& session_id, std::uint64_t skipped);
void log_output_lag(const Uuid& session_id, const RepeatedWarning::Burst& burst);

}  // namespace velk::sessions
