#pragma once
// GET /notifications: the cluster's durable notifications since a moment, for holders of the
// daemon token or the cluster token.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/host/host_needs.hpp"
#include "daemon/net/router.hpp"

namespace velk::host {

net::Handler make_notifications_handler(NeedsOf<HostNeeds> needs);

// A signed 64-bit decimal with an optional sign; 0 for anything else.
std::int64_t parse_since_ms(const std::optional<std::string>& value);

}  // namespace velk::host
