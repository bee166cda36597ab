/*
 * Appends security events to a file, one JSON object to a line. Opening judges the folder, makes
 * it if needed, judges it again, then opens and checks the file itself before a buffered stream is
 * put on it. The opener hands back a log object even when it fails; such a log has no stream, and
 * writing to it does nothing, so callers need no check of their own. The small functions at the
 * end fix each event's name and which optional fields it carries, and all go through the one
 * locked write.
 */
#include "daemon/rpc/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "platform/account_rights.hpp"
#include "platform/beneath_dir.hpp"
#include "platform/entry_writers.hpp"
#include "util/time.hpp"

namespace velk::rpc {

namespace {
// Size of the stream's buffer: a line that fits is gathered here and handed to the system by the
// flush that follows each event.
constexpr std::size_t kBufferSize = 8192;

// Appends the text as a quoted JSON string. The loop variable is unsigned so that bytes from 0x80
// up don't turn negative and pass for control characters; they are copied as they are, which keeps
// UTF-8 text whole.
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

namespace {

// Why the audit log is not kept at `entry`, which `who` could change.
std::string changeable_text(const std::filesystem::path& entry, const std::string& who) {
    return entry.string() + " can be changed by " + who +
           ", so the audit log is not kept there: make its folder the daemon's alone (not writable by its group or "
           "others) or set audit_log_path to another file";
}

// Another account that could change the folder `dir` (or the way to it): what to say of it.
std::optional<std::string> changeable_folder(const std::filesystem::path& dir) {
    // Judged against the effective user, the one the daemon's file access goes by. An empty result
    // means no such account was found.
    if (auto other = platform::controlled_beside(dir, ::geteuid())) return changeable_text(other->entry, other->who);
    return std::nullopt;
}

// The log file, opened beneath `dir` without following a link (nor waiting on a FIFO), and the
// daemon's own: another account's file would let it read every event.
int open_log_file(const platform::BeneathDir& dir, const std::string& name, std::string& error) {
    platform::UniqueFd fd(
        ::openat(dir.fd(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
        error = platform::beneath_error_text(errno);
        return -1;
    }
    // Asked of the open descriptor, not of the name, so the answers are about the very file that
    // will be written even if the name is given to another file meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        error = platform::beneath_error_text(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "it is not a regular file";
        return -1;
    }
    // Root's file is accepted beside the daemon's own.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        // "its owner alice"
        const auto owner = platform::other_writer(dir.path_of(name), st, {0, ::geteuid()});
        error = "the file can be read and changed by " + owner.value_or("another account") +
                ", who would read every audit event: remove it, or set audit_log_path to another file";
        return -1;
    }
    // Security events name peers and credentials kinds: readable by the daemon's user only (an
    // older file may have been created wider).
    ::fchmod(fd.get(), 0600);
    ::fcntl(fd.get(), F_SETFL, O_APPEND);
    // F_SETFL replaces the status flags as a whole: leaving O_NONBLOCK out clears it, and O_APPEND
    // has to be named again to be kept. From here the caller owns the descriptor; on the early
    // returns above it is closed by its holder.
    return fd.release();
}

}  // namespace

std::shared_ptr<AuditLog> open_audit_log(const std::filesystem::path& path) {
    auto log = std::make_shared<AuditLog>();
    std::error_code ec;
    // Made absolute and then tidied as text alone, without asking the file system: /a/b/../c.log
    // becomes /a/c.log. A path ending in a slash has an empty file name and is turned down below.
    const auto absolute = std::filesystem::absolute(path, ec).lexically_normal();
    const std::string name = absolute.filename().string();
    if (ec || name.empty()) {
        log::warn(log_target::audit, "failed to open audit log file",
                  {{"path", path}, {"error", ec ? ec.message() : std::string("the path names no file")}});
        return log;
    }
    const auto folder = absolute.parent_path();
    // The folder is judged before anything is made in it, and again once it is there.
    std::optional<std::string> refused = changeable_folder(folder);
    std::optional<platform::BeneathDir> dir;
    if (!refused) {
        std::error_code missing;
        // Has to be looked up before the folder is made, or the message below could never be
        // given. A symbolic link at this place counts as existing, whatever it points to.
        const bool made = !std::filesystem::exists(std::filesystem::symlink_status(folder, missing));
        try {
            dir.emplace(platform::BeneathDir::make_along_own_links(folder));
            // Said where the operator reads the start: a typo in the path makes folders too.
            if (made) log::info(log_target::lifecycle, "audit log folder did not exist - made it", {{"path", folder}});
        } catch (const platform::BeneathError& e) {
            log::warn(log_target::audit, "failed to create audit log directory",
                      {{"path", path}, {"error", e.message()}});
            return log;
        }
        refused = changeable_folder(folder);
    }
    std::string error;
    // The folder handle is read only when nothing was refused, and then the block above has filled
    // it, since a failure to make the folder has already returned.
    const int fd = refused ? -1 : open_log_file(*dir, name, error);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (fd >= 0 && !f) {
        // The error text is taken before the close, which may change errno. The close is needed
        // because a failed fdopen leaves the descriptor with its caller; after a successful one
        // the stream owns it.
        error = std::strerror(errno);
        ::close(fd);
    }
    if (!f) {
        log::warn(log_target::audit, "failed to open audit log file",
                  {{"path", path}, {"error", refused ? *refused : error}});
        // The log returned here still has no stream, so the daemon runs on without an audit file
        // and the warning is what tells of it.
        return log;
    }
    // Buffering has to be set before the stream is first used. With a null buffer the library
    // provides the memory itself.
    std::setvbuf(f, nullptr, _IOFBF, kBufferSize);
    log->file_ = f;
    log::info(log_target::audit, "audit log opened", {{"path", path}});
    return log;
}

// Builds one event without its line end, which the writer adds. An absent field is left out rather
// than written as null: event session_killed with detail s1 and no peer gives
// {"timestamp":"...","event":"session_killed","detail":"s1"}.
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
    // Built before the lock is taken, to keep the locked part short. Two threads may therefore
    // write their lines in the other order than their timestamps.
    auto line = audit_line(format_rfc3339(now_utc(), SecondsFormat::millis, true), event, peer_ip, detail);
    line.push_back('\n');
    // Held over both the write and the flush, so lines of different threads don't mix.
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

void write_audit_event(AuditLog& log, std::string_view event, const std::optional<boost::asio::ip::address>& peer_ip,
                       std::optional<std::string_view> detail) {
    log.write_event(event, peer_ip, detail);
}

// The detail is a fixed word; the token that was refused is not passed in and so can't reach the
// log.
void audit_auth_failure(AuditLog& log, const boost::asio::ip::address& ip) {
    log.write_event("auth_failure", ip, "invalid_token");
}
// The credential text is written out as given, so callers must pass what kind it is, not the
// secret itself.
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
// The pid is logged as a JSON string, 4321 as "4321". The temporary string lives until the call
// has returned, long enough for the view made of it.
void audit_session_adopted(AuditLog& log, std::uint32_t pid) {
    log.write_event("session_adopted", std::nullopt, std::to_string(pid));
}
// A session without a name is logged with "-", so this event has its detail field either way.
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
