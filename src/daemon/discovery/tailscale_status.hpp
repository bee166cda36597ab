#pragma once
// Tailscale's status document: from its local interface, else from its command-line program.

#include <optional>
#include <string>

#include "util/awaitable.hpp"
#include "wire/json/value.hpp"

namespace velk::discovery {

struct TailscaleStatus {
    std::optional<json::Value> document;  // set on success
    std::string text;                     // the document's JSON text, or the error text
};

boost::asio::awaitable<TailscaleStatus> tailscale_status();

}  // namespace velk::discovery
