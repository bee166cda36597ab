// velkd serving over TLS when both tls_cert and tls_key are configured.
#include <gtest/gtest.h>

#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/tls_cert.hpp"
#include "support/velkd_process.hpp"
#include "util/error.hpp"
#include "util/http.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

class VelkdTls : public DaemonTest {};

TEST_F(VelkdTls, ServesRoutesOverTls) {
    auto cert = make_self_signed_cert();
    VelkdProcess::Options options;
    options.tls_cert_pem = cert.cert_pem;
    options.tls_key_pem = cert.key_pem;
    // A fatal failure inside a helper ends only the helper; this wrapper ends the test as well,
    // before it uses a daemon that did not start.
    ASSERT_NO_FATAL_FAILURE(start_daemon(options));
    // A self-signed certificate is its own issuer, so adding it as a root lets the client verify
    // the server.
    auto client = http::build_http_client().timeout(std::chrono::seconds(10)).add_root_pem(cert.cert_pem).build();
    std::string url = "https://127.0.0.1:" + std::to_string(daemon->port());
    EXPECT_EQ(client.get(url + "/health").body, "ok");
    auto identify = client.get(url + "/identify");
    EXPECT_EQ(identify.status, 200);
    EXPECT_EQ(identify.header("access-control-allow-origin"), "*");
    // Plain HTTP is not spoken on a TLS port.
    EXPECT_ANY_THROW(http_get(daemon->port(), "/health"));
    // Stopping comes before reading standard error, because the last line looked for is written
    // during shutdown.
    EXPECT_EQ(daemon->stop(), 0);
    auto err = daemon->stderr_text();
    EXPECT_NE(err.find("TLS enabled - listening on wss:// addr=127.0.0.1:" + std::to_string(daemon->port())),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("daemon stopped"), std::string::npos);
}

TEST_F(VelkdTls, UnusableKeyFileEndsTheRun) {
    auto cert = make_self_signed_cert();
    VelkdProcess::Options options;
    options.tls_cert_pem = cert.cert_pem;
    // The certificate is a usable one, so the refusal comes from the key alone.
    options.tls_key_pem = "no key in here\n";
    const RefusedStart run = start_refused(dir.path(), options);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Error: failed to load TLS certificate/key"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "velkd.lock"));
}

TEST_F(VelkdTls, OnlyOneOfTheTwoFilesMeansPlainHttp) {
    VelkdProcess::Options options;
    options.extra_config = "tls_cert = \"/nonexistent/cert.pem\"\n";
    ASSERT_NO_FATAL_FAILURE(start_daemon(options));
    EXPECT_NE(daemon->stderr_text().find("listening on ws://"), std::string::npos);
}

}  // namespace
}  // namespace velk::test
