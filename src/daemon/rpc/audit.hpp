#pragma once
// The append-only JSON-lines audit log of security-relevant events. One instance per daemon;
// a disabled log (no `audit_log_path`, or a file that cannot be opened) ignores every write.
#include <boost/asio/ip/address.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velk::rpc {

class AuditLog {
public:
    // A disabled log.
    AuditLog() = default;
    ~AuditLog();
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    bool enabled() const { return file_ != nullptr; }

    // One line {"timestamp","event","peer_ip"?,"detail"?}; failures are ignored.
    void write_event(std::string_view event, const std::optional<boost::asio::ip::address>& peer_ip,
                     std::optional<std::string_view> detail);

private:
    friend std::shared_ptr<AuditLog> open_audit_log(const std::filesystem::path& path);
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

// Never fails: any error gives a disabled log (with a warning).
std::shared_ptr<AuditLog> open_audit_log(const std::filesystem::path& path);

// The line for one event at `timestamp` (RFC 3339, UTC, milliseconds), without the line feed.
std::string audit_line(std::string_view timestamp, std::string_view event,
                       const std::optional<boost::asio::ip::address>& peer_ip, std::optional<std::string_view> detail);

void write_audit_event(AuditLog& log, std::string_view event, const std::optional<boost::asio::ip::address>& peer_ip,
                       std::optional<std::string_view> detail);

void audit_auth_failure(AuditLog& log, const boost::asio::ip::address& ip);
// `credential`: "full", "cluster_token" or "adoption".
void audit_auth_success(AuditLog& log, const boost::asio::ip::address& ip, std::string_view credential);
void audit_auth_rate_limited(AuditLog& log, const boost::asio::ip::address& ip);
void audit_cluster_init(AuditLog& log, const std::optional<boost::asio::ip::address>& ip = std::nullopt);
void audit_daemon_update(AuditLog& log, std::string_view target);
void audit_daemon_restart(AuditLog& log, std::string_view target_node_id);
void audit_session_killed(AuditLog& log, std::string_view session_id);
void audit_session_adopted(AuditLog& log, std::uint32_t pid);
// `name` absent: "-".
void audit_session_created(AuditLog& log, const std::optional<std::string>& name);
void audit_cluster_node_adopted(AuditLog& log, std::string_view node);
void audit_cluster_node_removed(AuditLog& log, std::string_view node_id);
void audit_cluster_config_updated(AuditLog& log);

}  // namespace velk::rpc
