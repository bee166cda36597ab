#pragma once
// GET /clients/{kind}/{platform}: one staged client artifact over plain HTTP, resumable with an
// open-ended byte range.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "daemon/net/router.hpp"
#include "daemon/update/update_needs.hpp"

namespace velk::update {

net::Handler make_client_artifact_handler(NeedsOf<UpdateNeeds> needs);

// The start of a single "bytes=N-" range inside (0, size); anything else is none.
std::optional<std::uint64_t> parse_range_start(std::optional<std::string_view> range, std::uint64_t size);

}  // namespace velk::update
