#pragma once
// The addresses under which this machine can be reached, most preferred first.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/local_address_list.hpp"
#include "util/awaitable.hpp"

namespace velk::host {

// The Tailscale status document as JSON text, or none when Tailscale cannot be asked.
using TailscaleStatusFn = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// 0 Tailscale (100.64/10 and up to 100.255), 1 ordinary, 2 container networks (172.16/12,
// 10.42, 10.43), 3 loopback.
int local_address_rank(std::string_view address);

bool running_in_container();
// IPv4 interface addresses, without loopback and link-local ones, in listing order.
std::vector<std::string> local_ipv4_addresses();

// Tailscale, interface and container-probe addresses and 127.0.0.1, ranked; with TLS on, the
// Tailscale DNS name in front. Never fails.
boost::asio::awaitable<std::vector<std::string>> detect_local_addresses(bool tls_on,
                                                                        TailscaleStatusFn tailscale_status);

// The pure part of the detection, for the start-up and its tests.
std::vector<std::string> rank_local_addresses(const std::optional<std::string>& tailscale_status,
                                              const std::vector<std::string>& interface_addresses,
                                              const std::vector<std::string>& probe_addresses);
// The Tailscale DNS name of a status document, without trailing dots; none when absent or empty.
std::optional<std::string> tailscale_dns_name(const std::optional<std::string>& tailscale_status);

}  // namespace velk::host
