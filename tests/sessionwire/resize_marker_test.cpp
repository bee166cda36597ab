// Resize markers in a session's output: their text and the boundaries clients get from them.
#include <gtest/gtest.h>

#include <string>

#include "wire/messages.hpp"
#include "wire/resize_marker.hpp"

namespace {

using namespace velk::wire;
using velk::Uuid;

const Uuid kRequest = Uuid::parse("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d");

TEST(ResizeMarker, Text) {
    EXPECT_EQ(format_resize_marker(120, 40, std::nullopt), "__VELK_RESIZE__:120x40");
    EXPECT_EQ(format_resize_marker(1, 1, kRequest), "__VELK_RESIZE__:1x1@a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d");
    auto back = parse_resize_marker(format_resize_marker(65535, 0, kRequest));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->cols, 65535);
    EXPECT_EQ(back->rows, 0);
    EXPECT_EQ(back->request_id, kRequest);
}

TEST(ResizeMarker, WhatReadsAsABoundary) {
    struct Case {
        std::string chunk;
        bool reads;
        std::uint16_t cols = 0, rows = 0;
        bool has_request = false;
    };
    const Case cases[] = {
        {"__VELK_RESIZE__:100x30", true, 100, 30},
        {"__VELK_RESIZE__:+100x+30", true, 100, 30},
        {"__VELK_RESIZE__:120x40@A1B2C3D4E5F64A7B8C9D0E1F2A3B4C5D", true, 120, 40, true},
        {"__VELK_RESIZE__:120x40@{a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d}", true, 120, 40, true},
        {"__VELK_RESIZE__:100x", false},
        {"__VELK_RESIZE__:x30", false},
        {"__VELK_RESIZE__:100x30@", false},
        {"__VELK_RESIZE__:100x30@not-a-uuid", false},
        {"__VELK_RESIZE__:65536x30", false},
        {"__VELK_RESIZE__:-1x30", false},
        {"__VELK_RESIZE__:+x30", false},
        {"__VELK_RESIZE__: 100x30", false},
        {"__VELK_RESIZE__:100x30x2", false},
        {"__VELK_RESIZE__:", false},
        {"__VELK_RESIZE__", false},
        {"hello __VELK_RESIZE__:1x1", false},
    };
    for (const auto& c : cases) {
        auto m = parse_resize_marker(c.chunk);
        ASSERT_EQ(m.has_value(), c.reads) << c.chunk;
        if (!m) continue;
        EXPECT_EQ(m->cols, c.cols) << c.chunk;
        EXPECT_EQ(m->rows, c.rows) << c.chunk;
        EXPECT_EQ(m->request_id.has_value(), c.has_request) << c.chunk;
    }
    EXPECT_TRUE(is_resize_marker("__VELK_RESIZE__:junk"));
    EXPECT_FALSE(is_resize_marker("__STATUS__:{}"));
}

TEST(ResizeMarker, BoundaryMessage) {
    const Uuid session = Uuid::parse("00000000-0000-0000-0000-000000000001");
    auto b = resize_boundary(session, 7, *parse_resize_marker("__VELK_RESIZE__:100x30"));
    EXPECT_EQ(
        serialize_server_message(ServerMessage(b)),
        R"({"type":"pty_resize_boundary","session_id":"00000000-0000-0000-0000-000000000001","seq":7,"cols":100,"rows":30,"request_id":null})");
}

}  // namespace
