#include "daemon/discovery/identify_probe.hpp"

#include "daemon/discovery/identify_attempts.hpp"

namespace velk::discovery {

namespace {

std::optional<identify_detail::HostPort> split_address(const std::string& address) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return std::nullopt;
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return identify_detail::HostPort{host, address.substr(colon + 1)};
}

}  // namespace

boost::asio::awaitable<IdentifyResult> probe_identify(std::string address) {
    auto hp = split_address(address);
    if (!hp) co_return IdentifyResult{};
    if (auto r = co_await identify_detail::websocket_attempt(address, *hp)) co_return *r;
    co_return co_await identify_detail::https_attempt(address, *hp);
}

}  // namespace velk::discovery
