#pragma once
// The capture of one chat's agent output: every line becomes a transcript entry, is replicated
// and pushed to every client with the freshly loaded chat. It reads a lossless receiver: no
// line is ever skipped, however fast the agent writes. The chat's session starts it and hears
// back from it through one channel: where the agent's turn may have been left open.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "daemon/chats/chat_runtime.hpp"
#include "daemon/core/broadcast.hpp"
#include "daemon/sessions/output_stream.hpp"
#include "wire/session.hpp"

namespace velk {
struct DaemonContext;
}

namespace velk::chats {

// The agent process of `session_id` ended (its end was output `seq`), or, with no session, the
// output itself ended: a reply may be left open.
struct CaptureEnd {
    std::optional<Uuid> session_id;
    std::uint64_t seq = 0;
};
// Awaited before the capture goes on; `aborted` is the capture's own stop flag.
using CaptureEnded = std::function<boost::asio::awaitable<void>(CaptureEnd end, std::shared_ptr<std::atomic<bool>> aborted)>;

// Runs until the session's output ends.
ChatTask spawn_capture_task(std::shared_ptr<DaemonContext> state, Uuid chat_id, wire::AgentProvider provider,
                            BroadcastReceiver<sessions::OutputChunk> rx, CaptureEnded on_end);

}  // namespace velk::chats
