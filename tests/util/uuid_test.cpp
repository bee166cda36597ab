/*
 * Checks Uuid's text parsing, formatting, random generation and nil value through its public calls
 * alone. One table feeds in spellings that must all give the same id, a second feeds in refused
 * text with the exact reason for each. A byte sweep then compares the parser with a simple
 * one-character-at-a-time model of a hex digit. The tests share nothing but a constant, so they
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "util/error.hpp"
#include "util/uuid.hpp"

using velk::Uuid;

namespace {

// Compared letter for letter with what to_string gives, so it has to stay lower case and
// hyphenated. The simple form in the sweep below holds the same digits.
constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, AcceptsEveryTextFormInEitherCase) {
    const char* forms[] = {
        "67e55044-10b1-426f-9247-bb680e5fe0c8",
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8",
        "67E5504410B1426F9247BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "{67E55044-10B1-426F-9247-BB680E5FE0C8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "urn:uuid:67E55044-10B1-426F-9247-bb680e5fe0c8",
    };
    for (const char* text : forms) {
        SCOPED_TRACE(text);
        auto id = Uuid::try_parse(text);
        // An assertion rather than an expectation, because the next line dereferences the
        // optional.
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(id->to_string(), kCanonical);
        EXPECT_EQ(Uuid::parse(text), *id);
    }
    // The round trip above would still pass if the bytes were stored in reverse and printed in
    // reverse; checking the first and last byte fixes their order.
    EXPECT_EQ(Uuid::parse(kCanonical).bytes[0], 0x67);
    EXPECT_EQ(Uuid::parse(kCanonical).bytes[15], 0xc8);
}

// `reason` is the text try_parse hands back; the exception from parse carries the same text behind
// "UUID parsing failed: ".
struct FailureCase {
    std::string input;
    std::string reason;
};

// `found_at` is the quoted character and its position, counted from 1 over the whole input with
// any brace or prefix: in the braced case the brace is 1 and the last of the 36 inner characters
// is 37.
std::string bad_char(std::string_view found_at) {
    std::string reason =
        "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found ";
    reason += found_at;
    return reason;
}

TEST(Uuid, RejectsOtherTextWithTheParsersReason) {
    // The cases also fix which complaint wins. A bad character beats a wrong length, so "x" is not
    // called too short. The simple-format length applies only to bare text without hyphens:
    // "67e55044-10b1426f9247bb680e5fe0c" is 32 long, yet its one hyphen makes it a group count of
    // 2.
    const FailureCase cases[] = {
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {"abc", "invalid length: expected length 32 for simple format, found 3"},
        {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected length 32 for simple format, found 31"},
        {"67e5504410b1426f9247bb680e5fe0c8a", "invalid length: expected length 32 for simple format, found 33"},
        {"x", bad_char("`x` at 1")},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8x", bad_char("`x` at 37")},
        {"67e55044 10b1-426f-9247-bb680e5fe0c8", bad_char("` ` at 9")},
        {"67e55044-10b1-426f-9247-bb680e5fe0c\xc3\xa9", bad_char("`\xc3\xa9` at 36")},
        {"\xc3\xa9"
         "7e55044-10b1-426f-9247-bb680e5fe0c8",
         bad_char("`\xc3\xa9` at 1")},
        {"{67e55044-10b1-426f-9247-bb680e5fe0cg}", bad_char("`g` at 37")},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cg", bad_char("`g` at 45")},
        // Only the lower-case prefix is a prefix; unbalanced braces are plain characters.
        {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", bad_char("`U` at 1")},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8", bad_char("`{` at 1")},
        {"67e55044-10b1426f-9247-bb680e5fe0c8", "invalid group count: expected 5, found 4"},
        {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
        {"67e55044-10b1426f9247bb680e5fe0c", "invalid group count: expected 5, found 2"},
        {"-", "invalid group count: expected 5, found 2"},
        {"{}", "invalid group count: expected 5, found 1"},
        {"urn:uuid:", "invalid group count: expected 5, found 1"},
        {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
        {"67e55044-10b-1426f-9247-bb680e5fe0c8", "invalid group length in group 1: expected 4, found 3"},
        {"67e55044-10b1-426f9-247-bb680e5fe0c8", "invalid group length in group 2: expected 4, found 5"},
        {"67e55044-10b1-426f-92-47bb680e5fe0c8", "invalid group length in group 3: expected 4, found 2"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8a", "invalid group length in group 4: expected 12, found 13"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c}", "invalid group length in group 4: expected 12, found 11"},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8aa", "invalid group length in group 4: expected 12, found 14"},
        {"\xff", "failed to parse a UUID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::string reason;
        EXPECT_FALSE(Uuid::try_parse(c.input, &reason).has_value());
        EXPECT_EQ(reason, c.reason);
        try {
            Uuid::parse(c.input);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "parse accepted the text";
        } catch (const velk::Error& e) {
            EXPECT_EQ(std::string(e.what()), "UUID parsing failed: " + c.reason);
        }
    }
}

// The digits are checked several at a time: every byte value at every place in both fixed forms
// must be judged as it would be alone, and a digit's value must land in its own nibble.
TEST(Uuid, EveryByteAtEveryPlaceIsJudgedOnItsOwn) {
    auto hex = [](int c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const std::string forms[] = {kCanonical, "67e5504410b1426f9247bb680e5fe0c8"};
    for (const std::string& form : forms) {
        // 36 places and 32 places with 256 values each make 17408 texts; the assertions inside
        // stop at the first wrong one.
        for (std::size_t at = 0; at < form.size(); ++at) {
            const bool hyphen_place = form[at] == '-';
            for (int c = 0; c < 256; ++c) {
                std::string text = form;
                text[at] = static_cast<char>(c);
                const auto id = Uuid::try_parse(text);
                // In the hyphenated form a hyphen place takes nothing but '-', and a '-' at a
                // digit place is refused because hex gives -1 for it.
                const bool expected = hyphen_place ? c == '-' : hex(c) >= 0;
                ASSERT_EQ(id.has_value(), expected) << "byte " << c << " at " << at << " of " << form;
                if (!id || hyphen_place) continue;
                // Hyphens before the place are not digits. In the hyphenated form place 9 has one
                // before it, so it is digit 8: the high nibble of bytes[4].
                const std::size_t digit =
                    at - static_cast<std::size_t>(std::count(form.begin(), form.begin() + at, '-'));
                const auto expected_nibble = static_cast<unsigned>(hex(c));
                const unsigned byte = id->bytes[digit / 2];
                ASSERT_EQ(digit % 2 ? byte & 0x0F : byte >> 4, expected_nibble) << "byte " << c << " at " << at;
                // With the touched byte zeroed on both sides the other fifteen must match, which
                // catches a digit that spills into another byte.
                Uuid rest = *id, canonical = Uuid::parse(kCanonical);
                rest.bytes[digit / 2] = canonical.bytes[digit / 2] = 0;
                ASSERT_EQ(rest, canonical) << "byte " << c << " at " << at;
            }
        }
    }
}

TEST(Uuid, NewV4IsRandomWithVersionAndVariantBits) {
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 100; ++i) {
        Uuid id = Uuid::new_v4();
        EXPECT_EQ(id.bytes[6] >> 4, 4);
        // The top two bits must be 10, so this byte lies between 0x80 and 0xBF.
        EXPECT_EQ(id.bytes[8] >> 6, 2);
        std::string text = id.to_string();
        // The high nibble of bytes[6] is digit 12, and two hyphens stand before it, hence index
        // 14.
        EXPECT_EQ(text[14], '4');
        EXPECT_EQ(Uuid::parse(text), id);
        EXPECT_TRUE(seen.insert(id).second) << "repeated id " << text;
    }
}

TEST(Uuid, NilIsAllZeros) {
    EXPECT_TRUE(Uuid::nil().is_nil());
    EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
    EXPECT_FALSE(Uuid::parse(kCanonical).is_nil());
    EXPECT_TRUE(Uuid::parse("00000000000000000000000000000000").is_nil());
}

}  // namespace
