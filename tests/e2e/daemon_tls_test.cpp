// velkd serving over TLS when both tls_cert and tls_key are configured.
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "support/tls_cert.hpp"
#include "support/velkd_process.hpp"
#include "util/error.hpp"
#include "util/http.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

TEST(VelkdTls, ServesRoutesOverTls) {
    TempDir dir;
    auto cert = make_self_signed_cert();
    write_file(dir.path() / "cert.pem", cert.cert_pem);
    write_file(dir.path() / "key.pem", cert.key_pem);
    VelkdProcess::Options options;
    options.extra_config = "tls_cert = \"" + (dir.path() / "cert.pem").string() + "\"\ntls_key = \"" +
                           (dir.path() / "key.pem").string() + "\"\n";
    VelkdProcess daemon(dir.path(), options);
    daemon.start();
    auto client = http::build_http_client().timeout(std::chrono::seconds(10)).add_root_pem(cert.cert_pem).build();
    std::string url = "https://127.0.0.1:" + std::to_string(daemon.port());
    ASSERT_TRUE(wait_until([&] {
        try {
            return client.get(url + "/health").body == "ok";
        } catch (const std::exception&) {
            return daemon.wait_exit(std::chrono::milliseconds(0)).has_value();
        } 
    }, std::chrono::seconds(60)) && daemon.running()) << daemon.stderr_text();
    auto identify = client.get(url + "/identify");
    EXPECT_EQ(identify.status, 200);
    EXPECT_EQ(identify.header("access-control-allow-origin"), "*");
    // Plain HTTP is not spoken on a TLS port.
    EXPECT_ANY_THROW(http_get(daemon.port(), "/health"));
    EXPECT_EQ(daemon.stop(), 0);
    auto err = daemon.stderr_text();
    EXPECT_NE(err.find("TLS enabled - listening on wss:// addr=127.0.0.1:" + std::to_string(daemon.port())),
              std::string::npos) << err;
    EXPECT_NE(err.find("daemon stopped"), std::string::npos);
}

TEST(VelkdTls, UnusableKeyFileEndsTheRun) {
    TempDir dir;
    auto cert = make_self_signed_cert();
    write_file(dir.path() / "cert.pem", cert.cert_pem);
    write_file(dir.path() / "key.pem", "no key in here\n");
    VelkdProcess::Options options;
    options.extra_config = "tls_cert = \"" + (dir.path() / "cert.pem").string() + "\"\ntls_key = \"" +
                           (dir.path() / "key.pem").string() + "\"\n";
    VelkdProcess daemon(dir.path(), options);
    daemon.start();
    EXPECT_EQ(daemon.wait_exit(), 1);
    auto err = daemon.stderr_text();
    EXPECT_NE(err.find("Error: failed to load TLS certificate/key"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(daemon.data_dir() / "velkd.lock"));
}

TEST(VelkdTls, OnlyOneOfTheTwoFilesMeansPlainHttp) {
    TempDir dir;
    VelkdProcess::Options options;
    options.extra_config = "tls_cert = \"/nonexistent/cert.pem\"\n";
    VelkdProcess daemon(dir.path(), options);
    daemon.start();
    ASSERT_TRUE(daemon.wait_healthy()) << daemon.stderr_text();
    EXPECT_NE(daemon.stderr_text().find("listening on ws://"), std::string::npos);
}

}  // namespace
}  // namespace velk::test
