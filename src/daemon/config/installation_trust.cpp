#include "daemon/config/installation_trust.hpp"

#include <unistd.h>

#include <optional>
#include <string>

#include "daemon/config/brand_layout.hpp"
#include "daemon/config/config_paths.hpp"
#include "platform/account_rights.hpp"
#include "util/error.hpp"

namespace velk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRootsAlone =
    "make it and the folders above it root's alone (owned by root, not writable by its group or others)";

// Root lends its rights to whoever could change the path at all; another daemon holds no more
// than its own account's, which an account that owns its way may still take over.
std::optional<platform::OtherControl> other_control(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    const fs::path& at = ec ? path : absolute;
    if (::geteuid() == 0) return platform::controlled_beside(at, 0);
    return platform::owned_beside(at, ::geteuid());
}

}  // namespace

void refuse_others_config_file(const fs::path& config_file) {
    auto other = other_control(config_file);
    if (!other) return;
    const std::string remedy = ::geteuid() == 0 ? kRootsAlone : "make it root's or the daemon's own (chown)";
    throw Error("config file " + config_file.string() + " is not used: " + other->entry.string() +
                " can be changed by " + other->who +
                ", who could read the daemon's secrets in it and change what the daemon runs; " + remedy +
                ", or name another file with --config");
}

void refuse_others_data_dir(const fs::path& data_dir) {
    auto other = other_control(data_dir);
    if (!other) return;
    throw Error("data directory " + data_dir.string() + " is not used: " + other->entry.string() +
                " can be changed by " + other->who +
                ", who could change the daemon's database, log and keys there and what the daemon runs; " +
                kRootsAlone + ", or name another installation with --config");
}

void refuse_others_installation() {
    const auto arg = config_arg();
    refuse_others_config_file(config_path_for(arg));
    refuse_others_data_dir(active_layout(detect_brand_layout(arg)).data_dir);
}

}  // namespace velk
