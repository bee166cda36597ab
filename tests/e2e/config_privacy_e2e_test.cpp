// config.toml holds the daemon's token and the cluster's secrets: whoever made it and however, after
// the daemon's start, any write of it and any later start, its group and other accounts have no
// access to it, its owner stays, and the operator is told once what it was. (A file of another
// account is not used at all: private_files_e2e_test.cpp.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "support/daemon_fixture.hpp"
#include "support/typed_client.hpp"

namespace velk::test {
namespace config_privacy_e2e {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

constexpr const char* kTightened = "was open to other accounts - made private to its owner";

struct Origin {
    std::string name;
    bool by_operator = true;  // false: the daemon's first start makes it
    mode_t mode = 0600;
    bool holds_secret = false;  // the operator's file names a token already
    std::string warning;        // what the first start says of it; empty: nothing
    std::string old_mode;       // the mode it names
};

void PrintTo(const Origin& o, std::ostream* os) { *os << o.name; }

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

::testing::AssertionResult private_to(const std::filesystem::path& file, uid_t owner) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return ::testing::AssertionFailure() << file << " is missing";
    if ((st.st_mode & 077) != 0)
        return ::testing::AssertionFailure() << file << " has mode 0" << std::oct << (st.st_mode & 07777);
    if (st.st_uid != owner) return ::testing::AssertionFailure() << file << " belongs to uid " << st.st_uid;
    return ::testing::AssertionSuccess();
}

std::string token_in(const std::filesystem::path& file) {
    return toml::parse_file(file.string())["token"].value<std::string>().value_or("");
}

// The file a start makes when there is none, then set to this test's ports and to loopback.
void made_by_a_first_start(const VelkdProcess& p, int peer_port) {
    // That start listens on the defaults (every address, port 9178) for a moment: where it can,
    // in a network of this test's own, with only its loopback.
    (void)enter_own_network();
    TempDir elsewhere;
    VelkdProcess::Options options;
    options.write_config = false;
    options.args = {"--config", p.config_path().string()};
    VelkdProcess first(elsewhere.path(), options);
    first.start();
    // It writes the file before it binds its port (which may be another's: it need not serve).
    const bool made = wait_until([&] {
        std::error_code ec;
        return std::filesystem::file_size(p.config_path(), ec) > 0 && !ec && !token_in(p.config_path()).empty();
    });
    first.stop();
    ASSERT_TRUE(made) << first.stderr_text();
    std::string text = read_file(p.config_path());
    text = std::regex_replace(text, std::regex("\nbind = [^\n]*"), "\nbind = \"127.0.0.1\"");
    text = std::regex_replace(text, std::regex("^bind = [^\n]*"), "bind = \"127.0.0.1\"");
    text = std::regex_replace(text, std::regex("\nport = [^\n]*"), "\nport = " + std::to_string(p.port()));
    text = std::regex_replace(text, std::regex("\npeer_port = [^\n]*"), "\npeer_port = " + std::to_string(peer_port));
    ASSERT_EQ(text.find("[update]"), std::string::npos) << text;
    text += "\n[update]\nauto_check = false\nmanifest_url = \"https://127.0.0.1:9/\"\n";
    text =
        std::regex_replace(text, std::regex("\n\\[tunnel\\]\n"), "\n[tunnel]\nrelay_url = \"https://127.0.0.1:9\"\n");
    // Rewritten in place, as an editor that keeps the file does.
    std::ofstream(p.config_path(), std::ios::trunc) << text;
}

class ConfigPrivacy : public DaemonTest, public ::testing::WithParamInterface<Origin> {};

TEST_P(ConfigPrivacy, FromTheStartThroughAClientsChangeAndARestart) {
    const Origin& origin = GetParam();
    const uid_t owner = ::geteuid();

    VelkdProcess::Options options;
    options.write_config = false;
    const int peer_port = free_loopback_port();
    start_daemon(options, "", [&](VelkdProcess& p) {
        if (!origin.by_operator) return made_by_a_first_start(p, peer_port);
        std::string text = "bind = \"127.0.0.1\"\nport = " + std::to_string(p.port()) + "\n";
        if (origin.holds_secret) text += "token = \"" + kTestToken + "\"\n";
        text += "[cluster]\npeer_port = " + std::to_string(peer_port) +
                "\n[update]\nauto_check = false\nmanifest_url = \"https://127.0.0.1:9/\"\n"
                "[tunnel]\nrelay_url = \"https://127.0.0.1:9\"\n";
        write_file(p.config_path(), text);
        ASSERT_EQ(::chmod(p.config_path().c_str(), origin.mode), 0);
    });
    const auto path = daemon->config_path();
    const auto temp = daemon->dir() / "config.toml.tmp";

    // The start wrote its secrets into a file no other account reads, and said what it found.
    EXPECT_TRUE(private_to(path, owner)) << "after the first start";
    const std::string first = daemon->stderr_text();
    if (origin.warning.empty()) {
        EXPECT_EQ(count_of(first, kTightened), 0u) << first;
    } else {
        EXPECT_EQ(count_of(first, kTightened), 1u) << first;
        EXPECT_NE(first.find(origin.warning), std::string::npos) << first;
        EXPECT_NE(first.find("old_mode=" + origin.old_mode + " mode=0600"), std::string::npos) << first;
    }

    // A client's change writes it again: private still, the same owner, no temporary file left.
    const std::string token = token_in(path);
    ASSERT_FALSE(token.empty());
    TypedClient client(daemon->port(), token);
    client.send(cm::SetOpenRouterSettings{"sk-or-private"});
    ASSERT_TRUE(client.next<sm::OpenRouterSettings>());
    EXPECT_NE(read_file(path).find("api_key = \"sk-or-private\""), std::string::npos);
    EXPECT_TRUE(private_to(path, owner)) << "after a client's change";
    EXPECT_FALSE(std::filesystem::exists(temp));

    // And the next start finds nothing to say.
    restart_daemon();
    EXPECT_TRUE(private_to(path, owner)) << "after a restart";
    EXPECT_EQ(count_of(daemon->stderr_text(), kTightened), 0u) << daemon->stderr_text();
    EXPECT_EQ(token_in(path), token);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, ConfigPrivacy,
    ::testing::Values(Origin{"MadeByTheDaemon", false, 0600, false, "", ""},
                      Origin{"Operator0644", true, 0644, false, "before the daemon writes its secrets", "0644"},
                      Origin{"Operator0640", true, 0640, false, "before the daemon writes its secrets", "0640"},
                      Origin{"Operator0600", true, 0600, false, "", ""},
                      Origin{"Operator0604HoldingAToken", true, 0604, true,
                             "holding secrets was open to other accounts", "0604"}),
    [](const ::testing::TestParamInfo<Origin>& info) { return info.param.name; });

// A file put in place while the daemon runs (moved there, or written by a tool that makes a new
// one) is tightened by the reload that reads it.
class ConfigPrivacyReload : public DaemonTest {};

TEST_F(ConfigPrivacyReload, AFileMovedInWhileItRunsIsMadePrivateByTheReload) {
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    start_daemon(options);
    const auto path = daemon->config_path();
    const auto edited = daemon->dir() / "edited.toml";
    write_file(edited, read_file(path) + "display_name = \"moved in\"\n");
    ASSERT_EQ(::chmod(edited.c_str(), 0644), 0);
    std::filesystem::rename(edited, path);
    ASSERT_TRUE(wait_until([&] { return count_of(daemon->stderr_text(), kTightened) == 1; }, 30s))
        << daemon->stderr_text();
    EXPECT_NE(daemon->stderr_text().find("old_mode=0644"), std::string::npos);
    EXPECT_TRUE(private_to(path, ::geteuid()));
}

}  // namespace
}  // namespace config_privacy_e2e
}  // namespace velk::test
