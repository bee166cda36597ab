#pragma once
// Sending one text frame on the probe's socket; instantiated in adoption_probe_plain_write.cpp and
// adoption_probe_tls_write.cpp.
#include <boost/asio/redirect_error.hpp>

#include "daemon/cluster/admin/adoption_probe_ws.hpp"

namespace velk::cluster::admin::probe_detail {

template <typename Ws>
boost::asio::awaitable<void> BeastProbeSocket<Ws>::send_text(std::string text, std::string prefix) {
    boost::beast::get_lowest_layer(ws_).expires_after(kSendLimit);
    boost::system::error_code ec;
    ws_.text(true);
    co_await ws_.async_write(boost::asio::buffer(text), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) throw Failure{prefix + ec.message()};
}

}  // namespace velk::cluster::admin::probe_detail
