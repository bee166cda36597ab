#include "daemon/host/local_addrs.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "daemon/core/log.hpp"
#include "wire/json/reader.hpp"

namespace velk::host {

namespace {

std::optional<int> octet(std::string_view field) {
    int v = 0;
    auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    if (ec != std::errc() || p != field.data() + field.size() || field.empty() || v < 0 || v > 255) return std::nullopt;
    return v;
}

// The dot-separated field after `prefix`, as a number 0..255.
std::optional<int> second_field(std::string_view address, std::string_view prefix) {
    if (!address.starts_with(prefix)) return std::nullopt;
    auto rest = address.substr(prefix.size());
    return octet(rest.substr(0, rest.find('.')));
}

bool is_ipv4_text(const std::string& text) {
    in_addr a{};
    return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

struct Collected {
    std::vector<std::string> list;
    std::set<std::string> seen;
    void add(const std::string& a) {
        if (seen.insert(a).second) list.push_back(a);
    }
};

std::optional<json::Value> parse_status(const std::optional<std::string>& status) {
    if (!status) return std::nullopt;
    try {
        return json::parse(*status);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::string> container_probe_addresses() {
    std::vector<std::string> out;
    for (const char* target : {"172.17.0.1", "10.0.0.1", "192.168.0.1"}) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(80);
        ::inet_pton(AF_INET, target, &to.sin_addr);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
            char buf[INET_ADDRSTRLEN];
            if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) && !std::string_view(buf).starts_with("127.")) {
                out.emplace_back(buf);
            }
        }
        ::close(fd);
    }
    return out;
}

}  // namespace

int local_address_rank(std::string_view a) {
    if (a.starts_with("127.")) return 3;
    if (auto f = second_field(a, "100."); f && *f >= 64) return 0;
    if (auto f = second_field(a, "172."); f && *f >= 16 && *f <= 31) return 2;
    if (auto f = second_field(a, "10."); f && (*f == 42 || *f == 43)) return 2;
    return 1;
}

bool running_in_container() {
    struct stat st {};
    if (::stat("/.dockerenv", &st) == 0) return true;
    std::ifstream in("/proc/1/cgroup");
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    auto text = ss.str();
    return text.find("docker") != std::string::npos || text.find("containerd") != std::string::npos;
}

std::vector<std::string> local_ipv4_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (auto* p = list; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
        auto* sin = reinterpret_cast<sockaddr_in*>(p->ifa_addr);
        char buf[INET_ADDRSTRLEN];
        if (!::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) continue;
        std::string_view a(buf);
        if (a.starts_with("127.") || a.starts_with("169.254.")) continue;
        out.emplace_back(a);
    }
    ::freeifaddrs(list);
    return out;
}

std::vector<std::string> rank_local_addresses(const std::optional<std::string>& tailscale_status,
                                              const std::vector<std::string>& interface_addresses,
                                              const std::vector<std::string>& probe_addresses) {
    Collected c;
    if (auto doc = parse_status(tailscale_status); doc && doc->kind() == json::Kind::Object) {
        if (auto* self = doc->find("Self"); self && self->kind() == json::Kind::Object) {
            if (auto* ips = self->find("TailscaleIPs"); ips && ips->kind() == json::Kind::Array) {
                for (const auto& ip : ips->as_array()) {
                    if (ip.kind() == json::Kind::String && is_ipv4_text(ip.as_string())) c.add(ip.as_string());
                }
            }
        }
    }
    for (const auto& a : interface_addresses) c.add(a);
    for (const auto& a : probe_addresses) c.add(a);
    c.add("127.0.0.1");
    std::stable_sort(c.list.begin(), c.list.end(), [](const std::string& x, const std::string& y) {
        return local_address_rank(x) < local_address_rank(y);
    });
    return c.list;
}

std::optional<std::string> tailscale_dns_name(const std::optional<std::string>& tailscale_status) {
    auto doc = parse_status(tailscale_status);
    if (!doc || doc->kind() != json::Kind::Object) return std::nullopt;
    auto* self = doc->find("Self");
    if (!self || self->kind() != json::Kind::Object) return std::nullopt;
    auto* name = self->find("DNSName");
    if (!name || name->kind() != json::Kind::String) return std::nullopt;
    std::string n = name->as_string();
    while (!n.empty() && n.back() == '.') n.pop_back();
    if (n.empty()) return std::nullopt;
    return n;
}

boost::asio::awaitable<std::vector<std::string>> detect_local_addresses(bool tls_on,
                                                                        TailscaleStatusFn tailscale_status) {
    std::optional<std::string> status;
    if (tailscale_status) status = co_await tailscale_status();
    std::vector<std::string> probes;
    if (running_in_container()) probes = container_probe_addresses();
    auto list = rank_local_addresses(status, local_ipv4_addresses(), probes);
    if (tls_on && tailscale_status) {
        if (auto name = tailscale_dns_name(co_await tailscale_status());
            name && std::find(list.begin(), list.end(), *name) == list.end()) {
            list.insert(list.begin(), *name);
        }
    }
    std::string joined;
    for (const auto& a : list) joined += (joined.empty() ? "" : ", ") + a;
    log::debug("velk_daemon", "detected local addresses", {{"count", list.size()}, {"addresses", "[" + joined + "]"}});
    co_return list;
}

}  // namespace velk::host
