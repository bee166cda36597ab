#pragma once
// Tagged unions and plain enumerations on the wire: tag tables, the tag search in an object or
// array, the externally tagged form, and the top-level reader that buffers a message's members.
#include <cstdint>
#include <string>
#include <string_view>

#include "wire/json/reader.hpp"
#include "wire/runtime/codec.hpp"

namespace velk::wire::codec {

// What a serialised message's buffer reserves first: most messages fit.
inline constexpr std::size_t kMessageCapacity = 128;

struct TagSet {
    std::string_view type_name;   // "ClientMessage"
    std::string_view tag_key;     // "type"; empty for plain and externally tagged enums
    const std::string_view* tags; // accepted names in declaration order, aliases after their variant
    const std::uint16_t* kinds;   // variant index of each accepted name
    std::size_t tag_count;
    std::size_t variant_count;
    int fallback;                 // variant index taking unknown tags, or -1
};

// Variant index of `tag`, or -1.
int lookup(const TagSet& set, std::string_view tag);
// "unknown variant `x`, expected one of `a`, `b`, …"
std::string unknown_variant_text(std::string_view tag, const TagSet& set);

// A member-less variant read from its payload: object keys are ignored, array elements are not.
void unit_payload(const Payload& p);

// Internally tagged union inside a buffered value.
struct Tagged {
    int kind;
    Payload payload;
};
Tagged split_internal(const json::Node& v, const TagSet& set);

// Externally tagged union: {"Name":{…}}; `value` is null for the bare-string form.
struct External {
    int kind;
    const json::Node* value;
};
External split_external(const json::Node& v, const TagSet& set);
// The payload of an externally tagged variant with fields.
Payload external_struct_payload(const External& e);

// Plain enumeration: a string, or a one-key object whose value is null or {}.
int read_plain_enum(const json::Node& v, const TagSet& set);

// A top-level message read straight from the text: members (minus the tag) or elements (minus the
// tag) buffered in `arena`, errors positioned as the protocol's reader positions them.
struct Buffered {
    int kind = -1;
    Payload payload;
};
Buffered read_internal(json::Reader& r, json::Arena& arena, const TagSet& set);

}  // namespace velk::wire::codec
