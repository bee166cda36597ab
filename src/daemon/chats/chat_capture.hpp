#pragma once
// The capture of one chat's agent output: every line becomes a transcript entry, is replicated
// and pushed to every client with the freshly loaded chat. It reads a lossless receiver: no
// line is ever skipped, however fast the agent writes. The chat's session starts it; the capture
// writes through the store and tells the session, through one channel, what the session acts on.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>

#include "daemon/chats/chat_needs.hpp"
#include "daemon/chats/chat_runtime.hpp"
#include "daemon/core/broadcast.hpp"
#include "daemon/sessions/output_stream.hpp"
#include "util/awaitable.hpp"
#include "wire/chat.hpp"

namespace velk::chats {

// The chat's current agent process finished its turn: the reply is ready. `chat` as stored then.
struct ReplyReady {
    wire::ChatInfo chat;
};
// That process ended (its end was output `seq`): a reply may be left open, unless a newer
// process took over since.
struct AgentStopped {
    Uuid session_id;
    std::uint64_t seq = 0;
};
// The agent refused the conversation it was told to resume: the stored id must go.
struct ConversationRejected {};
// The session's output itself ended: a reply may be left open.
struct OutputEnded {};
using CaptureEvent = std::variant<ReplyReady, AgentStopped, ConversationRejected, OutputEnded>;
// Awaited before the capture goes on; `aborted` is the capture's own stop flag.
using CaptureEvents =
    std::function<boost::asio::awaitable<void>(CaptureEvent event, std::shared_ptr<std::atomic<bool>> aborted)>;

// Runs on `executor` until the session's output ends.
ChatTask spawn_capture_task(TaskScope& tasks, boost::asio::any_io_executor executor, std::shared_ptr<ChatNeeds> state,
                            Uuid chat_id, wire::AgentProvider provider, BroadcastReceiver<sessions::OutputChunk> rx,
                            CaptureEvents tell_session);

}  // namespace velk::chats
