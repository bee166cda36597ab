/*
 * Waits 30 seconds, then runs one pass after another: copy the update settings, build the
 * channel's manifest address, fetch the head, compare its version with VELK_VERSION and send an
 * announcement if it is greater. A failed fetch is logged and the next pass tries again, while a
 * cancelled one ends the loop. The installed fetcher is shared by the whole process and is read
 * and replaced under g_fetcher_mutex.
 */
#include "daemon/background/remote_update_check.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <vector>

#include "daemon/background/periodic.hpp"
#include "daemon/core/daemon_state.hpp"
#include "daemon/core/log.hpp"

namespace velk::background {

namespace {

constexpr std::string_view kTarget = "velk_daemon";
constexpr auto kFirstCheck = std::chrono::seconds(30);
constexpr const char* kDaemonVersion = VELK_VERSION;

std::mutex g_fetcher_mutex;
ManifestFetcher g_fetcher;

// Reads the dot-separated parts as numbers, each cut at its first '-': "v1.10.3-beta" gives 1, 10,
// 3. A part that is empty, not a plain number or too big for 64 bits counts as 0, so later parts
// keep their positions and even an empty text gives one element.
std::vector<std::uint64_t> version_numbers(std::string_view v) {
    while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    std::vector<std::uint64_t> out;
    while (true) {
        auto dot = v.find('.');
        auto part = v.substr(0, dot);
        part = part.substr(0, part.find('-'));
        if (!part.empty() && part.front() == '+') part.remove_prefix(1);
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        out.push_back(ec == std::errc() && p == part.data() + part.size() && !part.empty() ? n : 0);
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return out;
}

}  // namespace

void install_manifest_fetcher(ManifestFetcher fetcher) {
    std::lock_guard lock(g_fetcher_mutex);
    g_fetcher = std::move(fetcher);
}

ManifestFetcher installed_manifest_fetcher() {
    std::lock_guard lock(g_fetcher_mutex);
    return g_fetcher;
}

std::optional<std::string> manifest_url_for_channel(const UpdateSection& settings) {
    if (!settings.manifest_url) return std::nullopt;
    std::string_view url = *settings.manifest_url;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!url.empty() && is_space(url.front())) url.remove_prefix(1);
    while (!url.empty() && is_space(url.back())) url.remove_suffix(1);
    if (url.empty()) return std::nullopt;
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    // A setting that names a .json file is cut back to its folder, so "base/latest.json" and
    // "base/" both give "base/manifest.json" when the channel is not unstable.
    if (auto slash = url.rfind('/'); slash != std::string_view::npos && url.substr(slash + 1).ends_with(".json"))
        url = url.substr(0, slash);
    return std::string(url) + "/" +
           (settings.channel == UpdateChannel::unstable ? "manifest-unstable.json" : "manifest.json");
}

int compare_dotted_versions(std::string_view a, std::string_view b) {
    auto x = version_numbers(a);
    auto y = version_numbers(b);
    // Missing parts count as 0, so "1.2" equals "1.2.0"; "1.10" is above "1.9" because 10 and 9
    // are compared as numbers, not as text.
    for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        auto p = i < x.size() ? x[i] : 0;
        auto q = i < y.size() ? y[i] : 0;
        if (p != q) return p < q ? -1 : 1;
    }
    return 0;
}

std::chrono::seconds update_check_wait(const UpdateSection& settings) {
    return std::chrono::seconds(settings.interval_secs >= 61 ? settings.interval_secs : 60);
}

boost::asio::awaitable<void> remote_update_auto_check_loop(std::shared_ptr<DaemonState> state) {
    co_await delay(kFirstCheck);
    while (true) {
        auto config = state->config->get();
        const UpdateSection settings = config->update.value_or(UpdateSection{});
        config.reset();
        const auto wait = update_check_wait(settings);
        auto url = settings.auto_check ? manifest_url_for_channel(settings) : std::nullopt;
        // The loop works on its own copy: no lock is held while the fetch is suspended, and a
        // fetcher installed meanwhile is used from the next pass.
        auto fetch = installed_manifest_fetcher();
        if (url && fetch) {
            try {
                auto head = co_await fetch(*url, settings.token);
                if (compare_dotted_versions(head.version, kDaemonVersion) > 0) {
                    // Earlier announcements are not remembered: while the manifest stays ahead of
                    // this daemon, each successful pass sends again.
                    state->remote_update_available_tx.send(
                        UpdateAnnouncement{.manifest_url = *url,
                                           .manifest_version = head.version,
                                           .daemon_version = kDaemonVersion,
                                           .manifest_build_date = head.build_date});
                }
            } catch (const boost::system::system_error& e) {
                // Cancellation has to leave the loop; treated as an ordinary failure it would only
                // be logged and the loop would go on.
                if (e.code() == boost::asio::error::operation_aborted) throw;
                log::warn(kTarget, "remote-update auto-check failed", {{"error", e.what()}, {"url", *url}});
            } catch (const std::exception& e) {
                log::warn(kTarget, "remote-update auto-check failed", {{"error", e.what()}, {"url", *url}});
            }
        }
        co_await delay(wait);
    }
}

}  // namespace velk::background
