// A message larger than its kind may be is refused by a real velkd before it is decoded, and the
// connection goes on; one within its limit is served as before. The refused uploads are written
// out as text: where the kind is named in a message is what they are about.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

class MessageSize : public DaemonTest {
protected:
    void SetUp() override {
        VelkdProcess::Options opts;
        opts.extra_config = "token = \"message-size-token\"\n";
        ASSERT_NO_FATAL_FAILURE(start_daemon(opts));
        client = std::make_unique<TypedClient>(daemon->port(), "message-size-token");
    }
    bool still_served() {
        client->send(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
        return client->read_until<sm::SessionList>(120s).has_value();
    }

    std::unique_ptr<TypedClient> client;
};

TEST_F(MessageSize, AnUploadOverItsCapIsRefusedWhereverItsKindIsNamed) {
    const std::string data(48u << 20, 'Q');  // 48 MiB of base64 (36 MiB), against a cap of 25 MiB
    const std::string target = (dir.path() / "big.bin").string();
    for (bool named_first : {true, false}) {
        SCOPED_TRACE(named_first ? "its type first" : "its type last");
        client->frames().send_text(
            named_first
                ? R"({"type":"fs_upload","path":")" + target + R"(","request_id":"r1","data":")" + data + "\"}"
                : R"({"path":")" + target + R"(","request_id":"r2","data":")" + data + R"(","type":"fs_upload"})");
        auto refused = client->read_until<sm::Error>(120s);
        ASSERT_TRUE(refused);
        EXPECT_TRUE(refused->message.starts_with("message too large: fs_upload of ")) << refused->message;
        EXPECT_TRUE(still_served());
    }
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(MessageSize, AnUploadWithinItsCapIsWritten) {
    std::string bytes(3u << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    const std::string target = (dir.path() / "ok.bin").string();
    client->send(cm::FsUpload{target, wire::Bytes(bytes.begin(), bytes.end()), "r3", std::nullopt});
    auto done = client->read_until<sm::FsActionResult>(60s);
    ASSERT_TRUE(done) << client->skipped.size();
    EXPECT_EQ(done->request_id, "r3");
    EXPECT_EQ(done->path, target);
    EXPECT_EQ(read_file(target), bytes);
    EXPECT_TRUE(still_served());
}

}  // namespace
}  // namespace velk::test
