#pragma once
// The local answer to a notes request (the dispatcher has already routed it to this node).
#include "daemon/notes/notes_needs.hpp"

namespace velk::rpc {
class HandlerTable;
}

namespace velk::notes {

// The notes requests and the notes settings, one handler each.
void register_notes_handlers(rpc::HandlerTable& table, NeedsOf<NotesNeeds> needs);

}  // namespace velk::notes
