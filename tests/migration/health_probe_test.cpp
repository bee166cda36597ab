// The post-cutover health probe against a loopback server: a daemon that answers an error status
// is reported with its reason phrase, and one that comes up after a refusal is accepted.
#include <gtest/gtest.h>

#include <atomic>

#include "daemon/migration/health_probe.hpp"
#include "support/stub_http_server.hpp"
#include "support/test_support.hpp"

namespace velk::migration {
namespace {

TEST(HealthProbe, ErrorStatusesNameTheirReasonAndALateAnswerCounts) {
    std::atomic<int> asked{0};
    std::atomic<int> refusals{1000};
    test::StubHttpServer daemon([&](const test::StubRequest&) {
        test::StubResponse r;
        if (++asked <= refusals) {
            r.status = 503;
            r.pieces = {"draining"};
        } else {
            r.pieces = {R"({"version":"1.14.2","name":"alpha"})"};
        }
        return r;
    });
    test::TempDir dir;
    const auto config = dir.path() / "config.toml";
    test::write_file(config, "port = " + std::to_string(daemon.port()) + "\n");
    const ProbePace fast{3, std::chrono::milliseconds(10)};
    std::string error;
    try {
        probe_daemon_health(config, "1.14.2", std::string("alpha"), fast);
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "daemon health probe failed at http://127.0.0.1:" + std::to_string(daemon.port()) +
                         "/identify: HTTP 503 Service Unavailable");
    EXPECT_EQ(asked.load(), 3);

    asked = 0;
    refusals = 1;
    EXPECT_NO_THROW(probe_daemon_health(config, "1.14.2", std::string("alpha"), fast));
    EXPECT_EQ(asked.load(), 2);
}

}  // namespace
}  // namespace velk::migration
