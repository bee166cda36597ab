#include "wire/runtime/stream.hpp"

#include <limits>

#include "wire/json/owned_text.hpp"

namespace velk::wire {
namespace codec {
namespace {

bool open_if(json::Reader& r, char bracket) {
    const auto peek = r.parse_whitespace();
    if (!peek || *peek != bracket) return false;
    r.enter();
    r.eat();
    return true;
}

// Fails as the protocol's reader does on a repeated tag: from where its object's end is sought.
[[noreturn]] void duplicate_tag_here(json::Reader& r, std::string_view tag_key) {
    try {
        duplicate_field(tag_key);
    } catch (const json::DecodeError& e) {
        r.end_map_quiet();
        r.rethrow_positioned(e);
    }
}

}  // namespace

bool open_object(json::Reader& r) { return open_if(r, '{'); }
bool open_array(json::Reader& r) { return open_if(r, '['); }

void skip_members(json::Reader& r) {
    bool first = false;
    std::string_view key;
    while (r.map_next_key(first, key)) {
        r.parse_object_colon();
        r.skip_value();
    }
    r.leave();
    r.end_map();
}

void skip_elements(json::Reader& r) {
    bool first = false;
    while (r.seq_next(first)) r.skip_value();
    r.leave();
    r.end_seq();
}

void duplicate_member(json::Reader& r, std::string_view key) {
    r.skip_value();
    duplicate_field(key);
}

int no_field(std::string_view) { return -1; }

bool KeyCursor::next(json::Reader& r) {
    if (!r.map_next_key(first_, key_)) return false;
    tag_again_ = tag_.again != TagAgain::none && key_ == tag_.key;
    if (tag_again_ && tag_.again == TagAgain::fails_here) duplicate_tag_here(r, tag_.key);
    r.parse_object_colon();
    return true;
}

bool FieldCursor::next_by_key(json::Reader& r) {
    if (!KeyCursor::next(r)) return false;
    field_ = tag_again() ? -1 : fields_.find(key());
    if (field_ >= 0) expected_ = static_cast<std::size_t>(field_) + 1;
    return true;
}

void read_fields(json::Reader& r, const FieldNames& fields, bool* seen, void* record) {
    FieldCursor keys(fields, true);
    read_then_close(
        r,
        [&] {
            while (keys.next(r)) keys.read_value(r, seen, record);
        },
        skip_members);
}

}  // namespace codec

namespace {

// A string value read in place: the text when it is one, else nothing (and nothing read).
std::optional<std::string_view> string_here(json::Reader& r) {
    const auto peek = r.parse_whitespace();
    if (!peek || *peek != '"') return std::nullopt;
    r.eat();
    return r.parse_string_body();
}

// A plain unsigned integer read in place; one out of range, or any other value, fails as from a tree.
template <typename T>
void read_unsigned(json::Reader& r, T& out) {
    const auto v = r.parse_plain_u64();
    if (v && *v <= std::numeric_limits<T>::max())
        out = static_cast<T>(*v);
    else if (v)
        read(json::Node::u64(*v), out);
    else
        read(r.parse_value(), out);
}

}  // namespace

void read(json::Reader& r, bool& out) {
    if (r.eat_word("true"))
        out = true;
    else if (r.eat_word("false"))
        out = false;
    else
        read(r.parse_value(), out);
}

void read(json::Reader& r, std::uint8_t& out) { read_unsigned(r, out); }
void read(json::Reader& r, std::uint16_t& out) { read_unsigned(r, out); }
void read(json::Reader& r, std::uint32_t& out) { read_unsigned(r, out); }
void read(json::Reader& r, std::uint64_t& out) { read_unsigned(r, out); }

void read(json::Reader& r, std::string& out) {
    if (const auto text = string_here(r))
        json::take_text(*text, out);
    else
        read(r.parse_value(), out);
}

// A well-formed id or time is read from the text in place; anything else goes the general way,
// which words the failure.
void read(json::Reader& r, Uuid& out) {
    const auto text = string_here(r);
    if (!text) {
        read(r.parse_value(), out);
        return;
    }
    if (auto id = Uuid::try_parse(*text))
        out = *id;
    else
        read(json::Node::string(*text), out);
}

void read(json::Reader& r, SystemTime& out) {
    const auto text = string_here(r);
    if (!text) {
        read(r.parse_value(), out);
        return;
    }
    if (auto t = try_parse_rfc3339(*text))
        out = *t;
    else
        read(json::Node::string(*text), out);
}

void read(json::Reader& r, Bytes& out) { read(r.parse_value(), out); }

}  // namespace velk::wire
