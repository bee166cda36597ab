#include "daemon/ssh/ssh_args.hpp"

#include "util/error.hpp"
#include "util/utf8.hpp"

namespace velk::ssh {

namespace am = wire::ssh_auth_method;

namespace {

bool is_blank(std::string_view s) { return trim_unicode_space(s).empty(); }

}  // namespace

std::string remote_shell_command(const std::string& remote_dir) {
    std::string quoted = "'";
    for (char c : remote_dir) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return "cd " + quoted + " && exec \"${SHELL:-sh}\" -l";
}

std::vector<std::string> build_ssh_args(const wire::SshConnection& c, const std::optional<std::string>& key_file) {
    if (c.port == 0) throw Error("invalid connection: port must be between 1 and 65535");
    if (c.host.starts_with('-')) throw Error("invalid connection: host must not begin with '-'");
    if (c.username.starts_with('-')) throw Error("invalid connection: username must not begin with '-'");
    std::vector<std::string> args{"-p", std::to_string(c.port)};
    if (const auto* kf = c.auth.get_if<am::KeyFile>()) {
        if (!is_blank(kf->key_path)) {
            args.push_back("-i");
            args.push_back(kf->key_path);
        }
    } else if ((c.auth.get_if<am::KeyStored>() || c.auth.get_if<am::SavedKey>()) && key_file) {
        args.insert(args.end(), {"-i", *key_file, "-o", "IdentitiesOnly=yes"});
    }
    args.push_back("-tt");
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    args.push_back("--");
    args.push_back(c.username + "@" + c.host);
    if (c.remote_dir && !is_blank(*c.remote_dir)) args.push_back(remote_shell_command(*c.remote_dir));
    return args;
}

}  // namespace velk::ssh
