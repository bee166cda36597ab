// A message's kind, read from its text before it is decoded, and the limit its domain gives that kind.
#include <gtest/gtest.h>

#include "daemon/app/daemon_modules.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/message_limits.hpp"

namespace velk::rpc {
namespace {

TEST(MessageLimits, TheKindIsFoundWhereverItStandsAtTheTopLevel) {
    struct Case {
        const char* text;
        std::optional<std::string_view> leading, anywhere;
    };
    const Case cases[] = {
        {R"({"type":"fs_upload","data":"QUFB"})", "fs_upload", "fs_upload"},
        {" {\n \"type\" : \"write_note\" }", "write_note", "write_note"},
        {R"({"path":"a","type":"fs_upload"})", std::nullopt, "fs_upload"},
        // Keys named "type" below the top level, or in strings, are not the message's.
        {R"({"connection":{"type":"x"},"text":"\"type\":\"y\"","type":"save_session_file"})", std::nullopt,
         "save_session_file"},
        {R"({"items":[{"type":"inner"}]})", std::nullopt, std::nullopt},
        {R"({"type":"fs_\u0075pload"})", std::nullopt, std::nullopt},  // escaped: no kind has one
        {R"({"type":5})", std::nullopt, std::nullopt},
        {R"(["type","fs_upload"])", std::nullopt, std::nullopt},
        {R"({"type":"fs_upl)", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(leading_message_type(c.text), c.leading) << c.text;
        EXPECT_EQ(message_type(c.text), c.anywhere) << c.text;
    }
}

TEST(MessageLimits, KindsWithACapAreLimitedAsTheWireCarriesIt) {
    const auto table = build_handler_table(make_daemon_modules({}));
    const auto& limits = table->limits();
    auto message_limit = [&](std::string_view type) { return limits.of(type); };
    // 25 MiB of bytes travel as 4/3 as much base64; 1 MiB of text may take six bytes a byte.
    EXPECT_EQ(message_limit("fs_upload"), (26214400u + 2) / 3 * 4 + 65536);
    EXPECT_EQ(message_limit("upload_project_file"), message_limit("fs_upload"));
    EXPECT_EQ(message_limit("write_note"), 6u * 1048576 + 65536);
    EXPECT_FALSE(message_limit("send_input"));
    EXPECT_FALSE(message_limit("no_such_kind"));
    EXPECT_EQ(limits.of_head(R"({"type":"fs_upload","path":"/tmp/x")"), message_limit("fs_upload"));
    EXPECT_FALSE(limits.of_head(R"({"path":"/tmp/x","type":"fs_upload")"));

    EXPECT_FALSE(limits.refusal("fs_upload", *message_limit("fs_upload")));
    EXPECT_EQ(limits.refusal("fs_upload", 209715200),
              "message too large: fs_upload of 209715200 bytes exceeds its limit of 35018072 bytes");
    EXPECT_FALSE(limits.refusal("send_input", 209715200));
}

}  // namespace
}  // namespace velk::rpc
