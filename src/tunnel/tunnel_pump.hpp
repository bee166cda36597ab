#pragma once
// The two tasks that turn a tunnel connection's byte stream into message queues: the read pump
// decodes frames into the inbound queue (answering pings), the write pump encodes what the
// queue's senders put on the outbound one. Each queue holds at most 16 items.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "tunnel/tunnel_endpoint.hpp"
#include "tunnel/tunnel_frame.hpp"
#include "util/awaitable.hpp"

namespace velk::tunnel {

inline constexpr std::size_t kTunnelQueueCapacity = 16;

struct TunnelInbound {
    enum class Kind { frame, error, end } kind = Kind::end;
    TunnelFrame frame;
    std::string error;
};

class TunnelMessageStream {
public:
    virtual ~TunnelMessageStream() = default;
    // The next received item; `end` for good once the read pump stopped.
    virtual boost::asio::awaitable<TunnelInbound> receive() = 0;
    // Waits for room; throws velk::Error "tunnel closed" once the write pump is gone.
    virtual boost::asio::awaitable<void> send(TunnelFrame frame) = 0;
    // Nothing more to send: once the read pump is done too, a Close goes out and the sending
    // direction is finished.
    virtual void finish_sending() = 0;
    // Ends the connection at once.
    virtual void abort() = 0;
    // The largest payload accepted from now on; a larger one ends reading with an error.
    virtual void set_read_limit(std::uint64_t bytes) = 0;
    virtual boost::asio::any_io_executor executor() const = 0;
    virtual const TunnelConnection& connection() const = 0;
};

std::shared_ptr<TunnelMessageStream> spawn_stream_pumps(TunnelConnection connection);

}  // namespace velk::tunnel
