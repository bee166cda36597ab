// The ssh command line built from a saved connection.
#include <gtest/gtest.h>

#include "daemon/ssh/ssh_args.hpp"
#include "util/error.hpp"

namespace velk::ssh {
namespace {

namespace am = wire::ssh_auth_method;
using Args = std::vector<std::string>;

wire::SshConnection conn(wire::SshAuthMethod auth, std::uint16_t port = 2222) {
    wire::SshConnection c;
    c.host = "example.com";
    c.username = "me";
    c.port = port;
    c.auth = std::move(auth);
    return c;
}

TEST(SshArgs, BuildsTheCommandLineInOrder) {
    EXPECT_EQ(build_ssh_args(conn(am::Agent{})), (Args{"-p", "2222", "-tt", "--", "me@example.com"}));
    EXPECT_EQ(build_ssh_args(conn(am::KeyFile{"/k/id", false})),
              (Args{"-p", "2222", "-i", "/k/id", "-tt", "--", "me@example.com"}));
    EXPECT_EQ(build_ssh_args(conn(am::KeyFile{" \t", false})), (Args{"-p", "2222", "-tt", "--", "me@example.com"}));
    EXPECT_EQ(build_ssh_args(conn(am::KeyStored{true, false}), std::string("/tmp/key")),
              (Args{"-p", "2222", "-i", "/tmp/key", "-o", "IdentitiesOnly=yes", "-tt", "--", "me@example.com"}));
    EXPECT_EQ(build_ssh_args(conn(am::KeyStored{true, false})), (Args{"-p", "2222", "-tt", "--", "me@example.com"}));

    auto c = conn(am::Password{true}, 22);
    c.extra_args = {"-o", "ServerAliveInterval=5", "-v"};
    c.remote_dir = "/srv/it's here";
    EXPECT_EQ(build_ssh_args(c), (Args{"-p", "22", "-tt", "-o", "ServerAliveInterval=5", "-v", "--", "me@example.com",
                                       "cd '/srv/it'\\''s here' && exec \"${SHELL:-sh}\" -l"}));
    c.remote_dir = "   ";
    EXPECT_EQ(build_ssh_args(c).back(), "me@example.com");
}

TEST(SshArgs, RefusesFieldsThatWouldBeReadAsOptions) {
    struct Case {
        std::string host, user;
        std::uint16_t port;
        std::string message;
    } cases[] = {
        {"-oProxyCommand=x", "me", 22, "invalid connection: host must not begin with '-'"},
        {"host", "-oProxyCommand=x", 22, "invalid connection: username must not begin with '-'"},
        {"host", "me", 0, "invalid connection: port must be between 1 and 65535"},
    };
    for (const auto& k : cases) {
        auto c = conn(am::Agent{}, k.port);
        c.host = k.host;
        c.username = k.user;
        try {
            build_ssh_args(c);
            ADD_FAILURE() << k.message;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), k.message);
        }
    }
}

}  // namespace
}  // namespace velk::ssh
