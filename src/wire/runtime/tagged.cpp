/*
 * Works out which variant of a union a JSON value holds and hands on what is left as its payload,
 * either from a finished tree or straight from the text. The text readers go furthest when the
 * variant is known from the first member: they then return with the object still open, and
 * read_tagged_fields, buffer_tagged_members or read_external_value must take the rest and close
 * it. Otherwise the open functions return -1 with the whole value as a tree, in the form the split
 * functions take. Payloads hold pointers into the tree or the reader's arena, so they must not
 * outlive it.
 */
#include "wire/runtime/tagged.hpp"

#include <cstring>
#include <exception>

#include "wire/json/describe.hpp"

namespace velk::wire::codec {

// The wording follows the number of tags: none gives "there are no variants", one is named alone,
// two are joined by "or", and from three on they are listed, as in "expected one of `a`, `b`,
// `c`".
std::string unknown_variant_text(std::string_view tag, const TagSet& set) {
    std::string out = "unknown variant `" + std::string(tag) + "`, ";
    if (set.tag_count == 0) return out + "there are no variants";
    out += "expected ";
    if (set.tag_count == 1) return out + "`" + std::string(set.tags[0]) + "`";
    if (set.tag_count == 2) return out + "`" + std::string(set.tags[0]) + "` or `" + std::string(set.tags[1]) + "`";
    out += "one of ";
    for (std::size_t i = 0; i < set.tag_count; ++i) {
        if (i) out += ", ";
        out += '`';
        out += set.tags[i];
        out += '`';
    }
    return out;
}

// A variant without fields ignores members of an object, but elements left after the tag of an
// array are a length failure.
void unit_payload(const Payload& p) {
    if (p.array && p.elem_count > 0) invalid_length_seq(p.elem_count, 0);
}

namespace {

std::string variant_index_text(const TagSet& set) {
    return "variant index 0 <= i < " + std::to_string(set.variant_count);
}

// The tag as a buffered value: a string names the variant, an unsigned integer gives its index.
int tag_of_value(const json::Node& v, const TagSet& set) {
    if (v.kind() == json::Kind::String) {
        int k = lookup(set, v.as_string());
        if (k >= 0) return k;
        if (set.fallback >= 0) return set.fallback;
        json::fail(unknown_variant_text(v.as_string(), set));
    }
    if (v.kind() == json::Kind::U64) {
        // With three variants the indexes 0 to 2 are taken as they are; 3 goes to the fallback if
        // the set has one, else fails. The check comes before the cast, so a huge number cannot
        // wrap into a valid index.
        if (v.as_u64() < set.variant_count) return static_cast<int>(v.as_u64());
        if (set.fallback >= 0) return set.fallback;
        invalid_value(v, variant_index_text(set));
    }
    invalid_type(v, "variant identifier");
}

}  // namespace

// The tag may stand anywhere in an object but must be the first element of an array. The payload
// borrows the tree's own members or elements, nothing is copied.
Tagged split_internal(const json::Node& v, const TagSet& set) {
    Tagged t{-1, {}};
    if (v.kind() == json::Kind::Object) {
        const auto obj = v.as_object();
        for (const auto& m : obj) {
            if (m.key != set.tag_key) continue;
            // The kind doubles as the mark that a tag was seen, which works because tag_of_value
            // returns an index or throws. The loop runs to the last member so that a repeated tag
            // is found.
            if (t.kind >= 0) duplicate_field(set.tag_key);
            t.kind = tag_of_value(m.value, set);
            // The member list is handed on whole, tag included, so the payload records which
            // member is the tag.
            t.payload.skip = &m;
        }
        if (t.kind < 0) missing_field(set.tag_key);
        t.payload.members = obj.data();
        t.payload.member_count = obj.size();
        return t;
    }
    if (v.kind() == json::Kind::Array) {
        const auto arr = v.as_array();
        if (arr.empty()) missing_field(set.tag_key);
        t.kind = tag_of_value(arr[0], set);
        t.payload.array = true;
        // The empty array was refused above, so stepping past the tag is valid; an array of the
        // tag alone gives a count of 0.
        t.payload.elems = arr.data() + 1;
        t.payload.elem_count = arr.size() - 1;
        return t;
    }
    invalid_type(v, "internally tagged enum " + std::string(set.type_name));
}

// An object must have exactly one member, its key naming the variant and its value being the
// payload. A bare string names a variant without payload, marked by a null value pointer. The
// set's fallback is not used here.
External split_external(const json::Node& v, const TagSet& set) {
    if (v.kind() == json::Kind::Object) {
        const auto obj = v.as_object();
        if (obj.size() != 1) invalid_value(v, "map with a single key");
        int k = lookup(set, obj[0].key);
        if (k < 0) json::fail(unknown_variant_text(obj[0].key, set));
        return External{k, &obj[0].value};
    }
    if (v.kind() == json::Kind::String) {
        int k = lookup(set, v.as_string());
        if (k < 0) json::fail(unknown_variant_text(v.as_string(), set));
        return External{k, nullptr};
    }
    invalid_type(v, "string or map");
}

Payload external_struct_payload(const External& e) {
    if (!e.value) json::fail("invalid type: unit variant, expected struct variant");
    return record_payload(*e.value, "struct variant");
}

// Accepts the name as a string, or as the single key of an object whose value is null or an empty
// object.
int read_plain_enum(const json::Node& v, const TagSet& set) {
    if (v.kind() == json::Kind::String) {
        int k = lookup(set, v.as_string());
        if (k < 0) json::fail(unknown_variant_text(v.as_string(), set));
        return k;
    }
    if (v.kind() == json::Kind::Object) {
        const auto obj = v.as_object();
        if (obj.size() != 1) invalid_value(v, "map with a single key");
        int k = lookup(set, obj[0].key);
        if (k < 0) json::fail(unknown_variant_text(obj[0].key, set));
        const json::Node& inner = obj[0].value;
        if (!inner.is_null() && !(inner.kind() == json::Kind::Object && inner.as_object().empty()))
            invalid_type(inner, "unit");
        return k;
    }
    invalid_type(v, "string or map");
}

namespace {

int top_level_tag(json::Reader& r, const TagSet& set) {
    const std::string_view tag = r.parse_identifier("variant identifier");
    int k = lookup(set, tag);
    if (k >= 0) return k;
    if (set.fallback >= 0) return set.fallback;
    r.fail_here(unknown_variant_text(tag, set));
}

// The members after a leading tag, then the object's end: `member()` reads each value after its
// key and must consume it, also when it fails. The tag again (held) goes before any payload failure.
template <typename Cursor, typename Member>
void read_tagged_members(json::Reader& r, Cursor& keys, Member&& member) {
    std::exception_ptr failure;
    bool tag_again = false;
    while (keys.next(r)) {
        if (keys.tag_again() && !tag_again) {
            tag_again = true;
            // Replaces a failure already held from an earlier member; only the first repeat does
            // so.
            failure = duplicate_field_failure(keys.tag_key());
        }
        // Once a failure is held the remaining values are read for syntax only, since a syntax
        // failure further on must still win over it.
        if (failure) {
            r.skip_value();
            continue;
        }
        try {
            member();
        } catch (const json::DecodeError& e) {
            if (e.positioned()) throw;
            failure = std::current_exception();
        }
    }
    r.leave();
    r.end_map();
    // Raised only after the object is closed, so a syntax failure at its end comes first.
    if (failure) std::rethrow_exception(failure);
}

// Grows inside the arena; storage it outgrows stays there until the arena goes.
template <typename T>
struct ArenaList {
    // Elements are moved by memcpy and never destroyed, so T must be trivially copyable. Capacity
    // goes 16, 32, 64: the 17th push allocates room for 32 and copies 16.
    T* data = nullptr;
    std::size_t size = 0, capacity = 0;
    void push(json::Arena& arena, const T& v) {
        if (size == capacity) {
            capacity = capacity ? capacity * 2 : 16;
            auto* grown = static_cast<T*>(arena.allocate(capacity * sizeof(T)));
            if (size) std::memcpy(grown, data, size * sizeof(T));
            data = grown;
        }
        data[size++] = v;
    }
};

// Opens an object and reads its first key and colon: true with `key` set; false with the whole
// value in `tree` when it is no object or an empty one.
bool open_first_member(json::Reader& r, std::string_view& key, json::Node& tree) {
    if (!open_object(r)) {
        tree = r.parse_value();
        return false;
    }
    bool first = true;
    if (r.map_next_key(first, key)) {
        r.parse_object_colon();
        return true;
    }
    r.leave();
    r.end_map();
    tree = json::Node::object(nullptr, 0);
    return false;
}

// The rest of an opened object, from its first member's value on, as a tree; the object closed.
json::Node rest_as_tree(json::Reader& r, std::string_view first_key) {
    // The first key and its colon are already consumed, so its value is next and the cursor starts
    // past the first member. It has no tag rule, so a repeated tag stays in the tree for
    // split_internal to refuse.
    ArenaList<json::NodeMember> members;
    members.push(r.arena(), json::NodeMember{first_key, r.parse_value()});
    KeyCursor keys(false);
    while (keys.next(r)) members.push(r.arena(), json::NodeMember{keys.key(), r.parse_value()});
    r.leave();
    r.end_map();
    return json::Node::object(members.data, members.size);
}

}  // namespace

// Reads a union at the top level. Members met before the tag are buffered in the arena, and once
// any were, those after it are too; the tag itself is left out of them. Payload failures leave
// here with a position.
Buffered read_internal(json::Reader& r, const TagSet& set) {
    json::Arena& arena = r.arena();
    Buffered b;
    auto peek = r.parse_whitespace();
    if (!peek) r.peek_error(json::Syntax::EofWhileParsingValue);
    if (*peek == '{') {
        r.enter();
        r.eat();
        ArenaList<json::NodeMember> members;
        try {
            bool first = true;
            std::string_view key;
            while (r.map_next_key(first, key)) {
                if (key == set.tag_key) {
                    if (b.kind >= 0) duplicate_field(set.tag_key);
                    r.parse_object_colon();
                    b.kind = top_level_tag(r, set);
                    // Nothing is buffered yet, so the rest can be read directly: the object stays
                    // open, just past the tag's value, and the caller must close it.
                    if (members.size == 0) {
                        b.tag_first = true;
                        return b;
                    }
                } else {
                    r.parse_object_colon();
                    members.push(arena, json::NodeMember{key, r.parse_value()});
                }
            }
            if (b.kind < 0) missing_field(set.tag_key);
        } catch (const json::DecodeError& e) {
            if (e.positioned()) throw;
            // The failure gets its position from where the object's end is sought, so that end is
            // looked for before rethrowing.
            r.end_map_quiet();
            r.rethrow_positioned(e);
        }
        r.leave();
        r.end_map();
        b.payload.members = members.data;
        b.payload.member_count = members.size;
        return b;
    }
    if (*peek == '[') {
        r.enter();
        r.eat();
        ArenaList<json::Node> elems;
        try {
            bool first = true;
            if (!r.seq_next(first)) missing_field(set.tag_key);
            b.kind = top_level_tag(r, set);
            while (r.seq_next(first)) elems.push(arena, r.parse_value());
        } catch (const json::DecodeError& e) {
            if (e.positioned()) throw;
            r.end_seq_quiet();
            r.rethrow_positioned(e);
        }
        r.leave();
        r.end_seq();
        b.payload.array = true;
        b.payload.elems = elems.data;
        b.payload.elem_count = elems.size;
        return b;
    }
    // Parsed in full before it is refused, so a syntax failure inside it is raised instead.
    json::Node v = r.parse_value();
    r.fail_here("invalid type: " + json::describe(v) + ", expected internally tagged enum " +
                std::string(set.type_name));
}

void read_tagged_fields(json::Reader& r, TagRule tag, const FieldNames& fields, bool* seen, void* record) {
    FieldCursor keys(fields, false, tag);
    read_tagged_members(r, keys, [&] { keys.read_value(r, seen, record); });
}

// Returns the variant with the reader just past the tag's value and the object open, or -1 with
// the object closed and its content in `tree`.
int open_internal(json::Reader& r, const TagSet& set, json::Node& tree) {
    std::string_view key;
    if (!open_first_member(r, key, tree)) return -1;
    if (key == set.tag_key) {
        const json::Node tag = r.parse_value();
        try {
            return tag_of_value(tag, set);
        } catch (const json::DecodeError&) {
            // A bad tag is a payload failure, so the other members are read for syntax before it
            // goes on.
            skip_members(r);
            throw;
        }
    }
    // Not led by the tag (rare): read as a tree, which finds the tag wherever it is.
    tree = rest_as_tree(r, key);
    return -1;
}

int open_external(json::Reader& r, const TagSet& set, json::Node& tree) {
    std::string_view key;
    if (!open_first_member(r, key, tree)) return -1;
    const int kind = lookup(set, key);
    const auto peek = r.parse_whitespace();
    // Only a known name with an object as its value is read in place, with the reader left before
    // that value. An unknown name or any other value goes through the tree.
    if (kind >= 0 && peek && *peek == '{') return kind;
    tree = rest_as_tree(r, key);
    return -1;
}

// Reads the value open_external stopped at, then closes the outer object. `read_variant` must have
// consumed the whole value even when it throws a payload failure, as the next key is looked for
// right after it.
void read_external_value(json::Reader& r, int kind, void (*read_variant)(json::Reader&, int, void*), void* record) {
    std::exception_ptr failure;
    try {
        read_variant(r, kind, record);
    } catch (const json::DecodeError& e) {
        if (e.positioned()) throw;
        failure = std::current_exception();
    }
    bool first = false;
    std::string_view key;
    // A second key outranks a failure held from the variant itself, but only after the rest has
    // been read for syntax. No tree of the object exists here, so an empty one stands for it in
    // the failure.
    if (r.map_next_key(first, key)) {
        r.parse_object_colon();
        r.skip_value();
        skip_members(r);
        invalid_value(json::Node::object(nullptr, 0), "map with a single key");
    }
    r.leave();
    r.end_map();
    if (failure) std::rethrow_exception(failure);
}

// For a variant whose fields are not read in place: the members after the leading tag are kept as
// nodes in the arena, and the object is closed on return.
Payload buffer_tagged_members(json::Reader& r, TagRule tag) {
    ArenaList<json::NodeMember> members;
    KeyCursor keys(false, tag);
    read_tagged_members(r, keys, [&] { members.push(r.arena(), json::NodeMember{keys.key(), r.parse_value()}); });
    Payload p;
    p.members = members.data;
    p.member_count = members.size;
    return p;
}

}  // namespace velk::wire::codec
