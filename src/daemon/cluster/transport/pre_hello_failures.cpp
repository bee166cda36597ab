/*
 * Hands each failed connection to the line damper under its `source`, with a callback that words
 * the warning once the damper knows how many failures it stands for.
 */
#include "daemon/cluster/transport/pre_hello_failures.hpp"

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

void PreHelloFailures::failed(const asio::any_io_executor& executor, const std::string& source, const std::string& addr,
                              const std::string& why, const std::string& error) {
    // The texts are captured by value: the callback may run when the interval ends, after the
    // caller's strings are gone.
    lines_->note(executor, source, [why, addr, error](std::size_t count) {
        const std::string line = "incoming peer connection failed: " + why;
        if (error.empty())
            log::warn(log_target::cluster_transport, line, {{"addr", addr}, {"count", count}});
        else
            log::warn(log_target::cluster_transport, line, {{"addr", addr}, {"count", count}, {"error", error}});
    });
}

}  // namespace velk::cluster
