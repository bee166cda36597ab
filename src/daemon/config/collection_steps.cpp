#include "daemon/config/collection_steps.hpp"

#include <set>

#include "util/ascii.hpp"

namespace velk {
namespace fs = std::filesystem;

std::vector<boost::asio::ip::address_v4> subnet_scan_addresses(std::vector<boost::asio::ip::address> addresses) {
    std::vector<boost::asio::ip::address_v4> out;
    std::set<boost::asio::ip::address_v4> seen;
    for (const auto& address : addresses) {
        if (!address.is_v4()) continue;
        auto v4 = address.to_v4();
        auto b = v4.to_bytes();
        if (b[0] == 127) continue;
        if (b[0] == 169 && b[1] == 254) continue;
        bool is_private = b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
        if (!is_private) continue;
        if (seen.insert(v4).second) out.push_back(v4);
    }
    return out;
}

std::vector<std::string> agent_launch_args(const std::vector<std::string>& base,
                                           const std::optional<std::string>& model,
                                           const std::optional<std::vector<std::string>>& extra) {
    std::vector<std::string> args;
    args.reserve(base.size() + (extra ? extra->size() : 0) + 2);
    args.insert(args.end(), base.begin(), base.end());
    if (model) {
        args.emplace_back("--model");
        args.push_back(*model);
    }
    if (extra) args.insert(args.end(), extra->begin(), extra->end());
    return args;
}

bool os_user_name_matches(std::string_view a, std::string_view b) { return ascii_iequal(a, b); }

fs::path canonical_or_same(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
}

bool same_path(const fs::path& a, const fs::path& b) {
    auto parts = [](const fs::path& p) {
        std::vector<std::string> out;
        for (const auto& part : p) {
            if (!part.empty()) out.push_back(part.string());
        }
        return out;
    };
    return parts(a) == parts(b);
}

}  // namespace velk
