#pragma once
// The output of a session of this node, streamed to a peer's subscriber: buffered chunks after
// its resume point first, then the live output, merged into frames of up to 256 KiB. The
// session's program never waits for the stream, as for a local viewer: a stream that falls
// behind catches up from the ring, and a resume point or a lag the ring can no longer fill is
// told to the subscriber, never skipped.

#include <cstdint>
#include <memory>
#include <optional>

#include "daemon/cluster/node/cluster_node.hpp"
#include "util/awaitable.hpp"

#include "daemon/core/broadcast.hpp"
#include "daemon/sessions/output_stream.hpp"

namespace velk::sessions {
class SessionAttachments;
class SessionLookups;
}  // namespace velk::sessions

namespace velk::cluster {

// Merging stops once a frame holds this much.
inline constexpr std::size_t kRelayFrameLimit = 256 * 1024;

// Streams `output` of session `session_id`, whose receiver `rx` was subscribed before anything
// after `from_seq` was published or read from the ring; its end goes last, once.
boost::asio::awaitable<void> relay_output(Uuid session_id, std::shared_ptr<sessions::SessionOutput> output,
                                          BroadcastReceiver<sessions::OutputChunk> rx,
                                          std::optional<std::uint64_t> from_seq, OutputRelay relay);
// Throws when the session does not run here. An empty chunk (seq 0) goes first, once the
// stream is subscribed; the peer's followers count in `attachments` while it lasts.
boost::asio::awaitable<void> relay_session_output(std::shared_ptr<const sessions::SessionLookups> lookups,
                                                  std::shared_ptr<sessions::SessionAttachments> attachments,
                                                  Uuid session_id, std::optional<std::uint64_t> from_seq,
                                                  OutputRelay relay);

}  // namespace velk::cluster
