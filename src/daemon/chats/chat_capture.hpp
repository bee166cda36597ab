#pragma once
// The capture of one chat's agent output: every line becomes a transcript entry, is replicated
// and pushed to every client with the freshly loaded chat. It reads a lossless receiver: no
// line is ever skipped, however fast the agent writes.
#include <memory>

#include "daemon/chats/chat_runtime.hpp"
#include "daemon/core/broadcast.hpp"
#include "daemon/sessions/output_stream.hpp"
#include "wire/session.hpp"

namespace velk {
struct DaemonContext;
}

namespace velk::chats {

// Runs until the session's output ends; `runtime` holds the chat's lock, taken to close a reply
// whose agent process ended.
ChatTask spawn_capture_task(std::shared_ptr<DaemonContext> state, std::weak_ptr<ChatRuntime> runtime, Uuid chat_id,
                            wire::AgentProvider provider, BroadcastReceiver<sessions::OutputChunk> rx);

}  // namespace velk::chats
