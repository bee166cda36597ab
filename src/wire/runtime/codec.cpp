/*
 * Converts single JSON values to and from the basic C++ types, and renders those types as debug
 * text. Readers check the node's kind first, then its range or format, and report every refusal
 * through json::fail, so a caller meets one sort of failure. Writers and debug renderers only
 * append to the string they are given, which lets nested values build one text without temporary
 * pieces. Free-form JSON is rebuilt on reading with its object keys sorted.
 */
#include "wire/runtime/codec.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/base64.hpp"
#include "util/utf8.hpp"
#include "wire/json/describe.hpp"
#include "wire/json/number_text.hpp"
#include "wire/json/owned_text.hpp"
#include "wire/json/writer.hpp"

namespace velk::wire {
namespace codec {

void missing_field(std::string_view key) { json::fail("missing field `" + std::string(key) + "`"); }
void duplicate_field(std::string_view key) { json::fail("duplicate field `" + std::string(key) + "`"); }

// Throws and catches the ordinary failure to obtain it as a pointer, so a caller can hold it and
// raise it later with the same text.
std::exception_ptr duplicate_field_failure(std::string_view key) {
    try {
        duplicate_field(key);
    } catch (const json::DecodeError&) {
        return std::current_exception();
    }
}

// For a node of the wrong kind; invalid_value is for a number of an acceptable kind that does not
// fit the target.
void invalid_type(const json::Node& found, std::string_view expected) {
    json::fail("invalid type: " + json::describe(found) + ", expected " + std::string(expected));
}

void invalid_value(const json::Node& found, std::string_view expected) {
    json::fail("invalid value: " + json::describe(found) + ", expected " + std::string(expected));
}

void invalid_length(std::size_t n, std::string_view expected) {
    json::fail("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

// With n 0 and m 1 the text is "invalid length 0, expected 1 element in sequence"; other values of
// m take the plural.
void invalid_length_seq(std::size_t n, std::size_t m) {
    json::fail("invalid length " + std::to_string(n) + ", expected " +
               (m == 1 ? std::string("1 element in sequence") : std::to_string(m) + " elements in sequence"));
}

// The result only points into the node's storage, so the node must outlive it. The skip pointer
// stays null here; a caller that has a tag entry to pass over must set it itself.
Payload record_payload(const json::Node& v, std::string_view expected) {
    Payload p;
    if (v.kind() == json::Kind::Object) {
        p.members = v.as_object().data();
        p.member_count = v.as_object().size();
    } else if (v.kind() == json::Kind::Array) {
        p.array = true;
        p.elems = v.as_array().data();
        p.elem_count = v.as_array().size();
    } else {
        invalid_type(v, expected);
    }
    return p;
}

}  // namespace codec

namespace {

// For u8, 255 is read and 300 is an invalid value. An I64 node is an invalid value too, while a
// fraction, text or null is an invalid type. The refusing cases need no break because the failure
// helpers do not return.
template <typename T>
void read_unsigned(const json::Node& v, T& out, std::string_view name) {
    switch (v.kind()) {
        case json::Kind::U64:
            if (v.as_u64() > std::numeric_limits<T>::max()) codec::invalid_value(v, name);
            out = static_cast<T>(v.as_u64());
            return;
        case json::Kind::I64: codec::invalid_value(v, name);
        default: codec::invalid_type(v, name);
    }
}

// Non-negative numbers can arrive as U64 nodes, so both integer kinds are accepted, each checked
// against the limit it could cross. For i8, 127 passes and 128 fails in the first case; -128
// passes and -129 fails in the second.
template <typename T>
void read_signed(const json::Node& v, T& out, std::string_view name) {
    switch (v.kind()) {
        case json::Kind::U64:
            // The cast makes both sides unsigned 64-bit, so the comparison involves no sign
            // conversion.
            if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) codec::invalid_value(v, name);
            out = static_cast<T>(v.as_u64());
            return;
        case json::Kind::I64:
            if (v.as_i64() < std::numeric_limits<T>::min()) codec::invalid_value(v, name);
            out = static_cast<T>(v.as_i64());
            return;
        default: codec::invalid_type(v, name);
    }
}

// Integer nodes are accepted, so 3 reads as 3.0. There is no range or precision check: a double
// cannot hold every integer above 2^53, and a float rounds sooner.
template <typename T>
void read_float(const json::Node& v, T& out, std::string_view name) {
    switch (v.kind()) {
        case json::Kind::U64: out = static_cast<T>(v.as_u64()); return;
        case json::Kind::I64: out = static_cast<T>(v.as_i64()); return;
        case json::Kind::F64: out = static_cast<T>(v.as_f64()); return;
        default: codec::invalid_type(v, name);
    }
}

// The returned view refers to the node's text and is not a copy, so it must be used or copied
// while that text is still there.
std::string_view text_of(const json::Node& v, std::string_view expected) {
    if (v.kind() != json::Kind::String) codec::invalid_type(v, expected);
    return v.as_string();
}

// Free-form JSON values keep objects as ordered maps: keys ascending, the last duplicate wins.
template <typename Tree>
json::Value normalized(const Tree& v) {
    // Arrays keep their order and are rebuilt only because objects may sit inside them at any
    // depth.
    switch (v.kind()) {
        case json::Kind::Array: {
            json::Value::Array items;
            items.reserve(v.as_array().size());
            for (const auto& e : v.as_array()) items.push_back(normalized(e));
            return json::Value::array(std::move(items));
        }
        case json::Kind::Object: {
            json::Value::Object members;
            for (const auto& m : v.as_object()) {
                const std::string_view key = m.key;
                // The search finds the key's sorted place, so the list is in order after each step
                // and needs no final sort. {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}: the second
                // "b" meets the first and replaces its value.
                auto it = std::lower_bound(members.begin(), members.end(), key,
                                           [](const json::Member& a, std::string_view k) { return a.key < k; });
                if (it != members.end() && it->key == key)
                    it->value = normalized(m.value);
                else
                    members.insert(it, json::Member{std::string(key), normalized(m.value)});
            }
            return json::Value::object(std::move(members));
        }
        default:
            // Scalars have nothing to sort: an owned value is copied, a node is converted to an
            // owned one. The choice is made at compile time because the two trees have different
            // types.
            if constexpr (std::is_same_v<Tree, json::Value>)
                return v;
            else
                return json::to_value(v);
    }
}

}  // namespace

void read(const json::Node& v, std::string& out) { json::take_text(text_of(v, "a string"), out); }

void read(const json::Node& v, bool& out) {
    if (v.kind() != json::Kind::Bool) codec::invalid_type(v, "a boolean");
    out = v.as_bool();
}

// The name passed along ends the failure text, so 300 read into this type ends with "expected u8".
void read(const json::Node& v, std::uint8_t& out) { read_unsigned(v, out, "u8"); }
void read(const json::Node& v, std::uint16_t& out) { read_unsigned(v, out, "u16"); }
void read(const json::Node& v, std::uint32_t& out) { read_unsigned(v, out, "u32"); }
void read(const json::Node& v, std::uint64_t& out) { read_unsigned(v, out, "u64"); }
void read(const json::Node& v, std::int8_t& out) { read_signed(v, out, "i8"); }
void read(const json::Node& v, std::int16_t& out) { read_signed(v, out, "i16"); }
void read(const json::Node& v, std::int32_t& out) { read_signed(v, out, "i32"); }
void read(const json::Node& v, std::int64_t& out) { read_signed(v, out, "i64"); }
void read(const json::Node& v, double& out) { read_float(v, out, "f64"); }
void read(const json::Node& v, float& out) { read_float(v, out, "f32"); }

void read(const json::Node& v, Uuid& out) {
    const std::string_view text = text_of(v, "a formatted UUID string");
    // The parser reports through velk::Error; its text is passed on as a decoding failure.
    try {
        out = Uuid::parse(text);
    } catch (const velk::Error& e) {
        json::fail(e.what());
    }
}

void read(const json::Node& v, SystemTime& out) {
    const std::string_view text = text_of(v, "an RFC 3339 formatted date and time string");
    // Same conversion as for UUIDs: the parser's own text becomes the decoding failure.
    try {
        out = parse_rfc3339(text);
    } catch (const velk::Error& e) {
        json::fail(e.what());
    }
}

void read(const json::Node& v, Bytes& out) {
    const std::string_view text = text_of(v, "a string");
    // Stays empty unless the text lies in an owned buffer; the decoder then gets no callback and
    // the text is left alone.
    std::function<void(std::size_t)> decoded;
    // Progress of the give-back, kept between callbacks. The callback holds it by reference, so it
    // must live until decoding has ended.
    std::size_t given = 0;
    // A large upload's text goes back as it is decoded: the text and its bytes are not both held.
    if (auto* owned = json::OwnedText::holding(text))
        decoded = [owned, text, &given](std::size_t n) { owned->give_back(text, given, n); };
    // The decoder returns its failure as text instead of throwing, and that text becomes the
    // decoding failure.
    if (auto failed = base64_decode_to(text, out, decoded)) json::fail(*failed);
}

void read(const json::Node& v, Path& out) { out = Path(text_of(v, "path string")); }

// Written out again, such a value has its keys in sorted order and not in the order they came.
void read(const json::Node& v, json::Value& out) { out = normalized(v); }

namespace codec {
json::Value value_tree(const json::Value& v) { return normalized(v); }
}  // namespace codec

void write(std::string& out, const std::string& v) { json::write_string(out, v); }
void write(std::string& out, bool v) { out += v ? "true" : "false"; }
void write(std::string& out, std::uint8_t v) { json::append_u64(out, v); }
void write(std::string& out, std::uint16_t v) { json::append_u64(out, v); }
void write(std::string& out, std::uint32_t v) { json::append_u64(out, v); }
void write(std::string& out, std::uint64_t v) { json::append_u64(out, v); }
void write(std::string& out, std::int8_t v) { json::append_i64(out, v); }
void write(std::string& out, std::int16_t v) { json::append_i64(out, v); }
void write(std::string& out, std::int32_t v) { json::append_i64(out, v); }
void write(std::string& out, std::int64_t v) { json::append_i64(out, v); }
void write(std::string& out, double v) { json::write_f64(out, v); }
void write(std::string& out, float v) { json::write_f32(out, v); }

void write(std::string& out, const Uuid& v) {
    out += '"';
    v.append_to(out);
    out += '"';
}

void write(std::string& out, const SystemTime& v) {
    out += '"';
    append_rfc3339(out, v);
    out += '"';
}

// Bytes travel as one base64 string, not as an array of numbers. The cast is there because the
// encoder takes a character view.
void write(std::string& out, const Bytes& v) {
    out += '"';
    out += base64_encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    out += '"';
}

void write(std::string& out, const Path& v) {
    const std::string& text = v.native();
    // A file name may hold any bytes, but JSON text must be UTF-8. The check comes before this
    // path is appended; what earlier writes put in the string stays there when it throws.
    if (!is_valid_utf8(text)) throw json::EncodeError("path contains invalid UTF-8 characters");
    json::write_string(out, text);
}

void write(std::string& out, const json::Value& v) { json::write_value(out, v); }

// Writes the key and its colon only; commas are up to the caller, who knows whether a member came
// before.
void write_key(std::string& out, std::string_view key) {
    json::write_string(out, key);
    out += ':';
}

void debug(std::string& out, const std::string& v) { json::append_debug_quoted(out, v); }
void debug(std::string& out, bool v) { out += v ? "true" : "false"; }
void debug(std::string& out, std::uint8_t v) { json::append_u64(out, v); }
void debug(std::string& out, std::uint16_t v) { json::append_u64(out, v); }
void debug(std::string& out, std::uint32_t v) { json::append_u64(out, v); }
void debug(std::string& out, std::uint64_t v) { json::append_u64(out, v); }
void debug(std::string& out, std::int8_t v) { json::append_i64(out, v); }
void debug(std::string& out, std::int16_t v) { json::append_i64(out, v); }
void debug(std::string& out, std::int32_t v) { json::append_i64(out, v); }
void debug(std::string& out, std::int64_t v) { json::append_i64(out, v); }
void debug(std::string& out, double v) { json::append_f64_debug(out, v); }
void debug(std::string& out, float v) { json::append_f32_debug(out, v); }
// UUIDs and times appear without quotes here, unlike in the JSON form.
void debug(std::string& out, const Uuid& v) { out += v.to_string(); }
void debug(std::string& out, const SystemTime& v) { out += format_rfc3339(v); }

// Shown as numbers and not as base64: the bytes 1 and 255 give [1, 255].
void debug(std::string& out, const Bytes& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        json::append_u64(out, v[i]);
    }
    out += ']';
}

void debug(std::string& out, const Path& v) { json::append_debug_quoted(out, v.native()); }

// Names the kind around each value, so a number and a string holding the same digits can be told
// apart. {"a":[1,true]} gives Object {"a": Array [Number(1), Bool(true)]}.
void debug(std::string& out, const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::Null: out += "Null"; return;
        case json::Kind::Bool: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
        case json::Kind::U64:
        case json::Kind::I64:
        case json::Kind::F64:
            out += "Number(";
            json::write_value(out, v);
            out += ')';
            return;
        case json::Kind::String:
            out += "String(";
            json::append_debug_quoted(out, v.as_string());
            out += ')';
            return;
        case json::Kind::Array:
            out += "Array [";
            for (std::size_t i = 0; i < v.as_array().size(); ++i) {
                if (i) out += ", ";
                debug(out, v.as_array()[i]);
            }
            out += ']';
            return;
        case json::Kind::Object:
            out += "Object {";
            for (std::size_t i = 0; i < v.as_object().size(); ++i) {
                if (i) out += ", ";
                json::append_debug_quoted(out, v.as_object()[i].key);
                out += ": ";
                debug(out, v.as_object()[i].value);
            }
            out += '}';
            return;
    }
}

}  // namespace velk::wire
