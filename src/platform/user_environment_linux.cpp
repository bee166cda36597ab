/*
 * Answers questions about accounts from the password database and a few files under /etc.
 * account_environment() builds a login's variables from the passwd entry, login_path() and
 * parse_environment_file(), while service_user_for_config() uses find_account() and is_under() to
 * tie a configuration path to an account. Nothing is cached, so a later call sees changed files
 * and accounts.
 */
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "platform/user_environment.hpp"

namespace velk::platform {
namespace fs = std::filesystem;

namespace {

// Compares whole components, so /home/al does not hold /home/alice/x; the empty part a trailing
// slash leaves in `dir` is skipped.
bool is_under(const fs::path& path, const fs::path& dir) {
    auto p = path.begin();
    for (const auto& part : dir) {
        if (part.empty()) continue;
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

// The account `user`, read into `buf`; null when there is none.
const passwd* find_account(const std::string& user, passwd& pw, std::vector<char>& buf) {
    passwd* found = nullptr;
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0) return nullptr;
    // The strings of the result point into `buf`, so `pw` and `buf` must outlive its use, and
    // another lookup into the same buffer overwrites them.
    return found;
}

std::string read_text(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The PATH a login gets from /etc/login.defs: ENV_SUPATH for root, ENV_PATH for the others.
std::string login_path(bool root) {
    std::istringstream in(read_text("/etc/login.defs"));
    const std::string key = root ? "ENV_SUPATH" : "ENV_PATH";
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string name, value;
        // The first line with the key wins: "ENV_PATH PATH=/usr/bin:/bin" gives "/usr/bin:/bin". A
        // commented-out "#ENV_PATH" is a different word and does not match.
        if (words >> name >> value && name == key) return value.starts_with("PATH=") ? value.substr(5) : value;
    }
    return root ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" : "/usr/local/bin:/usr/bin:/bin";
}

}  // namespace

bool running_as_system_service() { return ::geteuid() == 0; }

bool is_other_account(const std::string& user) {
    std::vector<char> buf(16384);
    passwd pw{};
    const passwd* found = find_account(user, pw, buf);
    // Uids are compared, not names: two names that share one uid count as the same account.
    return !found || found->pw_uid != ::geteuid();
}

std::vector<std::pair<std::string, std::string>> parse_environment_file(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);) {
        std::string_view rest = line;
        // '\r' counts as a blank, so a file with CRLF line ends leaves none in its values.
        const auto first = rest.find_first_not_of(" \t\r");
        if (first == std::string_view::npos) continue;
        rest = rest.substr(first, rest.find_last_not_of(" \t\r") - first + 1);
        if (rest.front() == '#') continue;
        if (rest.starts_with("export ")) rest.remove_prefix(7);
        const auto eq = rest.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        std::string_view name = rest.substr(0, eq), value = rest.substr(eq + 1);
        if (name.find_first_of(" \t") != std::string_view::npos) continue;
        // The quotes go only as a matching pair: "a b" in double quotes loses them, while a lone
        // quote or a mixed pair stays part of the value.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        out.emplace_back(std::string(name), std::string(value));
    }
    return out;
}

std::vector<std::string> account_environment(const std::string& user) {
    std::vector<char> buf(16384);
    passwd pw{};
    const passwd* found = find_account(user, pw, buf);
    if (!found) return {};
    std::map<std::string, std::string> env;
    env["HOME"] = found->pw_dir && *found->pw_dir ? found->pw_dir : "/";
    env["USER"] = env["LOGNAME"] = found->pw_name;
    env["SHELL"] = found->pw_shell && *found->pw_shell ? found->pw_shell : "/bin/sh";
    env["PATH"] = login_path(found->pw_uid == 0);
    // Order matters: a later assignment replaces an earlier one, so a PATH in /etc/environment
    // overrides the one from login.defs, and /etc/default/locale overrides both. A missing file
    // reads as empty text and adds nothing.
    for (const char* file : {"/etc/environment", "/etc/default/locale"})
        for (auto& [name, value] : parse_environment_file(read_text(file))) env[name] = std::move(value);
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

std::optional<ServiceUser> service_user_for_config(const fs::path& config_path, bool running_as_service) {
    if (!running_as_service) return std::nullopt;
    fs::path absolute = config_path.is_absolute() ? config_path : fs::absolute(config_path);
    // Resolves ".." in the text before any comparison, so /home/a/../b/x is matched against b's
    // home and not a's.
    absolute = absolute.lexically_normal();
    std::vector<char> buf(16384);
    for (const auto& part : absolute.parent_path()) {
        std::string name = part.string();
        if (name.empty() || name == "/") continue;
        passwd pw{};
        const passwd* found = find_account(name, pw, buf);
        if (!found) continue;
        if (found->pw_uid == 0 || !found->pw_dir || !*found->pw_dir) continue;
        fs::path home = fs::path(found->pw_dir).lexically_normal();
        // A home of "/" would hold every path and claim the configuration for an unrelated
        // account.
        if (home == "/" || !is_under(absolute, home)) continue;
        return ServiceUser{name, home};
    }
    return std::nullopt;
}

}  // namespace velk::platform
