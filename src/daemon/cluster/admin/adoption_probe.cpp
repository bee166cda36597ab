#include "daemon/cluster/admin/adoption_probe.hpp"

#include <boost/asio/ip/address.hpp>

#include <cctype>

#include "daemon/cluster/admin/admin_node.hpp"
#include "daemon/cluster/admin/adoption_probe_socket.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/runtime.hpp"

namespace velk::cluster::admin {

namespace asio = boost::asio;

std::string probe_detail::bare_host(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::string normalize_fingerprint(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ':' || c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out.size() == 64 ? out : std::string();
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost") return true;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(probe_detail::bare_host(host), ec);
    return !ec && address.is_loopback();
}

asio::awaitable<std::map<Uuid, std::string>> certificates_to_hand_on(std::shared_ptr<AdminNeeds> state) {
    if (auto node = running_node(*state)) co_return node->trust().to_hand_on();
    auto config = state->config->get();
    std::optional<std::string> cert;
    if (config->tls_cert && config->tls_key) cert = config->tls_cert;
    std::optional<Uuid> own = config->cluster ? config->cluster->node_id : std::nullopt;
    auto job = [db = state->database, cert = std::move(cert), own] {
        try {
            return cluster::certificates_to_hand_on(db.get(), cert, own);
        } catch (const std::exception& e) {
            log::warn(kAdminTarget, "adoption: the certificates of the members are unknown", {{"error", e.what()}});
            return MemberCertificates{};
        }
    };
    co_return co_await run_blocking(std::move(job));
}

asio::awaitable<ProbeOutcome> adoption_probe(std::shared_ptr<AdminNeeds> state, ProbeInput in) {
    std::string pinned;
    if (in.tls_fingerprint) {
        pinned = normalize_fingerprint(*in.tls_fingerprint);
        if (pinned.empty()) co_return "invalid certificate fingerprint: expected 64 hexadecimal digits (SHA-256)";
    }
    try {
        if (in.allow_plain_ws || is_loopback_host(in.remote_ip))
            if (auto done = co_await probe_detail::probe_over_plain(state, in)) co_return *done;
        co_return co_await probe_detail::probe_over_tls(state, in, pinned);
    } catch (const probe_detail::Failure& f) {
        co_return f.message;
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
}

}  // namespace velk::cluster::admin
