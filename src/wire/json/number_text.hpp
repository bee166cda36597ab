#pragma once
// Text forms of numbers: the shortest round-trip digits laid out the way the wire writes them
// (1.0, 1e16, 1e-7) and the way the debug text writes them (1e16, 1e-5, 3.0).
#include <cstdint>
#include <string>

namespace velk::json {

// Wire form; not-finite values give "NaN", "inf" or "-inf" (callers write null instead).
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);

// Debug form: exponent notation from 1e16 upwards and below 1e-4.
void append_f64_debug(std::string& out, double v);
void append_f32_debug(std::string& out, float v);

}  // namespace velk::json
