#pragma once
// What an accept loop does when an accept fails, shared by the client and the peer port: an
// error of the one connection being accepted is passed over; running out of descriptors sheds
// the oldest connection that has not authenticated and backs off while none can be shed; any
// other error pauses the loop. Each kind is logged at most once per interval while it lasts.
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/net/pre_auth_budget.hpp"

namespace velk::net {

struct AcceptFailureLog {
    std::string_view target;
    std::string_view short_of_descriptors;  // warning, with `error` and `unauthenticated`
    std::string_view failed;                // error, with `error`
    std::string addr;                       // the listening address, as field `addr` when set
};

class AcceptFailures {
public:
    AcceptFailures(AcceptFailureLog log, std::shared_ptr<PreAuthBudget> budget, std::chrono::milliseconds failed_pause);

    // How long to wait before the next accept after `ec` failed one (zero: at once).
    std::chrono::milliseconds after(const boost::system::error_code& ec);
    // A connection was accepted: the next shortage starts its back-off afresh.
    void accepted() { shortage_pause_ = kShortestPause; }

    static bool out_of_descriptors(const boost::system::error_code& ec);

    static constexpr auto kShortestPause = std::chrono::milliseconds(20);
    static constexpr auto kLongestPause = std::chrono::milliseconds(1000);

private:
    bool due(std::optional<std::chrono::steady_clock::time_point>& last);

    AcceptFailureLog log_;
    std::shared_ptr<PreAuthBudget> budget_;
    std::chrono::milliseconds failed_pause_;
    std::chrono::milliseconds shortage_pause_ = kShortestPause;
    std::optional<std::chrono::steady_clock::time_point> shortage_logged_, failure_logged_;
};

}  // namespace velk::net
