/*
 * Backs the decode tree with bump-allocated memory and converts it to and from owned values.
 * Arena::allocate in the header hands out bytes from the newest block and calls grow when they run
 * out; the destructor frees the blocks but may leave one in a thread-local spare, which the next
 * grow on that thread takes if it is big enough. view_of builds nodes over a Value, with elements
 * and members in the arena, and to_value goes the other way by copying, so its result needs
 * neither arena nor text.
 */
#include "wire/json/node.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <vector>

namespace velk::json {

// Nodes are copied with memcpy and dropped with their block without a destructor call, so neither
// type may gain a member that owns something.
static_assert(std::is_trivially_copyable_v<Node> && std::is_trivially_copyable_v<NodeMember>);

const Node* Node::find(std::string_view key) const {
    for (const auto& m : as_object())
        if (m.key == key) return &m.value;
    return nullptr;
}

struct Arena::Block {
    Block* next;
    std::size_t size;  // bytes after the header
};

namespace {
constexpr std::size_t kFirstBlock = 16 * 1024;
constexpr std::size_t kKeptBlock = 1024 * 1024;  // a larger spare is not kept past its arena

struct Spare {
    void* block = nullptr;
    ~Spare() { std::free(block); }
};
thread_local Spare spare;
}  // namespace

void Arena::grow(std::size_t bytes) {
    Block* b = nullptr;
    auto* kept = static_cast<Block*>(spare.block);
    if (kept && kept->size >= bytes) {
        b = kept;
        // The block now belongs to this arena; a second arena on the thread must not find it here.
        spare.block = nullptr;
    } else {
        // With no block yet, half of kFirstBlock doubles to 16 KiB; later blocks double the newest
        // one, and a bigger request gets its own size. A 100 KiB request after the first block
        // allocates 100 KiB, and the next allocation after that at least 200 KiB.
        const std::size_t last = blocks_ ? blocks_->size : kFirstBlock / 2;
        const std::size_t size = std::max(bytes, last * 2);
        b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
        if (!b) throw std::bad_alloc();
        b->size = size;
    }
    b->next = blocks_;
    blocks_ = b;
    cur_ = reinterpret_cast<char*>(b + 1);
    end_ = cur_ + b->size;
}

Arena::~Arena() {
    Block* largest = nullptr;
    for (Block* b = blocks_; b;) {
        Block* next = b->next;
        if (!largest || b->size > largest->size) {
            std::free(largest);
            largest = b;
        } else {
            std::free(b);
        }
        b = next;
    }
    if (!largest) return;
    auto* kept = static_cast<Block*>(spare.block);
    if (largest->size > kKeptBlock || (kept && kept->size >= largest->size)) {
        std::free(largest);
        return;
    }
    std::free(kept);
    spare.block = largest;
}

Node view_of(const Value& v, Arena& arena) {
    switch (v.kind()) {
        case Kind::Null: return Node();
        case Kind::Bool: return Node::boolean(v.as_bool());
        case Kind::U64: return Node::u64(v.as_u64());
        case Kind::I64: return Node::i64(v.as_i64());
        case Kind::F64: return Node::f64(v.as_f64());
        case Kind::String: return Node::string(v.as_string());
        case Kind::Array: {
            const auto& a = v.as_array();
            auto* elems = static_cast<Node*>(arena.allocate(a.size() * sizeof(Node)));
            // The recursion allocates from the same arena while this array is half filled; blocks
            // never move, so elems stays valid.
            for (std::size_t i = 0; i < a.size(); ++i) elems[i] = view_of(a[i], arena);
            return Node::array(elems, a.size());
        }
        case Kind::Object: {
            const auto& o = v.as_object();
            auto* members = static_cast<NodeMember*>(arena.allocate(o.size() * sizeof(NodeMember)));
            for (std::size_t i = 0; i < o.size(); ++i) members[i] = NodeMember{o[i].key, view_of(o[i].value, arena)};
            return Node::object(members, o.size());
        }
    }
    return Node();
}

Value to_value(const Node& n) {
    switch (n.kind()) {
        case Kind::Null: return Value();
        case Kind::Bool: return Value::boolean(n.as_bool());
        case Kind::U64: return Value::u64(n.as_u64());
        case Kind::I64: return Value::i64(n.as_i64());
        case Kind::F64: return Value::f64(n.as_f64());
        case Kind::String: return Value::string(std::string(n.as_string()));
        case Kind::Array: {
            Value::Array items;
            items.reserve(n.as_array().size());
            for (const auto& e : n.as_array()) items.push_back(to_value(e));
            return Value::array(std::move(items));
        }
        case Kind::Object: {
            Value::Object members;
            members.reserve(n.as_object().size());
            for (const auto& m : n.as_object()) members.push_back(Member{std::string(m.key), to_value(m.value)});
            return Value::object(std::move(members));
        }
    }
    return Value();
}

}  // namespace velk::json
