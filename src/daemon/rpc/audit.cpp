#include "daemon/rpc/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "util/time.hpp"

namespace velk::rpc {

namespace {
constexpr std::size_t kBufferSize = 8192;

void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default:
                if (c < 0x20) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out.append("\\u00");
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}
}  // namespace

AuditLog::~AuditLog() {
    if (file_) std::fclose(file_);
}

std::shared_ptr<AuditLog> open_audit_log(const std::filesystem::path& path) {
    auto log = std::make_shared<AuditLog>();
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            log::warn(log_target::audit, "failed to create audit log directory",
                      {{"path", path}, {"error", ec.message()}});
            return log;
        }
    }
    // Security events name peers and credentials kinds: readable by the daemon's user only.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (fd >= 0 && !f) ::close(fd);
    if (f) ::fchmod(fd, 0600);  // an older file may have been created wider
    if (!f) {
        log::warn(log_target::audit, "failed to open audit log file",
                  {{"path", path}, {"error", std::strerror(errno)}});
        return log;
    }
    std::setvbuf(f, nullptr, _IOFBF, kBufferSize);
    log->file_ = f;
    log::info(log_target::audit, "audit log opened", {{"path", path}});
    return log;
}

std::string audit_line(std::string_view timestamp, std::string_view event,
                       const std::optional<boost::asio::ip::address>& peer_ip, std::optional<std::string_view> detail) {
    std::string line = "{\"timestamp\":";
    append_json_string(line, timestamp);
    line.append(",\"event\":");
    append_json_string(line, event);
    if (peer_ip) {
        line.append(",\"peer_ip\":");
        append_json_string(line, peer_ip->to_string());
    }
    if (detail) {
        line.append(",\"detail\":");
        append_json_string(line, *detail);
    }
    line.push_back('}');
    return line;
}

void AuditLog::write_event(std::string_view event, const std::optional<boost::asio::ip::address>& peer_ip,
                           std::optional<std::string_view> detail) {
    if (!file_) return;
    auto line = audit_line(format_rfc3339(now_utc(), SecondsFormat::millis, true), event, peer_ip, detail);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

void write_audit_event(AuditLog& log, std::string_view event, const std::optional<boost::asio::ip::address>& peer_ip,
                       std::optional<std::string_view> detail) {
    log.write_event(event, peer_ip, detail);
}

void audit_auth_failure(AuditLog& log, const boost::asio::ip::address& ip) {
    log.write_event("auth_failure", ip, "invalid_token");
}
void audit_auth_success(AuditLog& log, const boost::asio::ip::address& ip, std::string_view credential) {
    log.write_event("auth_success", ip, credential);
}
void audit_auth_rate_limited(AuditLog& log, const boost::asio::ip::address& ip) {
    log.write_event("auth_rate_limited", ip, std::nullopt);
}
void audit_cluster_init(AuditLog& log, const std::optional<boost::asio::ip::address>& ip) {
    log.write_event("cluster_init", ip, std::nullopt);
}
void audit_daemon_update(AuditLog& log, std::string_view target) {
    log.write_event("daemon_update", std::nullopt, target);
}
void audit_daemon_restart(AuditLog& log, std::string_view target_node_id) {
    log.write_event("daemon_restart", std::nullopt, target_node_id);
}
void audit_session_killed(AuditLog& log, std::string_view session_id) {
    log.write_event("session_killed", std::nullopt, session_id);
}
void audit_session_adopted(AuditLog& log, std::uint32_t pid) {
    log.write_event("session_adopted", std::nullopt, std::to_string(pid));
}
void audit_session_created(AuditLog& log, const std::optional<std::string>& name) {
    log.write_event("session_created", std::nullopt, name ? std::string_view(*name) : std::string_view("-"));
}
void audit_cluster_node_adopted(AuditLog& log, std::string_view node) {
    log.write_event("cluster_node_adopted", std::nullopt, node);
}
void audit_cluster_node_removed(AuditLog& log, std::string_view node_id) {
    log.write_event("cluster_node_removed", std::nullopt, node_id);
}
void audit_cluster_config_updated(AuditLog& log) {
    log.write_event("cluster_config_updated", std::nullopt, std::nullopt);
}

}  // namespace velk::rpc
