// The README's steps for a cluster over TLS, followed as it gives them, from fresh configurations
// to a linked mesh of three: a self-signed certificate made with the openssl command it shows and
// installed with `velk cert --cert --key` (no Tailscale on the PATH), the fingerprint read from
// the start's log line and from `velk cert --fingerprint`, and each member adopted from the
// first with the adoption's fields as it names them.
#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "platform/program_output.hpp"
#include "support/daemon_fixture.hpp"
#include "support/held_process.hpp"
#include "support/test_support.hpp"
#include "support/tls_ws_client.hpp"
#include "support/velkd_process.hpp"
#include "util/http.hpp"
#include "wire/messages.hpp"

namespace velk::test::readme_tls {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

struct Host {
    std::string name, ip;
    TempDir dir;
    int port = free_loopback_port();
    int peer_port = free_loopback_port();
    std::string cert_pem, fingerprint;
    std::unique_ptr<VelkdProcess> process;
    HeldProcess replacement;
    std::string secret() const { return "Readme" + name + "Adoption" + std::to_string(port) + "x7Q"; }
    fs::path config() const { return dir.path() / "config.toml"; }
};

const std::string kVelk = (fs::path(VELKD_BINARY).parent_path() / "velk").string();

// The velk tool with no Tailscale to be found.
platform::ProgramOutput velk_tool(const Host& h, std::vector<std::string> args) {
    platform::ProgramRun run;
    run.program = kVelk;
    run.args = std::move(args);
    run.env = {{"PATH", (h.dir.path() / "no-tools").string()}};
    run.limit = 30s;
    return platform::run_program(run);
}

class ReadmeTlsClusterE2e : public ::testing::Test {
protected:
    void TearDown() override {
        if (HasFailure())
            for (auto& h : hosts_)
                if (h.process) std::fprintf(stderr, "velkd %s log:\n%s\n", h.name.c_str(), log_of(h).c_str());
        for (auto& h : hosts_) {
            h.replacement.stop();
            h.process.reset();
        }
    }
    std::string log_of(const Host& h) {
        try {
            return read_file(h.process->data_dir() / "velkd.log");
        } catch (const std::exception&) {
            return {};
        }
    }
    bool healthy(const Host& h) {
        try {
            auto https = http::build_http_client().timeout(10s).add_root_pem(h.cert_pem).build();
            return https.get("https://" + h.ip + ":" + std::to_string(h.port) + "/health").body == "ok";
        } catch (const std::exception&) {
            return false;
        }
    }
    template <typename T>
    std::optional<T> ask(const Host& h, const wire::ClientMessage& request) {
        try {
            TlsWsClient client(h.port, h.cert_pem, kTestToken, h.ip);
            client.send(request);
            return client.next<T>();
        } catch (const std::exception& e) {
            ADD_FAILURE() << h.name << ": " << e.what();
            return std::nullopt;
        }
    }
    int connected(const Host& h) {
        const auto status = ask<sm::ClusterStatus>(h, wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus));
        int n = 0;
        if (status)
            for (const auto& p : status->cluster.peers) n += p.connected ? 1 : 0;
        return n;
    }

    // Steps 1 to 3 for one host: its certificate, its configuration, its start.
    void prepare(Host& h, bool adoptable) {
        // A configuration as an operator writes one, with the settings a test's daemon must have
        // to stay on this machine.
        std::string config =
            "bind = \"" + h.ip + "\"\nport = " + std::to_string(h.port) + "\ntoken = " + toml_quoted(kTestToken) + "\n";
        if (adoptable) config += "user_secret = " + toml_quoted(h.secret()) + "\n";
        config += "[cluster]\npeer_port = " + std::to_string(h.peer_port) +
                  "\n[update]\nauto_check = false\nmanifest_url = \"https://127.0.0.1:9/\"\n"
                  "[tunnel]\nrelay_url = \"https://127.0.0.1:9\"\n";
        write_file(h.config(), config);
        fs::permissions(h.config(), fs::perms::owner_read | fs::perms::owner_write);

        const auto at = h.dir.path();
        ASSERT_TRUE(run_shell(
            "cd '" + at.string() +
            "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 825 "
            "-subj \"/CN=velk-" +
            h.name + "\" -addext \"subjectAltName=IP:" + h.ip + "\" -keyout key.pem -out cert.pem 2>/dev/null"));
        const auto installed = velk_tool(h, {"cert", "--config", h.config().string(), "--cert",
                                             (at / "cert.pem").string(), "--key", (at / "key.pem").string()});
        ASSERT_EQ(installed.exit_code, 0) << installed.err;
        std::smatch printed;
        const std::string out = installed.out;
        ASSERT_TRUE(std::regex_search(out, printed, std::regex("SHA-256 fingerprint: ([0-9A-F:]{95})"))) << out;
        h.cert_pem = read_file(at / "cert.pem");

        VelkdProcess::Options o;
        o.port = h.port;
        o.bind = h.ip;
        o.tls_cert_pem = h.cert_pem;
        o.tls_name = h.ip;
        h.process = std::make_unique<VelkdProcess>(h.dir.path(), o);
        start_healthy(*h.process);

        // The fingerprint as the start's log line says it, and as velk prints it.
        const std::regex line("TLS enabled - listening on wss:// [^\\n]* sha256=([0-9A-F:]{95})");
        std::string log;
        std::smatch logged;
        ASSERT_TRUE(wait_until(
            [&] {
                log = log_of(h);
                return std::regex_search(log, logged, line);
            },
            30s))
            << log;
        h.fingerprint = logged[1];
        EXPECT_EQ(h.fingerprint, printed[1].str());
        const auto shown = velk_tool(h, {"cert", "--config", h.config().string(), "--fingerprint"});
        EXPECT_EQ(shown.exit_code, 0) << shown.err;
        EXPECT_EQ(shown.out, h.fingerprint + "\n");
    }

    // Step 4: `by` adopts `h` with the fields the README names.
    void adopt(Host& h, Host& by) {
        cm::AdoptNode request;
        request.remote_ip = h.ip;
        request.remote_port = static_cast<std::uint16_t>(h.port);
        request.auth_credential = h.secret();
        request.tls_fingerprint = h.fingerprint;
        request.our_advertise_address = by.ip + ":" + std::to_string(by.peer_port);
        const pid_t before = h.process->pid();
        const auto ack = ask<sm::ClusterActionAck>(by, request);
        ASSERT_TRUE(ack);
        ASSERT_TRUE(ack->ok) << ack->message;
        EXPECT_EQ(ack->message, "Remote node adopted and added to cluster.");
        ASSERT_TRUE(await_replacement(
            *h.process, before, h.replacement, [&] { return healthy(h); }, 90s));
        EXPECT_NE(log_of(h).find("restart requested - shutting down to restart"), std::string::npos);
        EXPECT_EQ(log_of(h).find("ctrl+c received"), std::string::npos) << "the adoption's restart is no ctrl+c";
        // The process that took over writes where the first one did.
        const std::string took_over = "instance lock acquired path=" + (h.process->data_dir() / "velkd.lock").string() +
                                      " pid=" + std::to_string(h.replacement.pid());
        EXPECT_TRUE(wait_until([&] { return h.process->stderr_text().find(took_over) != std::string::npos; }, 30s))
            << h.process->stderr_text();
    }

    std::array<Host, 3> hosts_;
};

TEST_F(ReadmeTlsClusterE2e, FromFreshConfigurationsToALinkedMeshOfThree) {
    for (int i = 0; i < 3; ++i) {
        hosts_[i].name = std::string(1, static_cast<char>('a' + i));
        hosts_[i].ip = "127.0.0." + std::to_string(91 + i);
        ASSERT_NO_FATAL_FAILURE(prepare(hosts_[i], i > 0));
    }
    auto& a = hosts_[0];
    auto& b = hosts_[1];
    auto& c = hosts_[2];
    ASSERT_NO_FATAL_FAILURE(adopt(b, a));
    ASSERT_NO_FATAL_FAILURE(adopt(c, a));

    // Step 5: each lists the two others linked, at the addresses they are bound to.
    EXPECT_TRUE(wait_until([&] { return connected(a) == 2 && connected(b) == 2 && connected(c) == 2; }, 60s))
        << connected(a) << " " << connected(b) << " " << connected(c);
    const auto status = ask<sm::ClusterStatus>(c, wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus));
    ASSERT_TRUE(status);
    for (const auto& peer : status->cluster.peers) {
        const auto& host = peer.address.substr(0, peer.address.rfind(':'));
        EXPECT_TRUE(host == a.ip || host == b.ip) << peer.address;
    }
}

}  // namespace
}  // namespace velk::test::readme_tls
