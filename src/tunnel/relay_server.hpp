#pragma once
// velk-relay's server, over UDP: endpoints register under their endpoint id, and a dialler's
// QUIC packets for that id go to the registered endpoint and its answers back. The relay only
// forwards: what flows is QUIC between the two ends, which the relay cannot read or alter
// unnoticed.
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velk::tunnel {

class RelayServer {
public:
    using Log = std::function<void(const std::string&)>;
    // Binds host:port (0: any free port) and serves on `executor`, which must be single-threaded
    // (an io_context run by one thread, or a strand). `log` hears of every dialler the relay
    // starts forwarding for and every endpoint it tells the address of. Throws when it cannot bind.
    static std::shared_ptr<RelayServer> start(boost::asio::any_io_executor executor, const std::string& host,
                                              std::uint16_t port, Log log = {});
    virtual ~RelayServer() = default;
    virtual std::uint16_t port() const = 0;
    virtual void stop() = 0;
};

}  // namespace velk::tunnel
