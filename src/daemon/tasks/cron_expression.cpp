/*
 * Turns cron text into one bitset for each field and walks the calendar to the next second that
 * matches them all. try_parse expands a shorthand, splits at whitespace and gives each field to
 * parse_field, whose set counts from the field's minimum; set_bits then shifts it to the numbering
 * of the member. next_after indexes those members directly, so its indexes and the offsets in
 * try_parse must change together. The helpers report bad input by throwing Error, which try_parse
 * turns into nullopt with a reason and parse into an exception naming the whole expression.
 */
#include "daemon/tasks/cron_expression.hpp"

#include <array>
#include <cctype>
#include <chrono>
#include <vector>

#include "util/error.hpp"

namespace velk::tasks {

namespace {

namespace chr = std::chrono;

// min and max bound the numbers a field accepts and also size the set that parse_field builds. A
// names table needs max - min + 1 entries, because parse_value reads it that far.
struct FieldSpec {
    const char* name;
    int min;
    int max;
    const char* const* names;  // min-based; null when the field has none
    bool question_mark;
};

constexpr const char* kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr const char* kDayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// try_parse picks these by position, so the order must stay that of the fields in the text.
constexpr FieldSpec kFields[] = {
    {"seconds", 0, 59, nullptr, false},
    {"minutes", 0, 59, nullptr, false},
    {"hours", 0, 23, nullptr, false},
    {"day-of-month", 1, 31, nullptr, true},
    {"month", 1, 12, kMonthNames, false},
    {"day-of-week", 1, 7, kDayNames, true},
    {"year", kCronFirstYear, kCronLastYear, nullptr, false},
};

std::string upper(std::string_view s) {
    std::string out(s);
    // toupper is undefined for negative values other than EOF, and a plain char can be negative
    // for non-ASCII bytes, hence the cast.
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Tries the field's names first and then falls through to digits, so both forms work where names
// exist: in day-of-week, MON is index 1 plus min 1, the same 2 that the text "2" gives.
int parse_value(std::string_view text, const FieldSpec& f) {
    if (text.empty()) throw Error(std::string("empty value in the ") + f.name + " field");
    if (f.names) {
        const std::string u = upper(text);
        for (int i = 0; i <= f.max - f.min; ++i)
            if (u == f.names[i]) return f.min + i;
    }
    int v = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            throw Error("unreadable value \"" + std::string(text) + "\" in the " + f.name + " field");
        v = v * 10 + (c - '0');
        // Stops before a long run of digits can overflow int. Any value this large is above every
        // field's max, so the range check below still rejects it.
        if (v > 100000) break;
    }
    if (v < f.min || v > f.max)
        throw Error("value " + std::string(text) + " out of range " + std::to_string(f.min) + "-" +
                    std::to_string(f.max) + " in the " + f.name + " field");
    return v;
}

// The set bits are value - min.
std::vector<bool> parse_field(std::string_view text, const FieldSpec& f) {
    std::vector<bool> set(static_cast<std::size_t>(f.max - f.min + 1), false);
    std::size_t start = 0;
    // The comparison includes the end on purpose: after "1," start equals the size, the part is
    // empty and the trailing comma is reported. An empty text fails the same way.
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        std::string_view part = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        if (part.empty()) throw Error(std::string("empty list item in the ") + f.name + " field");
        int step = 1;
        bool stepped = false;
        // The step is cut off first, so that "10-30/5" reaches the range code below as "10-30".
        if (auto slash = part.find('/'); slash != std::string_view::npos) {
            std::string_view step_text = part.substr(slash + 1);
            part = part.substr(0, slash);
            // Six digits at most keep the step, and v + step in the loop below, well inside int.
            if (step_text.empty() || step_text.size() > 6)
                throw Error(std::string("unreadable step in the ") + f.name + " field");
            step = 0;
            for (char c : step_text) {
                if (!std::isdigit(static_cast<unsigned char>(c)))
                    throw Error(std::string("unreadable step in the ") + f.name + " field");
                step = step * 10 + (c - '0');
            }
            if (step == 0) throw Error(std::string("step 0 in the ") + f.name + " field");
            stepped = true;
        }
        int lo = f.min, hi = f.max;
        // Nothing to do here, as lo and hi already span the field. A "?" in a field that does not
        // allow it falls through to parse_value and is refused as unreadable.
        if (part == "*" || (part == "?" && f.question_mark)) {
        } else if (auto dash = part.find('-'); dash != std::string_view::npos) {
            lo = parse_value(part.substr(0, dash), f);
            hi = parse_value(part.substr(dash + 1), f);
            // Ranges do not wrap around: FRI-MON is 6-2 and is refused.
            if (lo > hi) throw Error("range " + std::string(part) + " runs backwards in the " + f.name + " field");
        } else {
            lo = parse_value(part, f);
            // A single value with a step runs to the field's end: "5/15" in minutes gives 5, 20,
            // 35 and 50, while "5" alone gives just 5.
            hi = stepped ? f.max : lo;
        }
        // List items add to one set, so overlaps are harmless, and a step longer than the range
        // leaves lo alone.
        for (int v = lo; v <= hi; v += step) set[static_cast<std::size_t>(v - f.min)] = true;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return set;
}

// The offset turns a position in the set into a bit number: month 12 is position 11 and, with
// offset 1, bit 12 of a 13-bit set. The bitset must have room for set.size() + offset bits, or
// bits.set throws std::out_of_range.
template <std::size_t N>
void set_bits(std::bitset<N>& bits, const std::vector<bool>& set, int offset) {
    for (std::size_t i = 0; i < set.size(); ++i)
        if (set[i]) bits.set(i + static_cast<std::size_t>(offset));
}

// Matches exactly, including case, and returns an empty view for an unknown word. The results are
// string literals, so the views stay valid after the call.
std::string_view shorthand(std::string_view text) {
    if (text == "@yearly") return "0 0 0 1 1 *";
    if (text == "@monthly") return "0 0 0 1 * *";
    if (text == "@weekly") return "0 0 0 * * 1";
    if (text == "@daily") return "0 0 0 * * *";
    if (text == "@hourly") return "0 0 * * * *";
    return {};
}

// Runs of whitespace count as one separator, and whitespace at either end adds no field. The views
// point into `text`, which must outlive them.
std::vector<std::string_view> split_fields(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (i < text.size()) {
        while (i < text.size() && space(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !space(text[j])) ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

unsigned days_in(int y, unsigned m) {
    // The calendar library handles leap years: February has 29 days in 2024 and 28 in 2100.
    return static_cast<unsigned>(chr::year_month_day_last(chr::year{y} / chr::month{m} / chr::last).day());
}

}  // namespace

CronExpression CronExpression::parse(std::string_view text) {
    std::string reason;
    auto expr = try_parse(text, &reason);
    if (!expr) throw Error("invalid cron expression \"" + std::string(text) + "\": " + reason);
    return *expr;
}

std::optional<CronExpression> CronExpression::try_parse(std::string_view text, std::string* reason) {
    std::string_view body = text;
    // The @ must be the very first character; with a space before it, the word is split as an
    // ordinary field and fails the field count.
    if (!text.empty() && text.front() == '@') {
        body = shorthand(text);
        if (body.empty()) {
            if (reason) *reason = "unknown shorthand (use @yearly, @monthly, @weekly, @daily or @hourly)";
            return std::nullopt;
        }
    }
    const auto fields = split_fields(body);
    if (fields.size() != 6 && fields.size() != 7) {
        if (reason)
            *reason = "expected 6 or 7 fields (seconds minutes hours day-of-month month day-of-week [year]), found " +
                      std::to_string(fields.size());
        return std::nullopt;
    }
    try {
        CronExpression e;
        // Seconds, minutes and hours start at 0, so the value is the bit. Days and months start at
        // 1 and need offset 1 for the same result; years stay counted from kCronFirstYear.
        set_bits(e.seconds_, parse_field(fields[0], kFields[0]), 0);
        set_bits(e.minutes_, parse_field(fields[1], kFields[1]), 0);
        set_bits(e.hours_, parse_field(fields[2], kFields[2]), 0);
        set_bits(e.days_, parse_field(fields[3], kFields[3]), 1);
        set_bits(e.months_, parse_field(fields[4], kFields[4]), 1);
        set_bits(e.weekdays_, parse_field(fields[5], kFields[5]), 0);  // 1 (Sunday) is bit 0
        if (fields.size() == 7)
            set_bits(e.years_, parse_field(fields[6], kFields[6]), 0);
        else
            e.years_.set();
        return e;
    } catch (const Error& err) {
        if (reason) *reason = err.message();
        return std::nullopt;
    }
}

// Checks from the year down to the second. A mismatch moves that unit on by one, resets the
// smaller ones and starts again at the year, since a carry may have changed any larger unit. With
// @monthly and t at 31 January 23:59:30, the 31st does not match, next_day carries into
// next_month, and 1 February 00:00:00 matches at once.
std::optional<SystemTime> CronExpression::next_after(SystemTime t) const {
    // Makes the result strictly later than t: both 12:00:00 and 12:00:00.5 start the search at
    // 12:00:01.
    const auto secs = chr::floor<chr::seconds>(t) + chr::seconds(1);
    const auto day_point = chr::floor<chr::days>(secs);
    const chr::year_month_day ymd{day_point};
    const chr::hh_mm_ss hms{secs - day_point};
    int y = static_cast<int>(ymd.year());
    unsigned mo = static_cast<unsigned>(ymd.month());
    unsigned d = static_cast<unsigned>(ymd.day());
    int h = static_cast<int>(hms.hours().count());
    int mi = static_cast<int>(hms.minutes().count());
    int s = static_cast<int>(hms.seconds().count());
    // Without this jump, an earlier year would give a negative index into years_ below.
    if (y < kCronFirstYear) y = kCronFirstYear, mo = 1, d = 1, h = 0, mi = 0, s = 0;

    auto next_year = [&] { ++y, mo = 1, d = 1, h = 0, mi = 0, s = 0; };
    auto next_month = [&] {
        d = 1, h = 0, mi = 0, s = 0;
        if (++mo > 12) next_year();
    };
    auto next_day = [&] {
        h = 0, mi = 0, s = 0;
        // The length is that of the month being left, so it must be read before next_month changes
        // mo or y.
        if (++d > days_in(y, mo)) next_month();
    };
    auto next_hour = [&] {
        mi = 0, s = 0;
        if (++h > 23) next_day();
    };
    auto next_minute = [&] {
        s = 0;
        if (++mi > 59) next_hour();
    };

    // Bounds the index into years_ and ends the search for dates that do not exist: "0 0 0 30 2 *"
    // passes every February and leaves the loop after the last year.
    while (y <= kCronLastYear) {
        if (!years_[static_cast<std::size_t>(y - kCronFirstYear)]) {
            next_year();
            continue;
        }
        if (!months_[mo]) {
            next_month();
            continue;
        }
        const chr::year_month_day date{chr::year{y}, chr::month{mo}, chr::day{d}};
        // c_encoding counts from Sunday as 0, as weekdays_ does: FRI is 6 in the text, bit 5 in
        // the set and 5 here.
        const unsigned wd = chr::weekday{chr::sys_days{date}}.c_encoding();
        if (!days_[d] || !weekdays_[wd]) {
            next_day();
            continue;
        }
        if (!hours_[static_cast<std::size_t>(h)]) {
            next_hour();
            continue;
        }
        if (!minutes_[static_cast<std::size_t>(mi)]) {
            next_minute();
            continue;
        }
        if (!seconds_[static_cast<std::size_t>(s)]) {
            if (++s > 59) next_minute();
            continue;
        }
        const auto at = chr::sys_days{date} + chr::hours(h) + chr::minutes(mi) + chr::seconds(s);
        return SystemTime(chr::duration_cast<chr::nanoseconds>(at.time_since_epoch()));
    }
    return std::nullopt;
}

}  // namespace velk::tasks
