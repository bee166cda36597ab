// A message larger than its kind may be is refused by a real velkd before it is decoded, and the
// connection goes on; one within its limit is served as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "util/base64.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MessageSize : public DaemonTest {
protected:
    void SetUp() override {
        VelkdProcess::Options opts;
        opts.extra_config = "token = \"message-size-token\"\n";
        ASSERT_NO_FATAL_FAILURE(start_daemon(opts));
        client = std::make_unique<WsTestClient>(daemon->port(), Scripted{});
        ASSERT_EQ(json_member(client->auth("message-size-token"), "success"), "true");
    }
    bool still_served() {
        client->send_text(R"({"type":"list_sessions"})");
        return client->read_type("session_list", 120s).has_value();
    }

    std::unique_ptr<WsTestClient> client;
};

TEST_F(MessageSize, AnUploadOverItsCapIsRefusedWhereverItsKindIsNamed) {
    const std::string data(48u << 20, 'Q');  // 48 MiB of base64 (36 MiB), against a cap of 25 MiB
    const std::string target = (dir.path() / "big.bin").string();
    for (bool named_first : {true, false}) {
        client->send_text(named_first
                              ? R"({"type":"fs_upload","path":")" + target + R"(","request_id":"r1","data":")" + data + "\"}"
                              : R"({"path":")" + target + R"(","request_id":"r2","data":")" + data + R"(","type":"fs_upload"})");
        auto refused = client->read_type("error", 120s);
        ASSERT_TRUE(refused);
        EXPECT_EQ(json_string(*refused, "message").value_or("").rfind("message too large: fs_upload of ", 0), 0u) << *refused;
        EXPECT_TRUE(still_served());
    }
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(MessageSize, AnUploadWithinItsCapIsWritten) {
    std::string bytes(3u << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    const std::string target = (dir.path() / "ok.bin").string();
    client->send_text(R"({"type":"fs_upload","path":")" + target + R"(","request_id":"r3","data":")" +
                      base64_encode(bytes) + "\"}");
    auto done = client->read_type("fs_action_result", 60s);
    ASSERT_TRUE(done) << client->skipped.size();
    EXPECT_EQ(read_file(target), bytes);
    EXPECT_TRUE(still_served());
}

}  // namespace
}  // namespace velk::test
