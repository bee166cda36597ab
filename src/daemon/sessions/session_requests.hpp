#pragma once
// The session requests' entries in the handler table.
namespace velk::rpc {
class HandlerTable;
}

namespace velk::sessions {

void register_session_requests(rpc::HandlerTable& table);

}  // namespace velk::sessions
