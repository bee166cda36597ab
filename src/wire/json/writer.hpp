#pragma once
// Compact JSON writing into one growing string, with the exact escapes and number forms of the wire.
#include <string>
#include <string_view>

#include "wire/json/value.hpp"

namespace velk::json {

void write_string(std::string& out, std::string_view text);
// Not-finite values are written as null.
void write_f64(std::string& out, double v);
void write_f32(std::string& out, float v);
void write_value(std::string& out, const Value& v);

}  // namespace velk::json
