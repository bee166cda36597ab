// The strict reading the end-to-end tests' client gives every frame: what the codec reads exactly
// passes; a member, a value or a kind it does not know fails the test that received it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/peer_frames.hpp"
#include "support/typed_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

// How many failures reading `text` strictly (by `read`) reports, and whether a message came out.
template <typename Read = decltype(&decode_strictly)>
std::pair<int, bool> read_strictly(const std::string& text, Read read = &decode_strictly) {
    ::testing::TestPartResultArray failures;
    bool decoded = false;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        decoded = read(text).has_value();
    }
    return {failures.size(), decoded};
}

TEST(StrictDecode, OnlyWhatTheCodecReadsExactlyPasses) {
    const std::string id = "0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f";
    wire::ClientNotice notice;
    notice.level = wire::NoticeLevel::Warning;
    notice.message = "slow";
    const std::string good_notice = wire::serialize_server_message(wire::server_message::ClientNotice{notice});
    const std::string good_deleted = wire::serialize_server_message(wire::server_message::ChatDeleted{Uuid::parse(id)});
    ASSERT_NE(good_notice.find("\"warning\""), std::string::npos) << good_notice;

    struct Case {
        const char* what;
        std::string text;
        bool passes;
    };
    const Case cases[] = {
        {"a message as the codec writes it", good_deleted, true},
        {"a notice as the codec writes it", good_notice, true},
        {"a member the codec does not know", good_deleted.substr(0, good_deleted.size() - 1) + ",\"extra\":1}", false},
        {"a value the codec does not know",
         [&] {
             auto t = good_notice;
             t.replace(t.find("\"warning\""), 9, "\"shouting\"");
             return t;
         }(),
         false},
        {"a kind the codec does not know", R"({"type":"no_such_message"})", false},
        {"not JSON at all", "{\"type\":", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [failures, decoded] = read_strictly(c.text);
        EXPECT_EQ(failures, c.passes ? 0 : 1) << c.text;
        EXPECT_EQ(decoded, c.passes) << c.text;
    }
}

// The peer protocol has no fallback kind: an unknown tag fails the decode itself.
TEST(StrictDecode, PeerFramesPassOnlyAsTheCodecWritesThem) {
    const std::string good = wire::serialize_peer_message(wire::peer_message::SetTunnelEnabledAck{true, "done"});
    const struct {
        const char* what;
        std::string text;
        bool passes;
    } cases[] = {
        {"a peer message as the codec writes it", good, true},
        {"a member the codec does not know", good.substr(0, good.size() - 1) + ",\"extra\":1}", false},
        {"a kind the codec does not know", R"({"type":"no_such_message"})", false},
        {"not JSON at all", "{\"type\":", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [failures, decoded] = read_strictly(c.text, &decode_peer_strictly);
        EXPECT_EQ(failures, c.passes ? 0 : 1) << c.text;
        EXPECT_EQ(decoded, c.passes) << c.text;
    }
}

}  // namespace
}  // namespace velk::test
