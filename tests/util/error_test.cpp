#include <gtest/gtest.h>

#include <stdexcept>

#include "util/error.hpp"

using velk::Error;

TEST(Error, ContextChainsCausesOutermostFirst) {
    try {
        velk::with_context("failed to load config", [] {
            velk::with_context("failed to read file", [] { throw std::runtime_error("permission denied"); });
        });
        FAIL() << "expected an exception";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "failed to load config");
        ASSERT_EQ(e.chain().size(), 3u);
        EXPECT_STREQ(e.what(), "failed to load config: failed to read file: permission denied");
    }
}
