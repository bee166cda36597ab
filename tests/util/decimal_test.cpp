// Unsigned decimal text: which inputs read, and which fault comes first.
#include <gtest/gtest.h>

#include "util/decimal.hpp"

namespace velk {
namespace {

// Each row goes through both entry points: the one that reports a fault beside the value, and the
// one that returns an optional.
TEST(UnsignedDecimal, ReadsOrReportsTheFirstFault) {
    struct Case {
        std::string_view text;
        std::uint64_t max;
        DecimalFault fault;
        // Rows that expect a fault leave this at 0; it is compared only when the fault is none.
        std::uint64_t value = 0;
    };
    // One leading plus and leading zeros are accepted, so 0007 under a limit of 9 reads as 7. The
    // limit itself is allowed: 4294967295 passes under 0xffffffff and 4294967296 overflows. The
    // row one past UINT64_MAX needs the overflow noticed before 64-bit arithmetic wraps to 0.
    const Case cases[] = {
        {"0", 9, DecimalFault::none, 0},
        {"+42", 100, DecimalFault::none, 42},
        {"0007", 9, DecimalFault::none, 7},
        {"4294967295", 0xffffffffULL, DecimalFault::none, 4294967295ULL},
        {"18446744073709551615", UINT64_MAX, DecimalFault::none, UINT64_MAX},
        {"", 9, DecimalFault::empty},
        {"+", 9, DecimalFault::invalid_digit},
        {"++1", 9, DecimalFault::invalid_digit},
        {"-1", 9, DecimalFault::invalid_digit},
        {" 1", 9, DecimalFault::invalid_digit},
        {"1 ", 9, DecimalFault::invalid_digit},
        {"4294967296", 0xffffffffULL, DecimalFault::overflow},
        {"18446744073709551616", UINT64_MAX, DecimalFault::overflow},
        {"7", 5, DecimalFault::overflow},
        {"65536", 0xffff, DecimalFault::overflow},
        // Left to right: the overflow is met before the letter, the letter before the overflow.
        {"99999x", 0xffff, DecimalFault::overflow},
        {"9x99999", 0xffff, DecimalFault::invalid_digit},
    };
    for (const auto& c : cases) {
        auto r = parse_unsigned_decimal(c.text, c.max);
        EXPECT_EQ(r.fault, c.fault) << '"' << c.text << '"';
        if (c.fault == DecimalFault::none) {
            EXPECT_EQ(r.value, c.value) << '"' << c.text << '"';
        }
        // The optional must be filled exactly where no fault is reported.
        EXPECT_EQ(unsigned_decimal(c.text, c.max).has_value(), c.fault == DecimalFault::none) << c.text;
    }
}

}  // namespace
}  // namespace velk
