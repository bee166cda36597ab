#include "daemon/agents/skills/managed_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "daemon/agent_docs/scope_paths.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace velk::agents::skills {

namespace fs = std::filesystem;

namespace {


std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(agent_docs::os_error_text(errno ? errno : EIO));
    std::stringstream s;
    s << in.rdbuf();
    if (in.bad()) throw Error(agent_docs::os_error_text(EIO));
    return s.str();
}

void create_dirs(const fs::path& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error::with_context("create_dir_all " + dir.string(), Error(ec.message()));
}

std::string_view trim(std::string_view s) {
    auto first = s.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(" \t\n\r\f\v");
    return s.substr(first, last - first + 1);
}


}  // namespace

fs::path temporary_path(const fs::path& path) {
    fs::path tmp = path;
    if (path.has_extension()) tmp.replace_extension("tmp");
    else tmp += ".tmp";
    return tmp;
}

void write_file_atomic(const fs::path& path, std::string_view content) {
    fs::path tmp = temporary_path(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw Error::with_context("write " + tmp.string(), Error(agent_docs::os_error_text(errno)));
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw Error::with_context("write " + tmp.string(), Error(agent_docs::os_error_text(err)));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        throw Error::with_context("write " + tmp.string(), Error(agent_docs::os_error_text(errno)));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        throw Error::with_context("rename " + tmp.string() + " to " + path.string(), Error(agent_docs::os_error_text(errno)));
    }
}

fs::path sidecar_path(const fs::path& working_dir, const fs::path& path) {
    fs::path rel;
    auto w = working_dir.begin();
    auto p = path.begin();
    for (; w != working_dir.end() && p != path.end() && *w == *p; ++w, ++p) {
    }
    // Trailing empty components ("dir/") do not count as differences.
    while (w != working_dir.end() && w->empty()) ++w;
    if (w == working_dir.end()) {
        for (; p != path.end(); ++p) rel /= *p;
    } else {
        rel = path.filename();
    }
    if (rel.empty() || rel.filename().empty()) return working_dir / ".velk";
    fs::path out = working_dir / ".velk" / rel;
    out += ".sha256";
    return out;
}

void write_managed_skill_file(const fs::path& working_dir, const fs::path& path, std::string_view content) {
    fs::path sidecar = sidecar_path(working_dir, path);
    if (sidecar.filename().string().size() <= 7 || !sidecar.filename().string().ends_with(".sha256")) {
        throw Error("sidecar path has no file name");
    }
    std::error_code ec;
    if (fs::exists(path, ec)) {
        std::string current = with_context("read existing managed file " + path.string(), [&] { return read_all(path); });
        std::string recorded;
        if (fs::exists(sidecar, ec)) {
            recorded = with_context("read sidecar " + sidecar.string(), [&] {
                std::string text = read_all(sidecar);
                if (!is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
                return std::string(trim(text));
            });
        }
        if (recorded.empty() || recorded != sha256_hex(current)) {
            log::warn(log_target::agents_skills, "managed skill file appears user-edited; preserving on-disk copy", {{"path", path}});
            return;
        }
    }
    create_dirs(path.parent_path());
    write_file_atomic(path, content);
    create_dirs(sidecar.parent_path());
    write_file_atomic(sidecar, sha256_hex(content));
}

}  // namespace velk::agents::skills
