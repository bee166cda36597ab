#include "daemon/app/runas_refresh.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "platform/runas_helper.hpp"

extern "C" __attribute__((weak)) const unsigned char velk_runas_image[];
extern "C" __attribute__((weak)) const std::size_t velk_runas_image_size;

namespace velk {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

// Writes the image with the helper's permissions; the error text on failure.
std::optional<std::string> write_image(const fs::path& path, std::span<const unsigned char> image) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::string("cannot open for writing: ") + std::strerror(errno);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) return std::string("write failed: ") + std::strerror(errno);
    std::error_code ec;
    fs::permissions(path,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    ec);
    if (ec) return ec.message();
    return std::nullopt;
}

}  // namespace

std::span<const unsigned char> embedded_runas_image() {
    if (!velk_runas_image || !&velk_runas_image_size) return {};
    return {velk_runas_image, velk_runas_image_size};
}

void refresh_runas_helper(std::span<const unsigned char> image, const std::optional<fs::path>& exe) {
    if (image.empty()) return;  // a build without the helper has nothing to install
    if (!exe) {
        log::warn(log_target::runas_helper, "run-as helper: cannot resolve current_exe; skipping refresh");
        return;
    }
    if (!exe->has_parent_path()) return;
    const fs::path helper = exe->parent_path() / platform::kRunasHelperName;
    const fs::path backup = fs::path(helper.string() + ".old");
    const std::string_view image_text(reinterpret_cast<const char*>(image.data()), image.size());
    // A plain comparison: hashing both images cost more than the rest of this start-up step.
    if (auto current = read_whole(helper); current && *current == image_text) {
        log::debug(log_target::runas_helper, "run-as helper is current", {{"path", helper}});
        return;
    }
    std::error_code ec;
    fs::remove(backup, ec);
    struct stat st {};
    const bool existed = ::lstat(helper.c_str(), &st) == 0;
    if (existed) {
        fs::rename(helper, backup, ec);
        if (ec) {
            log::warn(log_target::runas_helper, "run-as helper: could not move the stale helper aside; keeping it",
                      {{"path", helper}, {"error", ec.message()}});
            return;
        }
    }
    if (auto error = write_image(helper, image)) {
        log::error(log_target::runas_helper, "run-as helper: write failed; restoring the previous helper",
                   {{"path", helper}, {"error", *error}});
        if (existed) fs::rename(backup, helper, ec);
        return;
    }
    log::info(log_target::runas_helper, "run-as helper refreshed from the daemon binary",
              {{"path", helper}, {"bytes", image.size()}, {"replaced", existed}});
    fs::remove(backup, ec);
}

}  // namespace velk
