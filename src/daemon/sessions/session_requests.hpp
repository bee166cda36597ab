#pragma once
// The session requests' entries in the handler table.
#include "daemon/sessions/session_needs.hpp"

namespace velk::rpc {
class HandlerTable;
}

namespace velk::sessions {

void register_session_requests(rpc::HandlerTable& table, NeedsOf<SessionNeeds> needs);

}  // namespace velk::sessions
