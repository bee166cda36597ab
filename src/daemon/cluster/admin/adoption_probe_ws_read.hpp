/*
 * Reads one WebSocket message against a caller's deadline and turns the stream's error codes into
 * the Read outcomes the conversation branches on. Failures come back as values, not exceptions,
 * because some callers carry on without a reply while authentication gives up.
 */
#pragma once
// Reading one frame on the probe's socket; instantiated in adoption_probe_plain_read.cpp and
// adoption_probe_tls_read.cpp.
#include <boost/asio/redirect_error.hpp>

#include "daemon/cluster/admin/adoption_probe_ws.hpp"

namespace velk::cluster::admin::probe_detail {

template <typename Ws>
boost::asio::awaitable<std::pair<Read, std::string>> BeastProbeSocket<Ws>::read_frame(
    std::chrono::steady_clock::time_point deadline) {
    namespace beast = boost::beast;
    beast::flat_buffer buffer;
    // A caller passes the same deadline for several frames: with 50 s allowed and 20 s spent, this
    // read gets 30 s, so unrelated messages cannot stretch the wait.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return std::pair{Read::timed_out, std::string()};
    beast::get_lowest_layer(ws_).expires_after(left);
    boost::system::error_code ec;
    co_await ws_.async_read(buffer, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == beast::error::timeout) co_return std::pair{Read::timed_out, std::string()};
    if (ec == beast::websocket::error::closed || ec == boost::asio::error::eof)
        co_return std::pair{Read::closed, std::string()};
    if (ec) co_return std::pair{Read::error, ec.message()};
    if (!ws_.got_text()) co_return std::pair{Read::text, std::string()};
    co_return std::pair{Read::text, beast::buffers_to_string(buffer.data())};
}

}  // namespace velk::cluster::admin::probe_detail
