#pragma once
// Small pieces the team operations share.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "daemon/core/log_targets.hpp"
#include "daemon/rpc/replies.hpp"
#include "wire/answer.hpp"
#include "wire/server_message.hpp"

namespace velk::teams {

inline wire::server_message::Error error_reply(std::string message) { return {std::move(message)}; }

// A team request forwarded to a member's node waits as long as any request forwarded to a
// session's node.
inline constexpr std::chrono::seconds kMemberForwardTimeout{10};

// Absent means 60 s; longer waits are cut to one hour.
inline std::uint64_t wait_limit_ms(const std::optional<std::uint64_t>& timeout_ms) {
    if (!timeout_ms) return 60000;
    return *timeout_ms > 3600000 ? 3600000 : *timeout_ms;
}

std::string trim_text(const std::string& s);

}  // namespace velk::teams
