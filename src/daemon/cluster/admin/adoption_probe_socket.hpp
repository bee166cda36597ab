#pragma once
// The adoption probe's conversation, written once over any WebSocket. The plain and TLS streams
// are instantiated in files of their own (adoption_probe_plain.cpp, adoption_probe_tls.cpp): each
// alone is one of the heaviest instantiations of the build. Only the probe's files include this.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "daemon/cluster/admin/adoption_probe.hpp"
#include "util/awaitable.hpp"

namespace velk::cluster::admin::probe_detail {

inline constexpr auto kConnectLimit = std::chrono::seconds(10);
inline constexpr auto kSendLimit = std::chrono::seconds(10);

struct Failure {
    std::string message;
};

// Outcome of one frame read within the time left.
enum class Read { text, closed, timed_out, error };

class ProbeSocket {
public:
    virtual ~ProbeSocket() = default;
    // A text frame's text (empty for a binary one), or the error's message.
    virtual boost::asio::awaitable<std::pair<Read, std::string>> read_frame(
        std::chrono::steady_clock::time_point deadline) = 0;
    // Throws Failure{prefix + cause} when the text cannot be sent.
    virtual boost::asio::awaitable<void> send_text(std::string text, std::string prefix) = 0;
};

// Authenticates, asks for the remote's peer port and cluster, and sends it InitCluster.
boost::asio::awaitable<ProbeSuccess> converse(Lasting<ProbeSocket> ws, std::shared_ptr<AdminNeeds> state,
                                              ProbeInput in);

std::string bare_host(const std::string& host);

// nullopt: no plain WebSocket could be opened.
boost::asio::awaitable<std::optional<ProbeSuccess>> probe_over_plain(std::shared_ptr<AdminNeeds> state, ProbeInput in);

// Over verified TLS (or the certificate `pinned` names); a failure to connect is one sentence.
boost::asio::awaitable<ProbeOutcome> probe_over_tls(std::shared_ptr<AdminNeeds> state, ProbeInput in,
                                                    std::string pinned);

}  // namespace velk::cluster::admin::probe_detail
