/*
 * Decides how long an accept loop waits after a failed accept, and logs the failure at a limited
 * rate. An error of one connection costs no wait; a shortage of descriptors or memory first sheds
 * an unauthenticated connection from the shared budget, and otherwise waits with growing pauses;
 * other errors get a fixed pause. The function only returns the pause, so the caller has to do the
 * waiting.
 */
#include "daemon/net/accept_failures.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>

#include "daemon/core/log.hpp"

namespace velk::net {

namespace asio = boost::asio;

namespace {

constexpr auto kLogInterval = std::chrono::seconds(10);

// Errors that concern only the one connection being accepted.
bool per_connection(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
           ec == asio::error::connection_reset;
}

}  // namespace

AcceptFailures::AcceptFailures(AcceptFailureLog log, std::shared_ptr<PreAuthBudget> budget,
                               std::chrono::milliseconds failed_pause)
    : log_(std::move(log)), budget_(std::move(budget)), failed_pause_(failed_pause) {}

// Covers the process and system-wide descriptor limits as well as exhausted buffers and memory,
// since closing a connection can relieve each of them.
bool AcceptFailures::out_of_descriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// `last` moves only when a line is allowed, so suppressed failures do not prolong the silence:
// calls at 0, 4 and 12 seconds log at 0 and 12.
bool AcceptFailures::due(std::optional<std::chrono::steady_clock::time_point>& last) {
    const auto now = std::chrono::steady_clock::now();
    if (last && now - *last < kLogInterval) return false;
    last = now;
    return true;
}

std::chrono::milliseconds AcceptFailures::after(const boost::system::error_code& ec) {
    if (per_connection(ec)) return std::chrono::milliseconds(0);
    if (out_of_descriptors(ec)) {
        // Shortages and other failures have separate timestamps, so one kind does not silence the
        // other.
        if (due(shortage_logged_)) {
            if (log_.addr.empty())
                log::warn(log_.target, log_.short_of_descriptors,
                          {{"error", ec.message()}, {"unauthenticated", budget_->count()}});
            else
                log::warn(log_.target, log_.short_of_descriptors,
                          {{"addr", log_.addr}, {"error", ec.message()}, {"unauthenticated", budget_->count()}});
        }
        // Room is made by the oldest connection that has not authenticated; while there is none,
        // the descriptors are held elsewhere and the loop waits longer each time.
        if (budget_->shed_oldest()) return kShortestPause;
        // The current pause is returned and the doubled one stored for next time: 100 ms now, then
        // 200 ms, up to kLongestPause.
        const auto pause = shortage_pause_;
        shortage_pause_ = std::min(shortage_pause_ * 2, kLongestPause);
        return pause;
    }
    if (due(failure_logged_)) {
        if (log_.addr.empty())
            log::error(log_.target, log_.failed, {{"error", ec.message()}});
        else
            log::error(log_.target, log_.failed, {{"addr", log_.addr}, {"error", ec.message()}});
    }
    return failed_pause_;
}

}  // namespace velk::net
