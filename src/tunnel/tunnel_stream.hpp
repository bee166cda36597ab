#pragma once
// The one bidirectional byte stream of a tunnel connection, as the stream pumps use it. All of
// its operations but close() run on executor().
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/awaitable.hpp"

namespace velk::tunnel {

struct StreamRead {
    std::size_t n = 0;  // 0 with no error: the other end finished its side
    std::string error;
};

class TunnelStream {
public:
    virtual ~TunnelStream() = default;
    virtual boost::asio::any_io_executor executor() const = 0;
    // At most `size` bytes once some are there.
    virtual boost::asio::awaitable<StreamRead> read_some(char* data, std::size_t size) = 0;
    // Queues all of `a` then `b`, waiting while much is still unacknowledged; false once the
    // stream can no longer send.
    virtual boost::asio::awaitable<bool> write(std::string_view a, std::string_view b) = 0;
    // Ends the sending direction gracefully once everything queued is sent.
    virtual void finish() = 0;
    // Ends the whole connection with an application close code and reason; from any thread.
    virtual void close(std::uint64_t code, std::string reason) = 0;
    // Ends the connection with code 0 and `reason` once the stream has ended both ways.
    virtual void close_when_idle(std::string reason) = 0;
};

}  // namespace velk::tunnel
