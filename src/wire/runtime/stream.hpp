#pragma once
// Typed values read straight from the text, without a tree in between. The protocol's reader
// parses a whole message before it reads any member, so a payload failure (one without a
// position) is raised only once the object or array it arose in has been read to its end: a
// syntax failure further on still wins, and of several payload failures the first in the text
// is reported.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "wire/json/reader.hpp"
#include "wire/runtime/codec.hpp"

namespace velk::wire {
namespace codec {

// The next value opens an object (an array): entered against the nesting limit, bracket eaten.
bool open_object(json::Reader& r);
bool open_array(json::Reader& r);
// What is left of an opened object (array) read only for its syntax, then closed.
void skip_members(json::Reader& r);
void skip_elements(json::Reader& r);

// Reads an opened object or array with `read_all`, then closes it with `skip_rest`, which after a
// payload failure also reads the rest (for its syntax only) before the failure goes on.
template <typename ReadAll>
void read_then_close(json::Reader& r, ReadAll&& read_all, void (*skip_rest)(json::Reader&)) {
    try {
        read_all();
    } catch (const json::DecodeError& e) {
        if (e.positioned()) throw;
        skip_rest(r);
        throw;
    }
    skip_rest(r);
}
// A member seen twice fails once its value has been read, like any other payload failure.
[[noreturn]] void duplicate_member(json::Reader& r, std::string_view key);

// The fields of a record or variant as the text names them.
struct FieldNames {
    const json::KeyText* keys;  // each field's, in declaration order
    std::size_t count;
    int (*find)(std::string_view key);  // the field a name or alias belongs to, else -1
    // Reads the value of field `index` into `record`, the record or variant being read.
    void (*read)(json::Reader& r, void* record, int index);
};
int no_field(std::string_view key);

// The tag key met again among the members after a leading tag.
enum class TagAgain : std::uint8_t {
    none,        // no tag here: a record's member like any other
    fails_here,  // a message: fails at the key, positioned, where the protocol's reader does
    held,        // a nested union: a payload failure ahead of any other of its object
};
struct TagRule {
    std::string_view key;
    TagAgain again = TagAgain::none;
};

// An object's member keys as they come, each read up to its value.
class KeyCursor {
public:
    explicit KeyCursor(bool first, TagRule tag = {}) : first_(first), tag_(tag) {}
    // False at the object's end.
    bool next(json::Reader& r);
    std::string_view key() const { return key_; }
    // The key is the tag again (TagAgain::held).
    bool tag_again() const { return tag_again_; }
    std::string_view tag_key() const { return tag_.key; }

protected:
    bool first_;

private:
    TagRule tag_;
    bool tag_again_ = false;
    std::string_view key_;
};

// An object's members by the fields they name. Writers send members in declaration order, most
// of them compact, so the fields just after the last one found are tried first, straight
// against the text (a few, as members left out leave gaps); any other key is looked up.
class FieldCursor : private KeyCursor {
public:
    FieldCursor(const FieldNames& fields, bool first, TagRule tag = {}) : KeyCursor(first, tag), fields_(fields) {}
    using KeyCursor::tag_again;
    using KeyCursor::tag_key;

    [[gnu::always_inline]] bool next(json::Reader& r) {
        const std::size_t end = std::min(expected_ + kLookahead, fields_.count);
        for (std::size_t i = expected_; i < end; ++i) {
            if (r.map_next_key_is(first_, fields_.keys[i])) {
                field_ = static_cast<int>(i);
                expected_ = i + 1;
                return true;
            }
        }
        return next_by_key(r);
    }

    // The member's value: into its field of `record`, else skipped.
    void read_value(json::Reader& r, bool* seen, void* record) const {
        if (field_ < 0) {
            r.skip_value();
            return;
        }
        if (seen[field_]) duplicate_member(r, fields_.keys[field_].name());
        seen[field_] = true;
        fields_.read(r, record, field_);
    }

private:
    static constexpr std::size_t kLookahead = 4;
    bool next_by_key(json::Reader& r);

    const FieldNames& fields_;
    std::size_t expected_ = 0;
    int field_ = -1;
};

// The members of an opened object into `record`, which has `fields`; `seen` tells which came.
void read_fields(json::Reader& r, const FieldNames& fields, bool* seen, void* record);

// The elements of an opened array, each read by `element()`. Closes the array.
template <typename Element>
void read_elements(json::Reader& r, Element&& element) {
    bool first = true;
    read_then_close(
        r,
        [&] {
            while (r.seq_next(first)) element();
        },
        skip_elements);
}

// Elements of a large type (records) and strings are read into a list kept per thread, then moved
// once into a vector of the final size: growing the vector as they come would move most of them
// again and allocate ever larger blocks (two for a list of two strings). Other lists are few and
// each type's list costs compile time. A list of the same type inside one being read grows as it goes.
template <typename T>
class Staging {
public:
    Staging() : items_(list()) {
        if (in_use()) return;
        in_use() = true;
        staged_ = true;
    }
    ~Staging() {
        if (!staged_) return;
        items_.clear();
        if (items_.capacity() * sizeof(T) > kKeptBytes) std::vector<T>().swap(items_);
        in_use() = false;
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    bool staged() const { return staged_; }
    T& next() { return items_.emplace_back(); }
    void move_into(std::vector<T>& out) {
        out.reserve(items_.size());
        for (T& item : items_) out.push_back(std::move(item));
    }

private:
    static constexpr std::size_t kKeptBytes = 16 * 1024;  // a longer list's room is not kept
    static std::vector<T>& list() {
        thread_local std::vector<T> items;
        return items;
    }
    static bool& in_use() {
        thread_local bool used = false;
        return used;
    }

    std::vector<T>& items_;
    bool staged_ = false;
};

}  // namespace codec

// A type without a reader of its own here: read as a tree, then from it.
template <typename T>
void read(json::Reader& r, T& out) {
    read(r.parse_value(), out);
}
void read(json::Reader& r, std::string& out);
void read(json::Reader& r, bool& out);
void read(json::Reader& r, std::uint8_t& out);
void read(json::Reader& r, std::uint16_t& out);
void read(json::Reader& r, std::uint32_t& out);
void read(json::Reader& r, std::uint64_t& out);
void read(json::Reader& r, Uuid& out);
void read(json::Reader& r, SystemTime& out);
// Bytes are a std::vector<std::uint8_t>: without this the list reader would take a JSON array
// of numbers for them, where only base64 text is a byte field.
void read(json::Reader& r, Bytes& out);
template <typename T>
void read(json::Reader& r, std::optional<T>& out);
template <typename T>
void read(json::Reader& r, std::vector<T>& out);

template <typename T>
void read(json::Reader& r, std::optional<T>& out) {
    const auto peek = r.parse_whitespace();
    if (peek && *peek == 'n') {
        r.skip_value();
        out.reset();
        return;
    }
    read(r, out.emplace());
}

template <typename T>
void read(json::Reader& r, std::vector<T>& out) {
    if (!codec::open_array(r)) {
        read(r.parse_value(), out);
        return;
    }
    out.clear();
    if constexpr (sizeof(T) >= 256 || std::is_same_v<T, std::string>) {
        codec::Staging<T> staging;
        if (staging.staged()) {
            codec::read_elements(r, [&] { read(r, staging.next()); });
            staging.move_into(out);
            return;
        }
    }
    codec::read_elements(r, [&] { read(r, out.emplace_back()); });
}

}  // namespace velk::wire
