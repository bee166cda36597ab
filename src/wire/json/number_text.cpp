/*
 * Turns numbers into text appended to the caller's string. The float functions write not-finite
 * values and zero themselves, put the minus sign out first, and pass the magnitude to shortest,
 * whose digits and exponent a layout function then places around the decimal point. The layouts
 * therefore deal with positive, finite values only, and the integer functions go straight to
 * to_chars.
 */
#include "wire/json/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velk::json {
namespace {

// Shortest round-trip digits and the decimal exponent of the first digit.
struct Digits {
    char d[32];
    int n = 0;
    int exp = 0;  // value = d[0].d[1..] * 10^exp
};

template <typename F>
Digits shortest(F v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::scientific);
    *r.ptr = '\0';
    Digits out;
    const char* p = buf;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9') out.d[out.n++] = *p;
    // The exponent follows the e with its sign, which atoi accepts: 1.25e+01 gives digits 125 and
    // exp 1.
    out.exp = std::atoi(p + 1);
    return out;
}

bool non_finite(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

void exponent_form(std::string& out, const Digits& g) {
    out += g.d[0];
    if (g.n > 1) {
        out += '.';
        out.append(g.d + 1, g.n - 1);
    }
    out += 'e';
    out += std::to_string(g.exp);
}

// Layout of the wire writer: plain decimals while the point stays within `max_int` digits,
// leading zeros down to `min_kk`, exponent form beyond.
void wire_layout(std::string& out, const Digits& g, int max_int, int min_kk) {
    // With append_f64's limits 16 and -5: 12.5 has digits 125 and kk 2, so the point goes after
    // two digits; 1e15 has kk 16 and is written out with fifteen zeros, while 1e16 has kk 17 and
    // becomes 1e16; 0.00001 has kk -4 and stays plain, 0.000001 has kk -5 and becomes 1e-6.
    const int length = g.n;
    const int kk = g.exp + 1;   // 10^(kk-1) <= v < 10^kk
    const int k = kk - length;  // exponent of the last digit
    if (0 <= k && kk <= max_int) {
        out.append(g.d, length);
        out.append(k, '0');
        out += ".0";
    } else if (0 < kk && kk <= max_int) {
        out.append(g.d, kk);
        out += '.';
        out.append(g.d + kk, length - kk);
    } else if (min_kk < kk && kk <= 0) {
        out += "0.";
        out.append(-kk, '0');
        out.append(g.d, length);
    } else {
        exponent_form(out, g);
    }
}

void debug_layout(std::string& out, const Digits& g, double magnitude) {
    if (magnitude != 0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
        exponent_form(out, g);
        return;
    }
    const int kk = g.exp + 1;
    if (kk <= 0) {
        out += "0.";
        out.append(-kk, '0');
        out.append(g.d, g.n);
    } else if (kk >= g.n) {
        out.append(g.d, g.n);
        // 1500 has digits 15 and kk 4, so two zeros follow and the text is 1500.0.
        out.append(kk - g.n, '0');
        out += ".0";
    } else {
        out.append(g.d, kk);
        out += '.';
        out.append(g.d + kk, g.n - kk);
    }
}

template <typename F>
void signed_zero_prefix(std::string& out, F v) {
    // signbit also sees the sign of -0.0, which a comparison with zero would miss.
    if (std::signbit(v)) out += '-';
}

}  // namespace

void append_f64(std::string& out, double v) {
    if (non_finite(out, v)) return;
    signed_zero_prefix(out, v);
    if (v == 0) {
        out += "0.0";
        return;
    }
    wire_layout(out, shortest(std::fabs(v)), 16, -5);
}

void append_f32(std::string& out, float v) {
    if (non_finite(out, v)) return;
    signed_zero_prefix(out, v);
    if (v == 0) {
        out += "0.0";
        return;
    }
    // std::fabs keeps the float type, so the digits are the fewest that identify the float: 0.1f
    // gives 0.1, where its double value would need 0.10000000149011612.
    wire_layout(out, shortest(std::fabs(v)), 13, -6);
}

void append_f64_debug(std::string& out, double v) {
    if (non_finite(out, v)) return;
    signed_zero_prefix(out, v);
    if (v == 0) {
        out += "0.0";
        return;
    }
    debug_layout(out, shortest(std::fabs(v)), std::fabs(v));
}

void append_f32_debug(std::string& out, float v) {
    if (non_finite(out, v)) return;
    signed_zero_prefix(out, v);
    if (v == 0) {
        out += "0.0";
        return;
    }
    debug_layout(out, shortest(std::fabs(v)), std::fabs(v));
}

void append_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace velk::json
