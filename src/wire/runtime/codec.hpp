/*
 * Supplies the overload sets through which a typed value is read from a JSON node, written as
 * compact JSON, or shown as debug text. A container template handles its own brackets, separators
 * and keys and calls the same overload name for each element, so nested containers unwind down to
 * the scalar functions. Readers fail by throwing and may leave a container partly filled. Writers
 * append and do not clear the target.
 */
#pragma once
// Building blocks of the generated wire codec: value readers with the protocol's failure texts,
// compact writers, and the one-line debug renderers. Generated code calls `read`, `write` and
// `debug` for every member; containers are handled by the small templates below.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/json/error.hpp"
#include "wire/json/node.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/value.hpp"

namespace velk::wire {

using Bytes = std::vector<std::uint8_t>;
using Path = std::filesystem::path;

// A text-keyed map written in insertion order (a later duplicate key replaces the value).
template <typename T>
struct HashMap : std::vector<std::pair<std::string, T>> {
    // A linear search, so filling a map of n keys takes on the order of n squared comparisons. The
    // pointer is good only until the next insertion, which may move the entries. Adding entries
    // through the vector base directly bypasses the duplicate check.
    T* find(std::string_view key) {
        for (auto& [k, v] : *this)
            if (k == key) return &v;
        return nullptr;
    }
    // Reuses the search above; the cast is acceptable because that search changes nothing.
    const T* find(std::string_view key) const { return const_cast<HashMap*>(this)->find(key); }
    // Inserting a, b and then a again leaves a in first place with the new value.
    void insert_or_assign(std::string key, T value) {
        if (T* v = find(key))
            *v = std::move(value);
        else
            this->emplace_back(std::move(key), std::move(value));
    }
};

namespace codec {

[[noreturn]] void missing_field(std::string_view key);
[[noreturn]] void duplicate_field(std::string_view key);
std::exception_ptr duplicate_field_failure(std::string_view key);
[[noreturn]] void invalid_type(const json::Node& found, std::string_view expected);
[[noreturn]] void invalid_value(const json::Node& found, std::string_view expected);
// "invalid length n, expected <expected>"
[[noreturn]] void invalid_length(std::size_t n, std::string_view expected);
// "invalid length n, expected m elements in sequence"
[[noreturn]] void invalid_length_seq(std::size_t n, std::size_t m);

// The members of one record or variant: object entries (skipping the tag entry) or array elements.
struct Payload {
    // Tells which half is filled: members and member_count when false, elems and elem_count when
    // true.
    bool array = false;
    const json::NodeMember* members = nullptr;
    std::size_t member_count = 0;
    // Points at the tag entry among the members, or is null when there is none to pass over.
    const json::NodeMember* skip = nullptr;
    const json::Node* elems = nullptr;
    std::size_t elem_count = 0;
};

// A record read from a value: the object or array form, else "invalid type … expected struct X".
Payload record_payload(const json::Node& v, std::string_view expected);

// A member name against a field name of N-1 bytes (the comparison inlines to a few loads).
template <std::size_t N>
inline bool key_is(std::string_view key, const char (&name)[N]) {
    // N counts the literal's closing zero: "seq" has N 4 and is compared over 3 bytes. The length
    // test comes first, so the byte comparison does not run past a shorter key.
    return key.size() == N - 1 && json::same_bytes(key.data(), name, N - 1);
}

}  // namespace codec

// Readers. They copy what they keep: nothing read refers to the tree or its text.
void read(const json::Node& v, std::string& out);
void read(const json::Node& v, bool& out);
void read(const json::Node& v, std::uint8_t& out);
void read(const json::Node& v, std::uint16_t& out);
void read(const json::Node& v, std::uint32_t& out);
void read(const json::Node& v, std::uint64_t& out);
void read(const json::Node& v, std::int8_t& out);
void read(const json::Node& v, std::int16_t& out);
void read(const json::Node& v, std::int32_t& out);
void read(const json::Node& v, std::int64_t& out);
void read(const json::Node& v, double& out);
void read(const json::Node& v, float& out);
void read(const json::Node& v, Uuid& out);
void read(const json::Node& v, SystemTime& out);
void read(const json::Node& v, Bytes& out);
void read(const json::Node& v, Path& out);
void read(const json::Node& v, json::Value& out);
// The container overloads are declared ahead of their bodies so that they can call one another.
// For a vector of optionals of standard types, argument-dependent lookup does not search this
// namespace, and an overload declared later would not be found.
template <typename T>
void read(const json::Node& v, std::optional<T>& out);
template <typename T>
void read(const json::Node& v, std::vector<T>& out);
template <typename T>
void read(const json::Node& v, std::map<std::string, T>& out);
template <typename T>
void read(const json::Node& v, std::map<Uuid, T>& out);
template <typename T>
void read(const json::Node& v, HashMap<T>& out);
// Reads from an owned value (stored JSON).
template <typename T>
void read(const json::Value& v, T& out) {
    // The node view is needed only during this call; what the reader keeps is copied before the
    // arena goes.
    json::Arena arena;
    read(json::view_of(v, arena), out);
}

// Writers.
void write(std::string& out, const std::string& v);
void write(std::string& out, bool v);
void write(std::string& out, std::uint8_t v);
void write(std::string& out, std::uint16_t v);
void write(std::string& out, std::uint32_t v);
void write(std::string& out, std::uint64_t v);
void write(std::string& out, std::int8_t v);
void write(std::string& out, std::int16_t v);
void write(std::string& out, std::int32_t v);
void write(std::string& out, std::int64_t v);
void write(std::string& out, double v);
void write(std::string& out, float v);
void write(std::string& out, const Uuid& v);
void write(std::string& out, const SystemTime& v);
void write(std::string& out, const Bytes& v);
void write(std::string& out, const Path& v);
void write(std::string& out, const json::Value& v);
template <typename T>
void write(std::string& out, const std::optional<T>& v);
template <typename T>
void write(std::string& out, const std::vector<T>& v);
template <typename T>
void write(std::string& out, const std::map<std::string, T>& v);
template <typename T>
void write(std::string& out, const std::map<Uuid, T>& v);
template <typename T>
void write(std::string& out, const HashMap<T>& v);

// Debug text.
void debug(std::string& out, const std::string& v);
void debug(std::string& out, bool v);
void debug(std::string& out, std::uint8_t v);
void debug(std::string& out, std::uint16_t v);
void debug(std::string& out, std::uint32_t v);
void debug(std::string& out, std::uint64_t v);
void debug(std::string& out, std::int8_t v);
void debug(std::string& out, std::int16_t v);
void debug(std::string& out, std::int32_t v);
void debug(std::string& out, std::int64_t v);
void debug(std::string& out, double v);
void debug(std::string& out, float v);
void debug(std::string& out, const Uuid& v);
void debug(std::string& out, const SystemTime& v);
void debug(std::string& out, const Bytes& v);
void debug(std::string& out, const Path& v);
void debug(std::string& out, const json::Value& v);
template <typename T>
void debug(std::string& out, const std::optional<T>& v);
template <typename T>
void debug(std::string& out, const std::vector<T>& v);
template <typename T>
void debug(std::string& out, const std::map<std::string, T>& v);
template <typename T>
void debug(std::string& out, const std::map<Uuid, T>& v);
template <typename T>
void debug(std::string& out, const HashMap<T>& v);

// ---- templates ----

template <typename T>
void read(const json::Node& v, std::optional<T>& out) {
    // Null means empty, even when T could itself hold a null: an optional json::Value reads null
    // as no value.
    if (v.is_null()) {
        out.reset();
        return;
    }
    // Reading into a local first means a failure leaves the previous content of out in place.
    T value{};
    read(v, value);
    out = std::move(value);
}

// A vector of std::uint8_t does not come here: the non-template Bytes overload is preferred, and
// it expects base64 text.
template <typename T>
void read(const json::Node& v, std::vector<T>& out) {
    if (v.kind() != json::Kind::Array) codec::invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.as_array().size());
    // Each element is created in place and then filled, so T must be default-constructible. If one
    // fails, the elements before it remain in out.
    for (const auto& e : v.as_array()) read(e, out.emplace_back());
}

// The map orders its keys, so {"b":1,"a":2,"b":3} holds a as 2 and b as 3 and is written back in
// that order.
template <typename T>
void read(const json::Node& v, std::map<std::string, T>& out) {
    if (v.kind() != json::Kind::Object) codec::invalid_type(v, "a map");
    out.clear();
    for (const auto& m : v.as_object()) {
        T value{};
        read(m.value, value);
        out.insert_or_assign(std::string(m.key), std::move(value));
    }
}

template <typename T>
void read(const json::Node& v, std::map<Uuid, T>& out) {
    if (v.kind() != json::Kind::Object) codec::invalid_type(v, "a map");
    out.clear();
    for (const auto& m : v.as_object()) {
        Uuid key;
        // The key is wrapped as a string node so that it passes the same check, with the same
        // failure text, as a UUID value. Keys that parse to the same UUID end as one entry with
        // the later value.
        read(json::Node::string(m.key), key);
        T value{};
        read(m.value, value);
        out.insert_or_assign(key, std::move(value));
    }
}

// Keeps the order of arrival: {"b":1,"a":2,"b":3} holds b as 3 first, then a as 2.
template <typename T>
void read(const json::Node& v, HashMap<T>& out) {
    if (v.kind() != json::Kind::Object) codec::invalid_type(v, "a map");
    out.clear();
    for (const auto& m : v.as_object()) {
        T value{};
        read(m.value, value);
        out.insert_or_assign(std::string(m.key), std::move(value));
    }
}

// An empty optional still writes a value, so a key already written before it is not left without
// one.
template <typename T>
void write(std::string& out, const std::optional<T>& v) {
    if (v)
        write(out, *v);
    else
        out += "null";
}

template <typename T>
void write(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        write(out, v[i]);
    }
    out += ']';
}

// Declared before write_map because its arguments are standard types, which would not lead lookup
// to this namespace when the template is instantiated.
void write_key(std::string& out, std::string_view key);

template <typename Map>
void write_map(std::string& out, const Map& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) out += ',';
        first = false;
        // JSON keys must be strings, so a UUID is turned into text first. The decay strips the
        // const of the bound key; without it the comparison would not match Uuid.
        if constexpr (std::is_same_v<std::decay_t<decltype(k)>, Uuid>)
            write_key(out, k.to_string());
        else
            write_key(out, k);
        write(out, v);
    }
    out += '}';
}

template <typename T>
void write(std::string& out, const std::map<std::string, T>& v) {
    write_map(out, v);
}
template <typename T>
void write(std::string& out, const std::map<Uuid, T>& v) {
    write_map(out, v);
}
template <typename T>
void write(std::string& out, const HashMap<T>& v) {
    write_map(out, v);
}

// An optional holding 5 gives Some(5), while its JSON form is just 5.
template <typename T>
void debug(std::string& out, const std::optional<T>& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    debug(out, *v);
    out += ')';
}

template <typename T>
void debug(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        debug(out, v[i]);
    }
    out += ']';
}

// Keys go through debug as well, so text keys are quoted and UUID keys are bare. Two entries give
// {"a": 1, "b": 2}, with spaces that the JSON form leaves out.
template <typename Map>
void debug_map(std::string& out, const Map& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!first) out += ", ";
        first = false;
        debug(out, k);
        out += ": ";
        debug(out, v);
    }
    out += '}';
}

template <typename T>
void debug(std::string& out, const std::map<std::string, T>& v) {
    debug_map(out, v);
}
template <typename T>
void debug(std::string& out, const std::map<Uuid, T>& v) {
    debug_map(out, v);
}
template <typename T>
void debug(std::string& out, const HashMap<T>& v) {
    debug_map(out, v);
}

}  // namespace velk::wire
