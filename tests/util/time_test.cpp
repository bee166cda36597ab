/*
 * Checks how instants are written as RFC 3339 text, read back, and converted to and from Unix
 * time. The writer is tested first against fixed strings, and the reader tests then use it to show
 * what they parsed. There are two readers: a lenient one that takes loose spellings, and a strict
 * one that wants fixed-width fields. Both give a reason on failure, and the exact wording is part
 * of what is checked. Later tests compare two paths through the lenient reader and send the
 * current time through writer and readers.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/error.hpp"
#include "util/time.hpp"

using velk::SecondsFormat;
using velk::SystemTime;

namespace {

// Takes nanoseconds since the Unix epoch; negative values lie before 1970.
SystemTime at_ns(std::int64_t ns) { return SystemTime(std::chrono::nanoseconds(ns)); }

// 2024-05-23T10:11:12Z
constexpr std::int64_t kBase = 1716459072LL * 1'000'000'000;

// The fraction has zero, three, six or nine digits, the shortest that loses nothing. 500'000'000
// ns gives .500 and 1'000 ns gives .000001, while 123'456'700 ns would need seven digits and so
// gets nine. One nanosecond before the epoch must borrow from the second, giving
// 23:59:59.999999999 of the day before.
TEST(Rfc3339, WritesUtcWithTheFewestExactFractionDigits) {
    struct Case {
        std::int64_t ns;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {kBase, "2024-05-23T10:11:12Z"},
        {kBase + 500'000'000, "2024-05-23T10:11:12.500Z"},
        {kBase + 1'000, "2024-05-23T10:11:12.000001Z"},
        {kBase + 123'456'700, "2024-05-23T10:11:12.123456700Z"},
        {kBase + 1, "2024-05-23T10:11:12.000000001Z"},
        {-1, "1969-12-31T23:59:59.999999999Z"},
        {-86'400'000'000'000, "1969-12-31T00:00:00Z"},
        {951'782'400LL * 1'000'000'000, "2000-02-29T00:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(velk::format_rfc3339(at_ns(c.ns)), c.text);
    }
}

TEST(Rfc3339, WritesFixedFractionWidthsAndTheNumericOffset) {
    // A fraction of all nines shows cutting apart from rounding: rounded to whole seconds it would
    // read 10:11:13.
    SystemTime t = at_ns(kBase + 999'999'999);
    EXPECT_EQ(velk::format_rfc3339(t, SecondsFormat::secs, true), "2024-05-23T10:11:12Z");
    EXPECT_EQ(velk::format_rfc3339(t, SecondsFormat::millis, true), "2024-05-23T10:11:12.999Z");
    EXPECT_EQ(velk::format_rfc3339(t, SecondsFormat::micros, true), "2024-05-23T10:11:12.999999Z");
    EXPECT_EQ(velk::format_rfc3339(t, SecondsFormat::nanos, true), "2024-05-23T10:11:12.999999999Z");
    // A fixed width writes its zeros even when the fraction is zero.
    EXPECT_EQ(velk::format_rfc3339(at_ns(kBase), SecondsFormat::nanos, true), "2024-05-23T10:11:12.000000000Z");
    EXPECT_EQ(velk::format_rfc3339(at_ns(kBase), SecondsFormat::millis, true), "2024-05-23T10:11:12.000Z");
    // The last argument chooses between Z and +00:00; auto_si leaves out a zero fraction.
    EXPECT_EQ(velk::format_rfc3339(at_ns(kBase), SecondsFormat::auto_si, false), "2024-05-23T10:11:12+00:00");
    EXPECT_EQ(velk::format_rfc3339(at_ns(kBase + 250'000'000), SecondsFormat::auto_si, false),
              "2024-05-23T10:11:12.250+00:00");
}

TEST(Rfc3339, ReadsLenientFormsAndConvertsToUtc) {
    // An offset is subtracted to reach UTC: 12:11:12+02:00 is 10:11:12Z, 05:41:12-04:30 is the
    // same instant, and +23:59 moves the date back a day. A tenth fraction digit is dropped, and
    // second 60 runs over into the next minute, here into the next year. The literal with byte
    // escapes is split because the digits of 01:00 would otherwise be read as part of the last
    // escape.
    struct Case {
        const char* text;
        const char* utc;
    } cases[] = {
        {"2024-05-23T10:11:12Z", "2024-05-23T10:11:12Z"},
        {"2024-05-23t10:11:12z", "2024-05-23T10:11:12Z"},
        {"2024-05-23 10:11:12Z", "2024-05-23T10:11:12Z"},
        {"2024-05-23T10:11:12UTC", "2024-05-23T10:11:12Z"},
        {"2024-05-23T10:11:12 utc", "2024-05-23T10:11:12Z"},
        {"2024-05-23T10:11:12+00:00", "2024-05-23T10:11:12Z"},
        {"2024-05-23T10:11:12-00:00", "2024-05-23T10:11:12Z"},
        {"2024-05-23T12:11:12+02:00", "2024-05-23T10:11:12Z"},
        {"2024-05-23T12:11:12+0200", "2024-05-23T10:11:12Z"},
        {"2024-05-23T05:41:12-04:30", "2024-05-23T10:11:12Z"},
        {"2024-05-23T09:11:12\xe2\x88\x92"
         "01:00",
         "2024-05-23T10:11:12Z"},
        {"2024-05-24T10:10:12+23:59", "2024-05-23T10:11:12Z"},
        {"2024-05-23T10:11:12 +02:00", "2024-05-23T08:11:12Z"},
        {" 2024-05-23T10:11:12Z ", "2024-05-23T10:11:12Z"},
        {"2024-05-23T10:11:12Z\n", "2024-05-23T10:11:12Z"},
        {"2024-05-23T10:11:12.5Z", "2024-05-23T10:11:12.500Z"},
        {"2024-05-23T10:11:12.000001Z", "2024-05-23T10:11:12.000001Z"},
        {"2024-05-23T10:11:12.123456789Z", "2024-05-23T10:11:12.123456789Z"},
        {"1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z"},
        {"2024-05-23T10:11:12.1234567891Z", "2024-05-23T10:11:12.123456789Z"},
        {"2024-05-23T10:11:12.123456700+00:00", "2024-05-23T10:11:12.123456700Z"},
        {"2024-5-3T1:2:3Z", "2024-05-03T01:02:03Z"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
        {"2024-12-31T23:59:60Z", "2025-01-01T00:00:00Z"},
        {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string reason;
        auto t = velk::try_parse_rfc3339(c.text, &reason);
        // This has to be an ASSERT, as the next line dereferences the result.
        ASSERT_TRUE(t.has_value()) << reason;
        EXPECT_EQ(velk::format_rfc3339(*t), c.utc);
    }
}

// A text that must be refused and the exact reason for it, shared by the lenient and the strict
// test.
struct Failure {
    const char* text;
    const char* reason;
};

TEST(Rfc3339, LenientReaderRejectsWithTheParsersReason) {
    // The reason tells how far reading got. Text that breaks off inside a part ends prematurely,
    // while a whole date without a time, or a time without an offset, is not enough. A bad value
    // is reported before missing parts: 2024-13-01 is out of range although it has no time. An
    // unsigned year takes four digits, so 20240 fails at its fifth; with a sign it may be longer
    // and then fails on range.
    const Failure cases[] = {
        {"", "premature end of input"},
        {"2024", "premature end of input"},
        {"2024-05-23T", "premature end of input"},
        {"2024-05-23T10:11", "premature end of input"},
        {"2024-05-23T10:11:12.", "premature end of input"},
        {"2024-05-23T10:11:12+02", "premature end of input"},
        {"2024-05-23T10:11:12+", "premature end of input"},
        {"2024-05-23", "input is not enough for unique date and time"},
        {"2024-05-23T10:11:12", "input is not enough for unique date and time"},
        {"2024-05-23T10:11:12  ", "input is not enough for unique date and time"},
        {"abc", "input contains invalid characters"},
        {"2024/05/23T10:11:12Z", "input contains invalid characters"},
        {"2024-05-23X10:11:12Z", "input contains invalid characters"},
        {"2024-05-23T10:11:12.Z", "input contains invalid characters"},
        {"2024-05-23T10:11:12GMT", "input contains invalid characters"},
        {"2024-05-23T10:11:12+2:00", "input contains invalid characters"},
        {"2024-05-23T10:11:12+02:x0", "input contains invalid characters"},
        {"20240-05-23T10:11:12Z", "input contains invalid characters"},
        {"2024-05-23T10:11:12Zx", "trailing input"},
        {"2024-05-23T10:11:12UTCZ", "trailing input"},
        {"2024-05-23T10:11:12+02:00:00", "trailing input"},
        {"2024-13-01T00:00:00Z", "input is out of range"},
        {"2024-00-01T00:00:00Z", "input is out of range"},
        {"2024-13-01", "input is out of range"},
        {"2024-02-30T00:00:00Z", "input is out of range"},
        {"2023-02-29T00:00:00Z", "input is out of range"},
        {"2024-05-23T24:00:00Z", "input is out of range"},
        {"2024-05-23T10:60:00Z", "input is out of range"},
        {"2024-05-23T10:11:61Z", "input is out of range"},
        {"2024-05-23T10:11:12+24:00", "input is out of range"},
        {"2024-05-23T10:11:12+02:60", "input is out of range"},
        {"+99999999999-01-01T00:00:00Z", "input is out of range"},
        // Beyond what a nanosecond clock holds (1677 to 2262).
        {"9999-12-31T23:59:59Z", "input is out of range"},
        {"1600-01-01T00:00:00Z", "input is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string reason;
        EXPECT_FALSE(velk::try_parse_rfc3339(c.text, &reason).has_value());
        EXPECT_EQ(reason, c.reason);
        try {
            // The throwing form must refuse the same text, and its message must be the bare reason
            // with no context around it.
            velk::parse_rfc3339(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const velk::Error& e) {
            EXPECT_STREQ(e.what(), c.reason);
        }
    }
}

TEST(Rfc3339, StrictReaderTakesOnlyFixedWidthFields) {
    // The first five rows, and the one with a trailing space, are spellings the lenient reader
    // accepts. A missing offset also has another reason here: premature end instead of not enough
    // input.
    const Failure cases[] = {
        {"2024-05-23T10:11:12+0200", "input contains invalid characters"},
        {"2024-05-23T10:11:12 +02:00", "input contains invalid characters"},
        {"2024-05-23T10:11:12UTC", "input contains invalid characters"},
        {"2024-5-23T10:11:12Z", "input contains invalid characters"},
        {" 2024-05-23T10:11:12Z", "input contains invalid characters"},
        {"2024-05-23T10:11:12Z ", "trailing input"},
        {"2024-05-23T10:11:12+24:00", "input is out of range"},
        {"2024-05-23T10:11:12", "premature end of input"},
        {"202", "premature end of input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string reason;
        EXPECT_FALSE(velk::try_parse_rfc3339_strict(c.text, &reason).has_value());
        EXPECT_EQ(reason, c.reason);
    }
    // Strict still allows a space or a small t between date and time, a small z, and fractions of
    // different lengths.
    EXPECT_EQ(velk::format_rfc3339(velk::parse_rfc3339_strict("2024-05-23 12:11:12.5+02:00")),
              "2024-05-23T10:11:12.500Z");
    EXPECT_EQ(velk::format_rfc3339(velk::parse_rfc3339_strict("2024-05-23t10:11:12z")), "2024-05-23T10:11:12Z");
    EXPECT_EQ(velk::format_rfc3339(velk::parse_rfc3339_strict("2024-05-23T10:11:12.120Z")), "2024-05-23T10:11:12.120Z");
    EXPECT_EQ(velk::format_rfc3339(velk::parse_rfc3339_strict("2024-05-24T10:10:12+23:59")), "2024-05-23T10:11:12Z");
}

// The usual "YYYY-MM-DDTHH:MM:SS[.f]Z" form has a reader of its own; a trailing space keeps a text
// from it, so the general reader judges the same text for comparison. Every place of each form,
// given each of a set of bytes, must come out the same both ways.
TEST(Rfc3339, UsualFormReadsAsTheGeneralReaderDoes) {
    // Besides plain forms these sit on edges where a changed digit alters the outcome: leap days,
    // second 60, 1900 as a century without a leap day and 2000 as one with it. The 2262 form is
    // the last nanosecond a signed 64-bit count can hold, and the 1677 form is the first whole
    // second it can.
    const std::string forms[] = {
        "2024-05-23T10:11:12Z",     "2024-05-23T10:11:12.5Z", "2024-05-23T10:11:12.123456789Z",
        "2024-02-29T23:59:60.120Z", "2023-02-28T00:00:00Z",   "1900-02-28T00:00:00Z",
        "2000-02-29T00:00:00Z",     "1677-09-21T00:12:44Z",   "2262-04-11T23:47:16.854775807Z",
        "0000-01-01T00:00:00Z",
    };
    // The slash and the colon are the neighbours of 0 and 9 in ASCII, so a digit test that is off
    // by one shows up. The last byte is negative where char is signed.
    const char bytes[] = {'0', '1', '2', '3', '5', '6', '9', '/',  ':',   '-',
                          '.', 'T', 't', ' ', 'Z', 'z', 'a', '\0', '\x80'};
    // Compares acceptance and the instant, but not the reason for a refusal.
    auto same_both_ways = [](const std::string& text) {
        const auto usual = velk::try_parse_rfc3339(text), general = velk::try_parse_rfc3339(text + " ");
        EXPECT_EQ(usual.has_value(), general.has_value()) << text;
        if (usual && general) {
            EXPECT_EQ(*usual, *general) << text;
        }
    };
    for (const std::string& form : forms) {
        same_both_ways(form);
        // For the 20-character form this makes 380 replacements, 20 deletions and 20 insertions.
        for (std::size_t at = 0; at < form.size(); ++at) {
            for (char c : bytes) {
                std::string text = form;
                text[at] = c;
                same_both_ways(text);
            }
            // Dropping or adding a character shifts everything after it, which tries wrong lengths
            // and misplaced separators.
            same_both_ways(form.substr(0, at) + form.substr(at + 1));
            same_both_ways(form.substr(0, at) + '7' + form.substr(at));
        }
    }
}

TEST(Rfc3339, WrittenFormsReadBackToTheSameInstant) {
    // Read once, so that every round is compared with the same instant.
    SystemTime now = velk::now_utc();
    // These two formats lose no digits; a fixed width of milliseconds could cut the clock's
    // fraction and break the equality.
    for (auto digits : {SecondsFormat::nanos, SecondsFormat::auto_si}) {
        for (bool use_z : {true, false}) {
            std::string text = velk::format_rfc3339(now, digits, use_z);
            EXPECT_EQ(velk::parse_rfc3339(text), now) << text;
            EXPECT_EQ(velk::parse_rfc3339_strict(text), now) << text;
        }
    }
}

TEST(UnixMillis, RoundsTowardThePastAndSaturates) {
    EXPECT_EQ(velk::unix_millis(at_ns(0)), 0);
    EXPECT_EQ(velk::unix_millis(at_ns(1'999'999)), 1);
    // Dividing toward zero would give 0 here; rounding toward the past gives -1.
    EXPECT_EQ(velk::unix_millis(at_ns(-1)), -1);
    EXPECT_EQ(velk::unix_millis(at_ns(kBase)), 1716459072000);
    EXPECT_EQ(velk::from_unix_millis(1716459072123), at_ns(kBase + 123'000'000));
    EXPECT_EQ(velk::from_unix_millis(-1), at_ns(-1'000'000));
    // So many milliseconds do not fit in a nanosecond count, so the result stops at the clock's
    // limits and does not wrap.
    EXPECT_EQ(velk::from_unix_millis(INT64_MAX), SystemTime::max());
    EXPECT_EQ(velk::from_unix_millis(INT64_MIN), SystemTime::min());
    EXPECT_EQ(velk::unix_seconds(velk::from_unix_millis(1'741'079'223'999)), 1'741'079'223);
    // Seconds differ from milliseconds here: one millisecond before the epoch reads as 0, not -1.
    EXPECT_EQ(velk::unix_seconds(velk::from_unix_millis(-1)), 0);
}

}  // namespace
