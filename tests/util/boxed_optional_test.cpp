#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/boxed_optional.hpp"

using velk::BoxedOptional;

namespace {

// Compares as std::optional does, against another box, an optional or a bare value, either way round.
TEST(BoxedOptional, ComparesAsAnOptionalDoes) {
    struct Case {
        std::optional<std::string> a, b;
    };
    const Case cases[] = {{std::nullopt, std::nullopt},
                          {"x", std::nullopt},
                          {std::nullopt, "x"},
                          {"x", "x"},
                          {"x", "y"},
                          {"", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.value_or("(none)") + " / " + c.b.value_or("(none)"));
        const BoxedOptional<std::string> a = c.a, b = c.b;
        EXPECT_EQ(a == b, c.a == c.b);
        EXPECT_EQ(a != b, c.a != c.b);
        EXPECT_EQ(a == c.b, c.a == c.b);
        EXPECT_EQ(c.b == a, c.b == c.a);
        EXPECT_EQ(a.has_value(), c.a.has_value());
        EXPECT_EQ(static_cast<std::optional<std::string>>(a), c.a);
        EXPECT_EQ(a.value_or("fallback"), c.a.value_or("fallback"));
        if (c.b) {
            EXPECT_EQ(a == *c.b, c.a == *c.b);
            EXPECT_EQ(*c.b == a, *c.b == c.a);
        }
    }
}

// A copy holds a value of its own: changing or dropping either leaves the other as it was.
TEST(BoxedOptional, CopiesHoldValuesOfTheirOwn) {
    BoxedOptional<std::string> original = std::string("held");
    BoxedOptional<std::string> copy = original;
    *copy += " and changed";
    EXPECT_EQ(*original, "held");
    copy = original;
    original.reset();
    EXPECT_FALSE(original);
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, "held");
    BoxedOptional<std::string> moved = std::move(copy);
    EXPECT_EQ(moved, "held");
    moved = std::nullopt;
    EXPECT_EQ(moved, std::nullopt);
}

}  // namespace
