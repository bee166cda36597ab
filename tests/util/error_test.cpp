/*
 * Checks how errors gather context on their way up and how that text is read back. with_context
 * either runs a callable and wraps what it throws, or wraps a given exception directly;
 * message_below then looks under the outermost context.
 */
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
        // Two contexts and the text of the runtime_error make three links.
        ASSERT_EQ(e.chain().size(), 3u);
        EXPECT_STREQ(e.what(), "failed to load config: failed to read file: permission denied");
    }
}

// A caller that names the operation again reads what went wrong below it, not its own words twice.
TEST(Error, MessageBelowSkipsTheCallersOwnContext) {
    const Error store = Error::with_context("failed to delete row",
                                            Error::with_context("sqlite step", std::runtime_error("disk full")));
    EXPECT_EQ(velk::message_below(store, "failed to delete row"), "sqlite step: disk full");
    // Without a match nothing is skipped, and the outermost message comes back without its causes.
    EXPECT_EQ(velk::message_below(store, "failed to save row"), "failed to delete row");
    // A matching error with no cause below it still yields its own message, not an empty one.
    EXPECT_EQ(velk::message_below(Error("failed to delete row"), "failed to delete row"), "failed to delete row");
    EXPECT_EQ(velk::message_below(std::runtime_error("database mutex poisoned"), "failed to delete row"),
              "database mutex poisoned");
}
