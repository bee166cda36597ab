#include "daemon/discovery/mdns_announcement.hpp"

#include <unistd.h>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/discovery/lan_source.hpp"
#include "daemon/discovery/mdns_interfaces.hpp"
#include "daemon/net/listener.hpp"
#include "util/uuid.hpp"

namespace velk::discovery {

namespace {

std::string instance_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return Uuid::new_v4().to_string();
    std::string name(buf);
    // One DNS label: the host's first label.
    name = name.substr(0, name.find('.'));
    return name.empty() ? Uuid::new_v4().to_string() : name;
}

}  // namespace

std::unique_ptr<MdnsAdvertiser> announce_daemon(const std::string& bind, std::uint16_t port,
                                                const std::optional<std::string>& node_id) {
    // The host is named as the instance: devbox.local. for devbox.
    const std::string instance = instance_name();
    std::unique_ptr<MdnsAdvertiser> advertiser;
    try {
        // No interface to join the group on (none is up, or VELKD_MDNS_INTERFACES names none):
        // nothing would be heard or answered, and no thread waits for it.
        if (multicast_interfaces().empty()) {
            log::debug(log_target::mdns, "mDNS has no interface to announce on");
            return nullptr;
        }
        // A bind address the listener cannot take either: no address takes connections.
        boost::asio::ip::address client_address = boost::asio::ip::address_v4::loopback();
        try {
            client_address = net::parse_listen_addr(net::listen_addr(bind, port)).address();
        } catch (const std::exception&) {
        }
        advertiser = MdnsAdvertiser::start(instance, client_address);
    } catch (const std::exception& e) {
        log::warn(log_target::mdns, "mDNS init failed", {{"error", e}});
        return nullptr;
    }
    int registered = 0;
    for (const char* type : kMdnsServiceTypes) {
        MdnsService a;
        a.service_type = type;
        a.instance = instance;
        a.port = port;
        // Kept under every name the service may take, so browsers of ours still tell nodes apart.
        if (node_id) a.txt.push_back({"node_id", *node_id});
        try {
            advertiser->register_service(std::move(a));
        } catch (const std::exception& e) {
            log::warn(log_target::mdns, "mDNS registration failed", {{"service_type", type}, {"error", e}});
            continue;
        }
        ++registered;
        log::info(log_target::mdns, "mDNS service registered as " + instance, {{"service_type", type}, {"port", port}});
    }
    if (registered == 0) return nullptr;
    return advertiser;
}

}  // namespace velk::discovery
