#pragma once
// The tree a decode reads from: nodes in an arena that the decoding call owns, strings pointing
// into the text (or, unless the decode owns the text, into the arena when they held escapes).
// Readers copy what they keep, so nothing decoded refers to it once the call returns.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "wire/json/value.hpp"

namespace velk::json {

struct NodeMember;

class Node {
public:
    Node() noexcept : u_(0) {}
    static Node boolean(bool b) {
        Node n(Kind::Bool);
        n.b_ = b;
        return n;
    }
    static Node u64(std::uint64_t u) {
        Node n(Kind::U64);
        n.u_ = u;
        return n;
    }
    static Node i64(std::int64_t i) {
        Node n(Kind::I64);
        n.i_ = i;
        return n;
    }
    static Node f64(double f) {
        Node n(Kind::F64);
        n.f_ = f;
        return n;
    }
    static Node string(std::string_view s) {
        Node n(Kind::String, s.size());
        n.s_ = s.data();
        return n;
    }
    static Node array(const Node* elems, std::size_t n) {
        Node v(Kind::Array, n);
        v.elems_ = elems;
        return v;
    }
    static Node object(const NodeMember* members, std::size_t n) {
        Node v(Kind::Object, n);
        v.members_ = members;
        return v;
    }

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool as_bool() const { return b_; }
    std::uint64_t as_u64() const { return u_; }
    std::int64_t as_i64() const { return i_; }
    double as_f64() const { return f_; }
    // Asked of a node of another kind they give an empty one.
    std::string_view as_string() const {
        return kind_ == Kind::String ? std::string_view(s_, size_) : std::string_view();
    }
    std::span<const Node> as_array() const {
        return kind_ == Kind::Array ? std::span<const Node>(elems_, size_) : std::span<const Node>();
    }
    std::span<const NodeMember> as_object() const;

    // First member with `key`, or nullptr.
    const Node* find(std::string_view key) const;

private:
    explicit Node(Kind k, std::size_t size = 0) noexcept : u_(0), size_(size), kind_(k) {}

    union {
        bool b_;
        std::uint64_t u_;
        std::int64_t i_;
        double f_;
        const char* s_;
        const Node* elems_;
        const NodeMember* members_;
    };
    std::size_t size_ = 0;
    Kind kind_ = Kind::Null;
};

struct NodeMember {
    std::string_view key;
    Node value;
};

inline std::span<const NodeMember> Node::as_object() const {
    return kind_ == Kind::Object ? std::span<const NodeMember>(members_, size_) : std::span<const NodeMember>();
}

// Bump allocation for one decode; everything is freed at once with the arena. The largest block
// is kept for the thread's next arena, so a steady stream of messages allocates nothing here.
class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena();

    void* allocate(std::size_t bytes) {
        bytes = (bytes + 7) & ~std::size_t{7};
        if (static_cast<std::size_t>(end_ - cur_) < bytes) grow(bytes);
        void* p = cur_;
        cur_ += bytes;
        return p;
    }
    template <typename T>
    const T* copy(const T* first, std::size_t n) {
        if (n == 0) return nullptr;
        void* p = allocate(n * sizeof(T));
        std::memcpy(p, first, n * sizeof(T));
        return static_cast<const T*>(p);
    }
    std::string_view copy(std::string_view s) { return {copy(s.data(), s.size()), s.size()}; }

private:
    struct Block;
    void grow(std::size_t bytes);

    Block* blocks_ = nullptr;
    char* cur_ = nullptr;
    char* end_ = nullptr;
};

// The tree of an owned value, for reading stored JSON with the wire readers; it points into `v`.
Node view_of(const Value& v, Arena& arena);
// An owned copy of a tree: members in arrival order, duplicates kept.
Value to_value(const Node& n);

}  // namespace velk::json
