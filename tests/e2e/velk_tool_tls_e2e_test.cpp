// The velk tool reaching a velkd that serves TLS: it trusts the daemon's own certificate that
// sessions are handed, checks it names the host it dials, and refuses any other certificate.
#include "e2e/teams_fixture.hpp"
#include "support/daemon_fixture.hpp"
#include "support/tls_cert.hpp"
#include "util/uuid.hpp"

namespace velk::test::teams {
namespace {

// One team_status call through `velk team mcp`; yields the tool result's JSON-RPC line.
std::string team_status_over(const fs::path& dir, const std::string& socket, const std::string& trusted) {
    const fs::path in = dir / "tls-in.jsonl", out = dir / "tls-out.jsonl", cert = dir / "trusted.pem";
    write_file(in, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"team_status","arguments":{}}})"
                   "\n");
    write_file(cert, trusted);
    const std::string command =
        "env VELK_TEAM_ID=" + Uuid::new_v4().to_string() + " VELK_SESSION_ID=" + Uuid::new_v4().to_string() +
        " VELK_DAEMON_SOCKET=" + socket + " VELK_TOKEN=" + kToken + " VELK_TLS=true VELK_TLS_CERT=\"$(cat '" +
        cert.string() + "')\" '" + kVelk.string() + "' team mcp < '" + in.string() + "' > '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return read_file(out);
}

TEST(VelkToolTls, TrustsTheDaemonsOwnCertificateForTheHostItDialsAndNoOther) {
    TempDir dir;
    const auto cert = make_self_signed_cert();
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kToken + "\"\n";
    options.tls_cert_pem = cert.cert_pem;
    options.tls_key_pem = cert.key_pem;
    const auto daemon = start_healthy(dir.path() / "install", options);
    const std::string port = std::to_string(daemon->port());

    const std::string stranger = make_self_signed_cert().cert_pem;
    struct Case {
        std::string host;
        std::string trusted;
        std::string answer;  // in the tool's result text
    };
    const Case cases[] = {
        // The daemon answered over the verified connection: the team is unknown to it.
        {"127.0.0.1", cert.cert_pem, "not found"},
        {"localhost", cert.cert_pem, "not found"},
        {"127.0.0.1", stranger, "certificate verify failed"},
        {"127.0.0.1", "", "certificate verify failed"},
    };
    for (const auto& k : cases) {
        const std::string line = team_status_over(dir.path(), k.host + ":" + port, k.trusted);
        EXPECT_EQ(at(line, "result.isError"), "true") << line;
        EXPECT_NE(line.find(k.answer), std::string::npos)
            << k.host << " trusting " << k.trusted.size() << " bytes: " << line;
    }
}

}  // namespace
}  // namespace velk::test::teams
