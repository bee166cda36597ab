#include "daemon/update/cli_install.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/update/artifact_store.hpp"
#include "daemon/update/manifest.hpp"
#include "platform/executable_file.hpp"
#include "platform/process.hpp"
#include "util/error.hpp"
#include "util/remote_update.hpp"
#include "util/version.hpp"

namespace velk::update {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCliName = "velk";
constexpr auto kProbeLimit = std::chrono::seconds(15);
constexpr int kRenameAttempts = 21;

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<fs::path> beside_daemon() {
    auto exe = platform::current_exe_path();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    return exe->parent_path() / kCliName;
}

}  // namespace

std::optional<fs::path> find_cli_executable() {
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (true) {
            auto colon = rest.find(':');
            std::string_view dir = rest.substr(0, colon);
            if (!dir.empty()) {
                fs::path candidate = fs::path(std::string(dir)) / kCliName;
                if (regular_file(candidate)) return candidate;
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (auto b = beside_daemon(); b && regular_file(*b)) return b;
    return std::nullopt;
}

std::optional<std::string> cli_version_of(const fs::path& exe) {
    auto out = platform::program_output(exe, {"--version"}, kProbeLimit);
    if (!out) return std::nullopt;
    auto end = out->find_last_not_of(" \t\r\n\f\v");
    if (end == std::string::npos) return std::nullopt;
    auto begin = out->find_last_of(" \t\r\n\f\v", end);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return out->substr(begin, end - begin + 1);
}

std::optional<std::string> probe_cli_version() {
    auto exe = find_cli_executable();
    if (!exe) return std::nullopt;
    return cli_version_of(*exe);
}

void install_staged_cli() {
    auto platform = remote_update::current_platform();
    if (!platform) return;
    auto slot = artifact_slot(wire::ArtifactKind::Cli, *platform);
    if (!slot) return;
    auto staged = pick_slot_artifact(*slot);
    if (!staged) {
        log::debug(log_target::update, "no staged CLI for own platform; skipping CLI install",
                   {{"platform", *platform}});
        return;
    }
    auto exe = platform::current_exe_path();
    if (!exe) throw Error("cannot determine daemon executable");
    if (!exe->has_parent_path()) throw Error("daemon executable has no parent directory");
    const fs::path target = exe->parent_path() / kCliName;
    // The store keeps plain files: the copy beside the daemon is the one made executable, and
    // it is what gets asked for its version.
    // Named for this process: daemons started side by side from one folder each stage their own
    // (one would otherwise truncate the copy another is running for its version: ETXTBSY).
    const fs::path next = target.string() + ".new-" + std::to_string(::getpid());
    std::error_code ec;
    fs::copy_file(*staged, next, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(next, fs::perms(0755), ec);
    if (ec) throw Error::with_context("stage CLI install for " + target.string(), std::system_error(ec));
    auto discard = [&] {
        std::error_code ignored;
        fs::remove(next, ignored);
    };
    auto version = cli_version_of(next);
    if (!version) {
        discard();
        log::warn(log_target::update,
                  "staged CLI reports no version; skipping install so the download fallback can refresh it",
                  {{"staged", *staged}});
        return;
    }
    const std::string own(daemon_version());
    if (*version != own) {
        discard();
        log::warn(log_target::update,
                  "staged CLI does not match velkd; skipping install so the download fallback can refresh it",
                  {{"staged", *staged}, {"staged_version", *version}, {"daemon_version", own}});
        return;
    }
    if (fs::exists(target, ec)) {
        auto a = artifact_file_sha256(*staged), b = artifact_file_sha256(target);
        if (a && b && *a == *b) {
            discard();
            log::debug(log_target::update, "co-located CLI already current", {{"target", target}});
            return;
        }
    }
    for (int attempt = 1;; ++attempt) {
        fs::rename(next, target, ec);
        if (!ec) break;
        if (attempt == kRenameAttempts) {
            std::error_code ignored;
            fs::remove(next, ignored);
            throw Error::with_context("install CLI at " + target.string(), std::system_error(ec));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    log::info(log_target::update, "installed/updated co-located velk CLI", {{"target", target}});
}

boost::asio::awaitable<void> refresh_cli_from_update_channel(std::optional<std::string> manifest_url,
                                                             std::optional<std::string> token) {
    auto probe = [] { return probe_cli_version(); };
    auto installed = co_await run_blocking(std::move(probe));
    co_await refresh_cli_from_update_channel(std::move(manifest_url), std::move(token), std::move(installed));
}

boost::asio::awaitable<void> refresh_cli_from_update_channel(std::optional<std::string> manifest_url,
                                                             std::optional<std::string> token,
                                                             std::optional<std::string> installed) {
    const std::string own(daemon_version());
    if (installed == own) co_return;
    const std::string installed_text = installed.value_or("");
    if (!manifest_url) {
        log::warn(log_target::update, "co-located velk CLI is missing or stale, but no update URL is configured",
                  {{"installed_version", installed_text}, {"expected_version", own}});
        co_return;
    }
    log::info(log_target::update, "velk CLI is missing or stale after staged install; refreshing from update channel",
              {{"url", *manifest_url}, {"installed_version", installed_text}, {"expected_version", own}});
    try {
        auto platform = remote_update::current_platform();
        if (!platform) throw Error("platform unsupported for remote CLI update (linux unknown)");
        fs::path target = find_cli_executable().value_or(beside_daemon().value_or(fs::path(kCliName)));
        auto client = remote_update::self_update_http_client(token, *manifest_url);
        auto manifest = co_await fetch_manifest(client, *manifest_url);
        auto cli = find_manifest_artifact(manifest, wire::RemoteArtifactKind::Cli, *platform);
        if (!cli) throw Error("manifest has no CLI artifact for platform " + *platform);
        std::string bytes = co_await download_artifact(client, *manifest_url, *cli);
        // Written beside the target, so that the rename never crosses file systems.
        auto place = [target, bytes = std::move(bytes)] {
            const fs::path tmp = target.string() + ".cli-update";
            {
                std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
                out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                out.close();
                if (!out) throw Error("write staged CLI binary");
            }
            std::error_code ec;
            fs::permissions(tmp, fs::perms(0755), ec);
            fs::rename(tmp, target, ec);
            if (ec) {
                fs::remove(tmp, ec);
                throw Error::with_context("replace CLI binary", std::system_error(ec));
            }
        };
        co_await run_blocking(std::move(place));
        log::info(log_target::update, "refreshed velk CLI from update channel",
                  {{"target", target}, {"version", manifest.version}});
    } catch (const std::exception& e) {
        log::warn(log_target::update, "velk CLI bootstrap refresh failed; team coordination remains unavailable",
                  {{"error", e}});
    }
}

}  // namespace velk::update
