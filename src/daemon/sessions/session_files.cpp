#include "daemon/sessions/session_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <system_error>

#include "daemon/config/config_paths.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "util/error.hpp"

namespace velk::sessions {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sm = wire::server_message;
namespace cm = wire::client_message;

namespace {

// Opens `path` only when nothing is there; -1 with EEXIST when something is.
int create_exclusive(const fs::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
}

void write_all(int fd, const std::vector<std::uint8_t>& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        auto n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write");
        }
        done += static_cast<std::size_t>(n);
    }
}

// What each session folder holds and is about to hold. The folder is measured and the new file
// counted in under one lock, so uploads at once cannot each find room for themselves alone; the
// writes themselves run outside it.
class AttachmentRoom {
public:
    struct Held {
        std::size_t files = 0;
        std::uint64_t bytes = 0;
    };

    void reserve(const fs::path& dir, std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        Held held = measure(dir);
        auto& pending = pending_[dir.string()];
        held.files += pending.files;
        held.bytes += pending.bytes;
        if (held.files >= kMaxSessionAttachments)
            throw AttachmentRefused("attachment refused: session already holds " + std::to_string(held.files) +
                                    " files (at most " + std::to_string(kMaxSessionAttachments) + ")");
        if (held.bytes + bytes > kMaxSessionAttachmentBytes)
            throw AttachmentRefused("attachment refused: session attachments would take " +
                                    std::to_string(held.bytes + bytes) + " bytes (at most " +
                                    std::to_string(kMaxSessionAttachmentBytes) + ")");
        ++pending.files;
        pending.bytes += bytes;
    }

    void release(const fs::path& dir, std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(dir.string());
        if (it == pending_.end()) return;
        --it->second.files;
        it->second.bytes -= bytes;
        if (it->second.files == 0) pending_.erase(it);
    }

private:
    static Held measure(const fs::path& dir) {
        Held held;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            ++held.files;
            std::error_code size_ec;
            if (it->is_regular_file(size_ec)) {
                auto size = it->file_size(size_ec);
                if (!size_ec) held.bytes += size;
            }
        }
        return held;
    }

    std::mutex mutex_;
    std::unordered_map<std::string, Held> pending_;
};

AttachmentRoom& attachment_room() {
    static AttachmentRoom room;
    return room;
}

}  // namespace

std::string sanitize_attachment_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80) {
            // One '_' per character: skip the continuation bytes.
            while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) ++i;
            out += '_';
        } else if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '_';
        }
    }
    auto trim = [&](char ch) {
        auto b = out.find_first_not_of(ch);
        if (b == std::string::npos) {
            out.clear();
            return;
        }
        out = out.substr(b, out.find_last_not_of(ch) - b + 1);
    };
    trim('.');
    trim('_');
    return out.empty() ? "attachment" : out;
}

fs::path write_session_attachment(const fs::path& dir, const std::string& safe_name, const std::vector<std::uint8_t>& data) {
    fs::create_directories(dir);
    attachment_room().reserve(dir, data.size());
    struct Release {
        const fs::path& dir;
        std::uint64_t bytes;
        ~Release() { attachment_room().release(dir, bytes); }
    } release{dir, data.size()};
    std::string stem = safe_name, ext;
    if (auto dot = safe_name.rfind('.'); dot != std::string::npos && dot != 0) {
        stem = safe_name.substr(0, dot);
        ext = safe_name.substr(dot);
    }
    auto try_name = [&](const std::string& name) -> std::optional<fs::path> {
        auto path = dir / name;
        int fd = create_exclusive(path);
        if (fd < 0) {
            if (errno == EEXIST) return std::nullopt;
            throw std::system_error(errno, std::generic_category(), "open " + path.string());
        }
        try {
            write_all(fd, data);
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close " + path.string());
        return path;
    };
    std::optional<fs::path> written = try_name(safe_name);
    for (int n = 2; !written && n <= 9999; ++n) written = try_name(stem + "-" + std::to_string(n) + ext);
    while (!written) written = try_name(Uuid::new_v4().to_string() + "-" + safe_name);
    std::error_code ec;
    auto canonical = fs::canonical(*written, ec);
    return ec ? *written : canonical;
}

std::optional<rpc::Replies> oversized_session_file(const Uuid& id, const std::string& request_id, std::size_t size) {
    if (size <= kMaxAttachmentBytes) return std::nullopt;
    return rpc::Replies{sm::SessionFileError{id, request_id, "attachment exceeds 10 MB limit (" + std::to_string(size) + " bytes)"}};
}

asio::awaitable<rpc::Replies> save_session_file(DaemonContext& state, Uuid id, std::string request_id, std::string filename,
                                           const std::vector<std::uint8_t>& data) {
    auto fail = [&](std::string message) { return rpc::Replies{sm::SessionFileError{id, request_id, std::move(message)}}; };
    if (auto refused = oversized_session_file(id, request_id, data.size())) co_return std::move(*refused);
    try {
        state.session_manager->get_session(id);
    } catch (const std::exception& e) {
        co_return fail(std::string("session not found: ") + e.what());
    }
    fs::path dir;
    try {
        dir = ensure_data_dir() / "attachments" / id.to_string();
    } catch (const Error& e) {
        co_return fail("failed to resolve attachments dir: " + e.message());
    } catch (const std::exception& e) {
        co_return fail(std::string("failed to resolve attachments dir: ") + e.what());
    }
    // The bytes are not copied: the message they are in outlives the awaited job.
    struct Written {
        fs::path path;
        std::string error;
        bool refused = false;
    };
    auto job = [dir, name = sanitize_attachment_name(filename), &data]() -> Written {
        try {
            return {write_session_attachment(dir, name, data), {}};
        } catch (const AttachmentRefused& e) {
            return {{}, e.what(), true};
        } catch (const std::exception& e) {
            return {{}, e.what()};
        }
    };
    Written result;
    try {
        result = co_await run_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return fail(std::string("attachment write task failed: ") + e.what());
    }
    if (result.refused) co_return fail(std::move(result.error));
    if (!result.error.empty()) co_return fail("failed to write attachment: " + result.error);
    std::error_code ec;
    auto bytes = fs::file_size(result.path, ec);
    log::info(log_target::server_session_handlers, "save_session_file: wrote attachment",
              {{"session_id", id.to_string()}, {"path", result.path}, {"bytes", ec ? 0 : bytes}});
    co_return rpc::Replies{sm::SessionFileSaved{id, request_id, result.path.string()}};
}

}  // namespace velk::sessions
