/*
 * Backs the cancel signal with an atomic flag and an eventfd, and sends each published value
 * through one serializer to the context's sink, if it has one.
 */
#include "daemon/agents/openrouter/openrouter_context.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "util/error.hpp"

namespace velk::agents::openrouter {

CancelSignal::CancelSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) throw Error("failed to create the cancel signal");
}

void CancelSignal::fire() {
    // Only the first call writes. The flag is set before the descriptor becomes readable, so a
    // poller it wakes finds fired() true.
    if (fired_.exchange(true, std::memory_order_acq_rel)) return;
    std::uint64_t one = 1;
    while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void OpenRouterContext::publish_line(const json::Value& line) const {
    if (publish) publish(to_sorted_text(line));
}

void OpenRouterContext::publish_message(const json::Value& message) const { publish_line(message_line(message)); }

void OpenRouterContext::publish_error(const std::string& message) const { publish_line(error_line(message)); }

bool OpenRouterContext::team_member() const { return lookup_env_alias(env, "TEAM_ID").has_value(); }

}  // namespace velk::agents::openrouter
