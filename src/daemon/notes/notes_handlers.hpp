#pragma once
// The local answer to a notes request (the dispatcher has already routed it to this node).
namespace velk::rpc {
class HandlerTable;
}

namespace velk::notes {

// The notes requests and the notes settings, one handler each.
void register_notes_handlers(rpc::HandlerTable& table);

}  // namespace velk::notes
