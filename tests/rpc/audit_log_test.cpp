/*
 * Pins the exact bytes of an audit line, then checks the file such lines go to. The line tests
 * pass the timestamp in, so whole strings can be compared; the file tests go through the event
 * helpers and read the result back, counting newlines instead.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <thread>

#include "daemon/rpc/audit.hpp"
#include "support/test_support.hpp"

namespace velk::rpc {
namespace {

using boost::asio::ip::make_address;

TEST(AuditLine, KeysInOrderAndOptionalOnesLeftOut) {
    EXPECT_EQ(
        audit_line("2026-03-01T08:15:30.042Z", "auth_failure", make_address("127.0.0.1"), "invalid_token"),
        R"({"timestamp":"2026-03-01T08:15:30.042Z","event":"auth_failure","peer_ip":"127.0.0.1","detail":"invalid_token"})");
    EXPECT_EQ(audit_line("t", "cluster_config_updated", std::nullopt, std::nullopt),
              R"({"timestamp":"t","event":"cluster_config_updated"})");
    EXPECT_EQ(audit_line("t", "auth_success", make_address("::1"), "full"),
              R"({"timestamp":"t","event":"auth_success","peer_ip":"::1","detail":"full"})");
    EXPECT_EQ(audit_line("t", "session_created", std::nullopt, "a\"b\nc\x01\xc3\xa9"),
              "{\"timestamp\":\"t\",\"event\":\"session_created\",\"detail\":\"a\\\"b\\nc\\u0001\xc3\xa9\"}");
}

TEST(AuditLog, CreatesDirectoriesAppendsAndNeverInterleaves) {
    test::TempDir dir;
    auto path = dir.path() / "a" / "b" / "audit.jsonl";
    {
        auto log = open_audit_log(path);
        ASSERT_TRUE(log->enabled());
        audit_session_created(*log, std::nullopt);
    }
    auto log = open_audit_log(path);  // a second start appends
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) audit_auth_failure(*log, make_address("fd00::1"));
        });
    for (auto& w : writers) w.join();
    // The log is still open here, so the count needs every line to have reached the file by the
    // time its call returned.
    auto text = test::read_file(path);
    std::size_t lines = 0, pos = 0;
    while ((pos = text.find('\n', pos)) != std::string::npos) ++lines, ++pos;
    // One line from the first opening plus 4 threads of 200.
    EXPECT_EQ(lines, 801u);
    // The nullopt session detail is written as a dash, and finding it shows that reopening did not
    // truncate.
    EXPECT_NE(text.find(R"("event":"session_created","detail":"-"})"), std::string::npos);
    EXPECT_EQ(text.find("}{"), std::string::npos);
}

TEST(AuditLog, DisabledLogWritesNothing) {
    AuditLog log;
    EXPECT_FALSE(log.enabled());
    audit_cluster_config_updated(log);  // no effect, no crash
    test::TempDir dir;
    test::write_file(dir.path() / "file", "x");
    // Opening fails without throwing and still returns a log object, only a disabled one.
    auto bad = open_audit_log(dir.path() / "file" / "audit.jsonl");  // parent is a file
    EXPECT_FALSE(bad->enabled());
}

}  // namespace
}  // namespace velk::rpc
