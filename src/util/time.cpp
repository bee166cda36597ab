/*
 * Turns UTC time points with nanosecond precision into RFC 3339 text and back, and into and out of
 * Unix counts. Parsing tries a quick reader for the commonest form first; what that declines goes
 * from the start through a lenient or a strict parser, which eats a string_view from the front,
 * gathers checked numbers and joins them into one instant. Faults thrown on the way are caught at
 * one place and become an empty optional with a reason, which the throwing variants turn into an
 * Error. Formatting has one worker that appends to the caller's string. Nothing mutable is shared
 * between calls.
 */
#include "util/time.hpp"

#include <cstdio>
#include <limits>

#include "util/error.hpp"

namespace velk {
namespace {

using std::chrono::nanoseconds;

// Why a text is not a date-time; thrown inside the parsers only.
enum class Fault { out_of_range, not_enough, invalid, too_short, too_long };

// The return after the switch answers for a value that is none of the enumerators, so that the
// function cannot run off its end.
const char* fault_text(Fault f) {
    switch (f) {
        case Fault::out_of_range: return "input is out of range";
        case Fault::not_enough: return "input is not enough for unique date and time";
        case Fault::invalid: return "input contains invalid characters";
        case Fault::too_short: return "premature end of input";
        case Fault::too_long: return "trailing input";
    }
    return "input contains invalid characters";
}

// Throws the bare enum, which only try_with catches. A parser called outside try_with would let a
// Fault escape to callers prepared for an Error.
[[noreturn]] void fail(Fault f) { throw f; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Byte length of the Unicode white-space character at the start of `s`, or 0.
std::size_t whitespace_length(std::string_view s) {
    // The bytes are compared as unsigned: where char is signed, 0xC2 would otherwise read as a
    // negative number and match nothing.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty()) return 0;
    // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
    if (b(0) == ' ' || (b(0) >= '\t' && b(0) <= '\r')) return 1;
    if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    // The characters left to test all take three bytes, so this check guards each b(2) below.
    if (s.size() < 3) return 0;
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (b(0) == 0xE2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
        return 3;  // U+2000-200A, U+2028, U+2029, U+202F
    }
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

void skip_whitespace(std::string_view& s) {
    while (std::size_t n = whitespace_length(s)) s.remove_prefix(n);
}

// Between `min` and `max` decimal digits.
std::int64_t number(std::string_view& s, std::size_t min, std::size_t max) {
    // Length is judged before content, so a lone "x" where two digits are due is reported as too
    // short, not as invalid.
    if (s.size() < min) fail(Fault::too_short);
    std::int64_t n = 0;
    std::size_t i = 0;
    // Stops after `max` digits and leaves the rest in `s`: "20245-" read with a maximum of 4 gives
    // 2024, and the left-over "5" then fails where "-" is expected.
    for (; i < max && i < s.size(); ++i) {
        if (!is_digit(s[i])) {
            if (i < min) fail(Fault::invalid);
            break;
        }
        // Only a signed year can overflow, since it is read with no upper limit on its digits; the
        // other numbers have nine at most.
        if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, s[i] - '0', &n)) {
            fail(Fault::out_of_range);
        }
    }
    s.remove_prefix(i);
    return n;
}

// The digits after the decimal point: the first nine count, the rest are skipped.
std::int64_t fraction(std::string_view& s) {
    // Indexed by how many digits were read: ".5" is one digit, so 5 * 100000000 = 500000000 ns.
    // Entry 0 is not reached, as at least one digit is demanded.
    static constexpr std::int64_t kScale[10] = {0, 100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};
    std::size_t before = s.size();
    std::int64_t v = number(s, 1, 9);
    v *= kScale[before - s.size()];
    while (!s.empty() && is_digit(s.front())) s.remove_prefix(1);
    // Digits past the ninth are cut off, not rounded: ".1234567899" gives 123456789.
    return v;
}

void expect_char(std::string_view& s, char c) {
    if (s.empty()) fail(Fault::too_short);
    if (s.front() != c) fail(Fault::invalid);
    s.remove_prefix(1);
}

// The numbers as they were read, each checked alone by its setter. Whether the day exists in its
// month needs the year as well and is left to to_time.
struct Fields {
    std::int64_t year = 0;
    std::int64_t month = 1, day = 1, hour = 0, minute = 0, second = 0, nano = 0;
    std::int64_t offset = 0;  // seconds east of UTC

    void set_year(std::int64_t v) {
        // Holding the year to 32 bits keeps the day and second counts made from it well inside 64
        // bits.
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
            fail(Fault::out_of_range);
        }
        year = v;
    }
    static std::int64_t in_range(std::int64_t v, std::int64_t lo, std::int64_t hi) {
        if (v < lo || v > hi) fail(Fault::out_of_range);
        return v;
    }
    void set_month(std::int64_t v) { month = in_range(v, 1, 12); }
    void set_day(std::int64_t v) { day = in_range(v, 1, 31); }
    void set_hour(std::int64_t v) { hour = in_range(v, 0, 23); }
    void set_minute(std::int64_t v) { minute = in_range(v, 0, 59); }
    // 60 is let through for a leap second.
    void set_second(std::int64_t v) { second = in_range(v, 0, 60); }
};

void separator(std::string_view& s) {
    if (s.empty()) fail(Fault::too_short);
    char c = s.front();
    if (c != 'T' && c != 't' && c != ' ') fail(Fault::invalid);
    s.remove_prefix(1);
}

// "Z", "z" or sign, two-digit hours, separator, two-digit minutes. `colon` consumes the separator.
template <typename Colon>
std::int64_t timezone_offset(std::string_view& s, Colon colon) {
    if (!s.empty() && (s.front() == 'Z' || s.front() == 'z')) {
        s.remove_prefix(1);
        return 0;
    }
    bool negative = false;
    if (s.empty()) fail(Fault::too_short);
    if (s.front() == '+') {
        s.remove_prefix(1);
    } else if (s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
    } else if (s.starts_with("\xE2\x88\x92")) {  // U+2212 MINUS SIGN
        negative = true;
        s.remove_prefix(3);
    } else {
        fail(Fault::invalid);
    }
    // Two hour digits can say up to 99 here; the callers bound the whole offset afterwards.
    if (s.size() < 2) fail(Fault::too_short);
    if (!is_digit(s[0]) || !is_digit(s[1])) fail(Fault::invalid);
    std::int64_t hours = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    // Runs between hours and minutes, so each parser decides what may stand there: the strict one
    // wants exactly one ":", the lenient one takes any run of colons and white space, even none,
    // as in "+0530".
    colon(s);
    if (s.size() < 2) fail(Fault::too_short);
    if (!is_digit(s[1]) || !is_digit(s[0])) fail(Fault::invalid);
    // With the tens digit at most 5, the minutes cannot pass 59.
    if (s[0] > '5') fail(Fault::out_of_range);
    std::int64_t minutes = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    // "-05:30" gives 5 * 3600 + 30 * 60 = 19800, returned as -19800.
    std::int64_t seconds = hours * 3600 + minutes * 60;
    return negative ? -seconds : seconds;
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last in its year.
    y -= m <= 2;
    // Rounds down for negative years too, where plain division would round towards zero: year -1
    // falls in era -1, which keeps yoe within 0 to 399.
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t yoe = y - era * 400;
    // Days since 1 March. For 1 April the month term is 1, and (153 + 2) / 5 = 31, the length of
    // March.
    std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 itself: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 =
    // 0.
    return era * 146097 + doe - 719468;
}

// `m` must already be 1 to 12, since it indexes the table unchecked; both callers test it first.
std::int64_t days_in_month(std::int64_t y, std::int64_t m) {
    static constexpr std::int64_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Only February asks, and most years end the question at the first test (no division).
    if (m != 2) return kDays[m - 1];
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0) ? 29 : 28;
}

// Joins the checked fields into one instant. The offset is subtracted because it counts east of
// UTC: 12:00 at +02:00 is 10:00 UTC.
SystemTime to_time(const Fields& f) {
    if (f.day > days_in_month(f.year, f.month)) fail(Fault::out_of_range);
    if (f.offset <= -86400 || f.offset >= 86400) fail(Fault::out_of_range);
    // A leap second reads as the first instant of the next second, which is where it falls
    // on a clock that has none.
    std::int64_t secs =
        days_from_civil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second - f.offset;
    // The product is made in 128 bits because a year that Fields accepts can pass 64 bits in
    // nanoseconds. What fits runs from 1677 to 2262, so a well-formed date in 2300 is out of
    // range.
    __int128 ns = static_cast<__int128>(secs) * 1'000'000'000 + f.nano;
    if (ns < std::numeric_limits<std::int64_t>::min() || ns > std::numeric_limits<std::int64_t>::max()) {
        fail(Fault::out_of_range);
    }
    return SystemTime(nanoseconds(static_cast<std::int64_t>(ns)));
}

// Takes numbers without leading zeros, white space around the separators and a signed year of any
// length that fits. The clock time and an offset are still required.
SystemTime parse_lenient(std::string_view s) {
    Fields f;
    // Date: each number may be preceded by white space, and so may each "-".
    skip_whitespace(s);
    if (s.starts_with('-')) {
        s.remove_prefix(1);
        f.set_year(-number(s, 1, std::numeric_limits<std::size_t>::max()));
    } else if (s.starts_with('+')) {
        s.remove_prefix(1);
        f.set_year(number(s, 1, std::numeric_limits<std::size_t>::max()));
    } else {
        // An unsigned year has at most four digits; a longer one needs its sign, as in "+12024".
        f.set_year(number(s, 1, 4));
    }
    skip_whitespace(s);
    expect_char(s, '-');
    skip_whitespace(s);
    f.set_month(number(s, 1, 2));
    skip_whitespace(s);
    expect_char(s, '-');
    skip_whitespace(s);
    f.set_day(number(s, 1, 2));
    // Text that ends after a complete date, or below after a complete clock time, is reported as
    // not enough, apart from text cut off inside a field.
    if (s.empty()) fail(Fault::not_enough);
    separator(s);

    skip_whitespace(s);
    f.set_hour(number(s, 1, 2));
    skip_whitespace(s);
    expect_char(s, ':');
    skip_whitespace(s);
    f.set_minute(number(s, 1, 2));
    skip_whitespace(s);
    expect_char(s, ':');
    skip_whitespace(s);
    f.set_second(number(s, 1, 2));
    if (s.starts_with('.')) {
        s.remove_prefix(1);
        f.nano = fraction(s);
    }
    skip_whitespace(s);
    if (s.empty()) fail(Fault::not_enough);

    // Setting bit 0x20 folds ASCII case, so "UTC" is taken in any mix of cases and the offset
    // stays 0.
    if (s.size() >= 3 && (s[0] | 0x20) == 'u' && (s[1] | 0x20) == 't' && (s[2] | 0x20) == 'c') {
        s.remove_prefix(3);
    } else {
        // Each pass removes at least one byte or breaks, so the loop ends.
        f.offset = timezone_offset(s, [](std::string_view& rest) {
            while (!rest.empty()) {
                if (rest.front() == ':') {
                    rest.remove_prefix(1);
                } else if (std::size_t n = whitespace_length(rest)) {
                    rest.remove_prefix(n);
                } else {
                    break;
                }
            }
        });
    }
    skip_whitespace(s);
    if (!s.empty()) fail(Fault::too_long);
    return to_time(f);
}

// Each field has its full width, no white space is skipped, and an offset or "Z" must follow the
// time. A single space may still stand for the "T".
SystemTime parse_strict(std::string_view s) {
    Fields f;
    f.set_year(number(s, 4, 4));
    expect_char(s, '-');
    f.set_month(number(s, 2, 2));
    expect_char(s, '-');
    f.set_day(number(s, 2, 2));
    separator(s);
    f.set_hour(number(s, 2, 2));
    expect_char(s, ':');
    f.set_minute(number(s, 2, 2));
    expect_char(s, ':');
    f.set_second(number(s, 2, 2));
    if (s.starts_with('.')) {
        s.remove_prefix(1);
        f.nano = fraction(s);
    }
    f.offset = timezone_offset(s, [](std::string_view& rest) { expect_char(rest, ':'); });
    // 86340 seconds, so "+24:00" stops here. It is tested before trailing text, so input with both
    // faults is reported as out of range.
    constexpr std::int64_t kMaxOffset = (23 * 60 + 59) * 60;
    if (f.offset < -kMaxOffset || f.offset > kMaxOffset) fail(Fault::out_of_range);
    if (!s.empty()) fail(Fault::too_long);
    return to_time(f);
}

// The form nearly every stored and sent time has, "YYYY-MM-DDTHH:MM:SS[.fraction]Z", read without
// the general parser; anything else (and any value out of range) is left to it. Digits are checked
// without a branch each: a bad one only marks the text, which then goes the general way.
std::optional<SystemTime> parse_common(std::string_view s) {
    const std::size_t n = s.size();
    // The length is tested first, which makes every fixed index below valid. 20 is the form
    // without a fraction, 30 the one with nine digits after the point.
    if (n < 20 || n > 30 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
        s[n - 1] != 'Z')
        return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    unsigned bad = 0;
    auto digit = [&](std::size_t i) __attribute__((always_inline)) {
        // A character below '0' wraps to a huge unsigned value, so the one comparison catches bad
        // characters on both sides of the digits.
        const unsigned d = p[i] - unsigned{'0'};
        bad |= d > 9;
        return d;
    };
    auto two = [&](std::size_t i) __attribute__((always_inline)) { return digit(i) * 10 + digit(i + 1); };
    // These may hold nonsense while `bad` is set, so nothing may use them as an index before the
    // test of `bad` below.
    const unsigned year = two(0) * 100 + two(2), month = two(5), day = two(8);
    const unsigned hour = two(11), minute = two(14), second = two(17);
    std::uint32_t nano = 0;
    if (n > 20) {
        static constexpr std::uint32_t kScale[10] = {0, 100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};
        // What is left after the 19 characters up to the seconds, the "." and the "Z". For ".25Z"
        // the length is 23 and the count 2, so nano becomes 25 * 10000000 = 250000000.
        const std::size_t count = n - 21;
        if (s[19] != '.' || count == 0 || count > 9) return std::nullopt;
        for (std::size_t i = 20; i < n - 1; ++i) nano = nano * 10 + digit(i);
        nano *= kScale[count];
    }
    // The order matters: days_in_month is reached only once the month is known to be 1 to 12. A
    // month or day of 0 wraps when 1 is taken from it and fails the same test as one too large.
    if (bad || month - 1 > 11 || day - 1 > 30 || hour > 23 || minute > 59 || second > 60 ||
        day > days_in_month(year, month))
        return std::nullopt;
    const std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    const __int128 ns = static_cast<__int128>(secs) * 1'000'000'000 + nano;
    if (ns < std::numeric_limits<std::int64_t>::min() || ns > std::numeric_limits<std::int64_t>::max())
        return std::nullopt;
    return SystemTime(nanoseconds(static_cast<std::int64_t>(ns)));
}

// The border between thrown Faults and returned results. `reason` may be null, and is written only
// when parsing fails.
template <typename Parse>
std::optional<SystemTime> try_with(Parse parse, std::string_view text, std::string* reason) {
    try {
        return parse(text);
    } catch (Fault f) {
        if (reason) *reason = fault_text(f);
        return std::nullopt;
    }
}

}  // namespace

SystemTime now_utc() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

std::string format_rfc3339(SystemTime t) { return format_rfc3339(t, SecondsFormat::auto_si, true); }

// 36 covers the longest text with a four-digit year, 35 characters with nine fraction digits and
// "+00:00", so the string is allocated once.
std::string format_rfc3339(SystemTime t, SecondsFormat digits, bool use_z) {
    std::string out;
    out.reserve(36);
    append_rfc3339(out, t, digits, use_z);
    return out;
}

void append_rfc3339(std::string& out, SystemTime t) { append_rfc3339(out, t, SecondsFormat::auto_si, true); }

// Adds to the end of `out` and leaves what it already holds.
void append_rfc3339(std::string& out, SystemTime t, SecondsFormat digits, bool use_z) {
    using namespace std::chrono;
    // floor and not a truncating cast: one nanosecond before 1970 must fall on 1969-12-31 with
    // 86399999999999 ns gone, not on 1 January with a negative time of day.
    auto day = floor<days>(t);
    year_month_day ymd{day};
    std::int64_t in_day = (t - day).count();  // 0 .. 86399999999999
    std::int64_t secs = in_day / 1'000'000'000;
    std::int64_t nano = in_day % 1'000'000'000;

    char buf[48];
    const int year = static_cast<int>(ymd.year());
    if (year >= 0 && year <= 9999) {
        // Digits by hand: a session list formats two times per session.
        char* p = buf;
        // Fills the digits from the right, so leading zeros come by themselves; an `after` of 0
        // adds no separator.
        auto put = [&p](unsigned value, int width, char after) {
            for (int i = width - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
            p += width;
            if (after) *p++ = after;
        };
        put(static_cast<unsigned>(year), 4, '-');
        put(static_cast<unsigned>(ymd.month()), 2, '-');
        put(static_cast<unsigned>(ymd.day()), 2, 'T');
        put(static_cast<unsigned>(secs / 3600), 2, ':');
        put(static_cast<unsigned>(secs / 60 % 60), 2, ':');
        put(static_cast<unsigned>(secs % 60), 2, 0);
        out.append(buf, static_cast<std::size_t>(p - buf));
    } else {
        int n =
            std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", year, static_cast<unsigned>(ymd.month()),
                          static_cast<unsigned>(ymd.day()), static_cast<int>(secs / 3600),
                          static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
        out.append(buf, static_cast<std::size_t>(n));
    }

    int width = 0;
    switch (digits) {
        case SecondsFormat::secs: width = 0; break;
        case SecondsFormat::millis: width = 3; break;
        case SecondsFormat::micros: width = 6; break;
        case SecondsFormat::nanos: width = 9; break;
        case SecondsFormat::auto_si:
            // Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 120000000 ns is
            // written ".120", and 1500 ns needs all nine, ".000001500".
            width = nano == 0 ? 0 : nano % 1'000'000 == 0 ? 3 : nano % 1'000 == 0 ? 6 : 9;
            break;
    }
    if (width > 0) {
        // Only entries 3, 6 and 9 are used. A new width needs its own divisor here, or the next
        // line divides by zero.
        static constexpr std::int64_t kDivisor[10] = {0, 0, 0, 1'000'000, 0, 0, 1'000, 0, 0, 1};
        // Cuts and does not round, so 999999999 ns in milliseconds is ".999" and cannot carry into
        // seconds already written.
        auto fraction = static_cast<std::uint64_t>(nano / kDivisor[width]);
        buf[0] = '.';
        for (int i = width; i >= 1; --i, fraction /= 10) buf[i] = static_cast<char>('0' + fraction % 10);
        out.append(buf, static_cast<std::size_t>(width) + 1);
    }
    out += use_z ? "Z" : "+00:00";
}

// A quick reader that gives nothing is no failure yet: the lenient parser starts again on the
// whole text and supplies the reason.
std::optional<SystemTime> try_parse_rfc3339(std::string_view text, std::string* reason) {
    if (auto t = parse_common(text)) return t;
    return try_with(parse_lenient, text, reason);
}

// The common form is valid under both grammars, so sharing the quick reader does not loosen the
// strict one.
std::optional<SystemTime> try_parse_rfc3339_strict(std::string_view text, std::string* reason) {
    if (auto t = parse_common(text)) return t;
    return try_with(parse_strict, text, reason);
}

SystemTime parse_rfc3339(std::string_view text) {
    std::string reason;
    if (auto t = try_parse_rfc3339(text, &reason)) return *t;
    throw Error(std::move(reason));
}

SystemTime parse_rfc3339_strict(std::string_view text) {
    std::string reason;
    if (auto t = try_parse_rfc3339_strict(text, &reason)) return *t;
    throw Error(std::move(reason));
}

std::int64_t unix_millis(SystemTime t) {
    // Rounds down, so one nanosecond before 1970 is -1 ms, not 0.
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t unix_seconds(SystemTime t) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    // Times before 1970 become 0, unlike in unix_millis, which keeps them negative.
    return seconds < 0 ? 0 : seconds;
}

std::int64_t unix_millis_now() { return unix_millis(now_utc()); }
std::int64_t unix_seconds_now() { return unix_seconds(now_utc()); }

SystemTime from_unix_millis(std::int64_t millis) {
    // The largest count of milliseconds that still fits once multiplied, 9223372036854. Beyond it
    // in either direction the result is the furthest time there is, since the multiplication would
    // overflow.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
    if (millis > kLimit) return SystemTime::max();
    if (millis < -kLimit) return SystemTime::min();
    return SystemTime(nanoseconds(millis * 1'000'000));
}

}  // namespace velk
