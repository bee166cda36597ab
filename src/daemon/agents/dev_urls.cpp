/*
 * Finds the address of a development server in a session's output and records the URLs that lead
 * to it in the session's record. The spawned coroutine takes output chunks one by one, searches
 * them for host and port, combines the port with this node's addresses and hands the result to
 * change_record as an edit. The only state kept between chunks is the port acted on last, which is
 * local to that coroutine. Apart from it, the helpers work from their arguments and the node's
 * current interface addresses.
 */
#include "daemon/agents/dev_urls.hpp"

#include <algorithm>

#include "daemon/agents/pattern.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/host/local_addrs.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/sessions/session_record_edits.hpp"

namespace velk::agents {

namespace asio = boost::asio;

namespace {

// Group 1 is the host and group 2 the port; the scheme is optional and not captured. An IPv6 host
// keeps its brackets, so it can be put into a URL unchanged.
const Pattern& dev_server_re() {
    static const Pattern p(
        R"((?:https?://)?(localhost|0\.0\.0\.0|127\.0\.0\.1|\d{1,3}(?:\.\d{1,3}){3}|\[[0-9a-fA-F:]+\]):(\d{2,5}))",
        "dev-server host:port regex is valid");
    return p;
}
// Matches terminal control sequences such as colour changes. A program may print the port in bold,
// which puts a sequence between the colon and the digits and would hide the address from the
// search.
const Pattern& escape_re() {
    static const Pattern p(R"(\x1b\[[0-9;?]*[ -/]*[@-~])", "ansi regex is valid");
    return p;
}

// The decimal part after `prefix` up to the next "." (an optional leading "+"), 0..255.
std::optional<unsigned> octet_after(std::string_view address, std::string_view prefix) {
    if (!address.starts_with(prefix)) return std::nullopt;
    std::string_view rest = address.substr(prefix.size());
    rest = rest.substr(0, rest.find('.'));
    if (rest.starts_with('+')) rest.remove_prefix(1);
    // Three digits at most keep the sum below 1000, so it cannot overflow before the range check.
    if (rest.empty() || rest.size() > 3) return std::nullopt;
    unsigned v = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    return v;
}

// The URLs are compared in order, which works because build_dev_server_info lists them in a fixed
// order. A session without a recorded server always differs.
bool same_info(const std::optional<wire::DevServerInfo>& a, const wire::DevServerInfo& b) {
    if (!a || a->port != b.port || a->bound_host != b.bound_host || a->urls.size() != b.urls.size()) return false;
    for (std::size_t i = 0; i < b.urls.size(); ++i) {
        if (a->urls[i].kind != b.urls[i].kind || a->urls[i].url != b.urls[i].url) return false;
    }
    return true;
}

// Runs until the output closes, the records object is gone or the session is not found. It holds
// the records weakly, so waiting for output does not keep them alive.
asio::awaitable<void> watch_dev_server(std::weak_ptr<sessions::SessionRecordEdits> weak, Uuid session_id,
                                       BroadcastReceiver<sessions::OutputChunk> rx) {
    std::optional<std::uint16_t> acted_port;
    for (;;) {
        auto r = co_await rx.recv();
        if (r.status == RecvStatus::closed) co_return;
        // The value is read only after the status is known to be ok; other receive results and
        // control chunks are passed over and the watch goes on.
        if (r.status != RecvStatus::ok || r.value->control) continue;
        auto found = find_dev_server_address(r.value->data());
        // An empty acted_port equals no port, so the first address is always acted on. Only the
        // last port is remembered: 5173, 5173, 3000, 5173 leads to three edits attempted, not
        // four.
        if (!found || found->second == acted_port) continue;
        acted_port = found->second;
        auto info = build_dev_server_info(found->first, found->second, sorted_local_addresses(), std::nullopt);
        auto records = weak.lock();
        if (!records) co_return;
        // A change of the session's record: this node's clients are told, and every node gets
        // the record, so that its listings and a client that connects there later show it too.
        sessions::SessionRecordEdits::RecordChange change;
        // The return value says whether the state was changed, so touch runs only for a real
        // difference. Capturing `info` by reference works because it lives in this coroutine's
        // frame until the awaited change has finished.
        change.edit = [&info](sessions::SessionState& st) {
            if (same_info(st.info.dev_server, info)) return false;
            st.info.dev_server = info;
            st.touch();
            return true;
        };
        try {
            co_await records->change_record(session_id, std::move(change));
        } catch (const sessions::SessionNotFound& e) {
            log::debug(log_target::session_manager, "dev-server watcher: session gone, stopping",
                       {{"session_id", session_id.to_string()}, {"error", e.what()}});
            co_return;
        } catch (const std::exception& e) {
            log::debug(log_target::session_manager, "dev-server watcher: failed to record the server",
                       {{"session_id", session_id.to_string()}, {"error", e.what()}});
        }
    }
}

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> find_dev_server_address(std::string_view text) {
    // An address ends in ":port", escapes or not: output without a colon needs no search at all.
    if (text.find(':') == std::string_view::npos) return std::nullopt;
    // Declared outside the branch because `text` becomes a view into it and is still read by the
    // search below.
    std::string cleaned;
    if (text.find('\x1b') != std::string_view::npos) {
        cleaned = escape_re().remove_all(text);
        text = cleaned;
    }
    auto m = dev_server_re().find(text);
    if (!m) return std::nullopt;
    const std::string& port_text = m->groups[2];
    // The pattern allows two to five digits, so stoul cannot throw here, but 99999 would still be
    // cut off by the 16-bit type without the check that follows.
    unsigned long port = std::stoul(port_text);
    if (port > 65535) return std::nullopt;
    return std::make_pair(m->groups[1], static_cast<std::uint16_t>(port));
}

// Tailscale hands out addresses whose first octet is 100 and whose second is 64 to 127:
// 100.101.x.x is accepted, 100.128.x.x is not.
bool is_tailscale_address(std::string_view address) {
    auto v = octet_after(address, "100.");
    return v && *v >= 64 && *v <= 127;
}

// Loopback is left out because the localhost entry stands for it. Of the 172 range, second octets
// 16 to 31 are skipped and 32 is kept; of the 10 range only 42 and 43 are skipped.
bool is_skipped_lan_address(std::string_view address) {
    if (address.starts_with("127.")) return true;
    if (auto v = octet_after(address, "172."); v && *v >= 16 && *v <= 31) return true;
    if (auto v = octet_after(address, "10."); v && (*v == 42 || *v == 43)) return true;
    return false;
}

void add_dev_server_url(std::uint16_t port, std::vector<wire::DevServerUrl>& urls, wire::DevServerUrlKind kind,
                        const std::string& host) {
    std::string url = "http://" + host + ":" + std::to_string(port);
    for (const auto& u : urls)
        if (u.url == url) return;
    urls.push_back(wire::DevServerUrl{kind, std::move(url)});
}

wire::DevServerInfo build_dev_server_info(const std::string& host, std::uint16_t port,
                                          const std::vector<std::string>& addresses,
                                          const std::optional<std::string>& dns_name) {
    wire::DevServerInfo info;
    info.port = port;
    info.bound_host = host;
    auto add = [&](wire::DevServerUrlKind kind, const std::string& h) { add_dev_server_url(port, info.urls, kind, h); };
    if (dns_name) {
        add(wire::DevServerUrlKind::Tailnet, *dns_name);
    } else {
        auto it = std::find_if(addresses.begin(), addresses.end(),
                               [](const std::string& a) { return is_tailscale_address(a); });
        if (it != addresses.end()) add(wire::DevServerUrlKind::Tailnet, *it);
    }
    for (const auto& a : addresses) {
        if (!is_tailscale_address(a) && !is_skipped_lan_address(a)) add(wire::DevServerUrlKind::Lan, a);
    }
    add(wire::DevServerUrlKind::Localhost, "localhost");
    return info;
}

// Sorting is by text, not by number. It is needed for unique to find duplicates, and it keeps
// same_info from seeing a change when the interfaces are merely reported in another order.
std::vector<std::string> sorted_local_addresses() {
    auto out = host::local_ipv4_addresses();
    out.push_back("127.0.0.1");
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void spawn_dev_server_watch(TaskScope& tasks, asio::any_io_executor executor,
                            std::weak_ptr<sessions::SessionRecordEdits> records, Uuid session_id,
                            BroadcastReceiver<sessions::OutputChunk> output) {
    if (records.expired()) return;
    auto watch = watch_dev_server(std::move(records), session_id, std::move(output));
    tasks.spawn(std::move(executor), std::move(watch));
}

}  // namespace velk::agents
