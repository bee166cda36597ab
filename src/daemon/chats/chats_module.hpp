#pragma once
// Chats: conversations with an agent in a workspace of their own, their transcripts, context
// attachments and replication.
#include <memory>

#include "daemon/chats/chat_needs.hpp"
#include "daemon/core/daemon_module.hpp"

namespace velk::chats {
std::unique_ptr<DaemonModule> make_chats_module(NeedsOf<ChatNeeds> needs);
}
