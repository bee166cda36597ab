// The files a session's stored secrets live in, and the askpass helper that answers ssh.
#include <gtest/gtest.h>

#include <cstdio>

#include "daemon/ssh/ssh_secret_files.hpp"
#include "support/test_support.hpp"

namespace velk::ssh {
namespace {

namespace fs = std::filesystem;

// What the helper answers to `prompt`, as ssh would run it (stdin and the terminal closed).
std::string answer(const std::string& askpass, const std::string& prompt) {
    auto quoted = [](const std::string& s) {
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    // setsid: no controlling terminal, as for a daemon without one.
    const std::string command = "setsid -w " + quoted(askpass) + " " + quoted(prompt) + " </dev/null 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    std::string out;
    char buf[256];
    for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (p) ::pclose(p);
    return out;
}

TEST(SshSecretFiles, EachPromptGetsItsOwnSecretAndNothingOutlivesTheFiles) {
    test::TempDir data;
    const fs::path root = ssh_secrets_root(data.path());
    SshSecretFiles::Secrets secrets{"KEY", "the password", "the passphrase"};
    auto files = SshSecretFiles::create(root, secrets);
    EXPECT_FALSE(secrets.private_key || secrets.password || secrets.passphrase);
    ASSERT_TRUE(files->key_file());
    EXPECT_EQ(test::read_file(*files->key_file()), "KEY\n");
    const auto env = files->askpass_env();
    ASSERT_EQ(env.size(), 2u);
    EXPECT_EQ(env.at("SSH_ASKPASS_REQUIRE"), "force");
    const std::string askpass = env.at("SSH_ASKPASS");
    EXPECT_EQ(answer(askpass, "u@h's password: "), "the password");
    EXPECT_EQ(answer(askpass, "(u@h) Password: "), "the password");
    EXPECT_EQ(answer(askpass, "Enter passphrase for key '/k': "), "the passphrase");
    // Any other question is for the person at the terminal (here there is none), never for a
    // stored secret.
    EXPECT_EQ(answer(askpass, "Are you sure you want to continue connecting (yes/no/[fingerprint])? "), "");

    const fs::path dir = fs::path(askpass).parent_path();
    files.reset();
    EXPECT_FALSE(fs::exists(dir));

    // Without a password or passphrase there is no helper, and ssh asks in the terminal.
    SshSecretFiles::Secrets key_only{"KEY", std::nullopt, std::nullopt};
    auto keyed = SshSecretFiles::create(root, key_only);
    EXPECT_TRUE(keyed->askpass_env().empty());
    // What a run left behind is cleared at the next start.
    clear_ssh_secrets(data.path());
    EXPECT_TRUE(fs::is_empty(root));
}

}  // namespace
}  // namespace velk::ssh
