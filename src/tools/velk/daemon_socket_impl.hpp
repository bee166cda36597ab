#pragma once
// The one implementation of DaemonSocket over either stream type; included only by the plain
// and the TLS file.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tools/velk/daemon_socket.hpp"

namespace velk::tool {

template <typename Stream>
class WsDaemonSocket : public DaemonSocket {
public:
    template <typename... Args>
    explicit WsDaemonSocket(Args&&... args) : ws(ioc, std::forward<Args>(args)...) {}

    void write_text(const std::string& text) override {
        ws.text(true);
        ws.write(boost::asio::buffer(text));
    }

    std::string read_text(std::chrono::steady_clock::time_point deadline) override {
        while (true) {
            buffer.clear();
            boost::system::error_code result;
            bool done = false;
            ws.async_read(buffer, [&](boost::system::error_code ec, std::size_t) {
                result = ec;
                done = true;
            });
            ioc.restart();
            auto left = deadline - std::chrono::steady_clock::now();
            ioc.run_for(left > std::chrono::steady_clock::duration::zero() ? left
                                                                           : std::chrono::steady_clock::duration::zero());
            if (!done) throw std::runtime_error("timed out waiting for velkd");
            if (result) throw std::runtime_error("connection to velkd lost: " + result.message());
            if (ws.got_text()) return boost::beast::buffers_to_string(buffer.data());
        }
    }

    boost::asio::io_context ioc;
    Stream ws;
    boost::beast::flat_buffer buffer;
};

}  // namespace velk::tool
