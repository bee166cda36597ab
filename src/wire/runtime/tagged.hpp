#pragma once
// Tagged unions and plain enumerations on the wire: tag tables, the tag search in an object or
// array, the externally tagged form, the top-level reader of a message, and the members after a
// leading tag read as they come.
#include <cstdint>
#include <string>
#include <string_view>

#include "wire/json/reader.hpp"
#include "wire/runtime/codec.hpp"
#include "wire/runtime/stream.hpp"

namespace velk::wire::codec {

// What a serialised message's buffer reserves first: most messages fit.
inline constexpr std::size_t kMessageCapacity = 128;

struct TagSet {
    std::string_view type_name;    // "ClientMessage"
    std::string_view tag_key;      // "type"; empty for plain and externally tagged enums
    const std::string_view* tags;  // accepted names in declaration order, aliases after their variant
    std::size_t tag_count;
    std::size_t variant_count;
    int fallback;                       // variant index taking unknown tags, or -1
    int (*find)(std::string_view tag);  // variant index of an accepted name, else -1
};

// Variant index of `tag`, or -1.
inline int lookup(const TagSet& set, std::string_view tag) { return set.find(tag); }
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

// An externally tagged union at the reader: the variant index when the object's first key names
// a variant and its value is an object (the reader then stands at that value), else -1 with the
// whole value read into `tree`.
int open_external(json::Reader& r, const TagSet& set, json::Node& tree);
// The variant's value by `read_variant(r, kind, record)`, then the union's object closed. A second
// member fails as the tree reader does, ahead of any payload failure of the first.
void read_external_value(json::Reader& r, int kind, void (*read_variant)(json::Reader&, int, void*), void* record);

// Plain enumeration: a string, or a one-key object whose value is null or {}.
int read_plain_enum(const json::Node& v, const TagSet& set);

// A top-level message read straight from the text, errors positioned as the protocol's reader
// positions them. When the tag comes first, as it nearly always does, the reader stops after it,
// inside the object, for read_tagged_members or buffer_tagged_members to read the rest; otherwise
// the members (minus the tag) or elements (minus the tag) are buffered in the reader's arena.
struct Buffered {
    int kind = -1;
    bool tag_first = false;
    Payload payload;
};
Buffered read_internal(json::Reader& r, const TagSet& set);

// The members after a leading tag into `record`, a variant with `fields` (`seen`: which came),
// then the object's end. A payload failure is raised once the object is closed, as if the whole
// value had been buffered first.
void read_tagged_fields(json::Reader& r, TagRule tag, const FieldNames& fields, bool* seen, void* record);

// A nested internally tagged union at the reader: the variant index when its object leads with
// the tag (the reader then stands after the tag's value, inside the object), else -1 with the
// whole value read into `tree`.
int open_internal(json::Reader& r, const TagSet& set, json::Node& tree);

// The same members buffered, for the variants read from a tree.
Payload buffer_tagged_members(json::Reader& r, TagRule tag);

}  // namespace velk::wire::codec
