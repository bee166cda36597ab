#pragma once
// Any generated wire type to and from JSON text outside the envelopes (stored JSON files,
// embedded values). Include the type's generated header before this one.
#include <string>
#include <string_view>

#include "wire/json/reader.hpp"
#include "wire/runtime/codec.hpp"

namespace velk::wire {

// Parses the whole text, then reads it as T; throws json::DecodeError. Syntax failures carry
// their position, failures of T's reader do not.
template <typename T>
T from_json_text(std::string_view text) {
    json::Arena arena;
    T out{};
    read(json::parse(text, arena), out);
    return out;
}

template <typename T>
std::string to_json_text(const T& value) {
    std::string out;
    out.reserve(128);
    write(out, value);
    return out;
}

template <typename T>
std::string to_debug_text(const T& value) {
    std::string out;
    debug(out, value);
    return out;
}

namespace codec {
// A value tree: objects with each key once, ascending, the last duplicate winning. Readers of
// records that are not buffered messages (stored journals) read from this form.
json::Value value_tree(const json::Value& v);
}  // namespace codec

}  // namespace velk::wire
