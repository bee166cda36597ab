#include "daemon/sessions/session_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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
    auto job = [dir, name = sanitize_attachment_name(filename), &data]() -> std::pair<fs::path, std::string> {
        try {
            return {write_session_attachment(dir, name, data), {}};
        } catch (const std::exception& e) {
            return {{}, e.what()};
        }
    };
    std::pair<fs::path, std::string> result;
    try {
        result = co_await run_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return fail(std::string("attachment write task failed: ") + e.what());
    }
    if (!result.second.empty()) co_return fail("failed to write attachment: " + result.second);
    std::error_code ec;
    auto bytes = fs::file_size(result.first, ec);
    log::info(log_target::server_session_handlers, "save_session_file: wrote attachment",
              {{"session_id", id.to_string()}, {"path", result.first}, {"bytes", ec ? 0 : bytes}});
    co_return rpc::Replies{sm::SessionFileSaved{id, request_id, result.first.string()}};
}

}  // namespace velk::sessions
