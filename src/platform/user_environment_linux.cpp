#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/user_environment.hpp"

namespace velk::platform {
namespace fs = std::filesystem;

namespace {

bool is_under(const fs::path& path, const fs::path& dir) {
    auto p = path.begin();
    for (const auto& part : dir) {
        if (part.empty()) continue;
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

}  // namespace

bool running_as_system_service() { return ::geteuid() == 0; }

std::optional<ServiceUser> service_user_for_config(const fs::path& config_path, bool running_as_service) {
    if (!running_as_service) return std::nullopt;
    fs::path absolute = config_path.is_absolute() ? config_path : fs::absolute(config_path);
    absolute = absolute.lexically_normal();
    std::vector<char> buf(16384);
    for (const auto& part : absolute.parent_path()) {
        std::string name = part.string();
        if (name.empty() || name == "/") continue;
        passwd pw{};
        passwd* found = nullptr;
        if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) continue;
        if (found->pw_uid == 0 || !found->pw_dir || !*found->pw_dir) continue;
        fs::path home = fs::path(found->pw_dir).lexically_normal();
        if (home == "/" || !is_under(absolute, home)) continue;
        return ServiceUser{name, home};
    }
    return std::nullopt;
}

}  // namespace velk::platform
