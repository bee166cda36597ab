#pragma once
// A parsed JSON value that keeps what the wire needs to tell apart: object members in arrival
// order (duplicates included), and unsigned, signed and floating numbers as separate kinds.
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace velk::json {

struct Member;

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class Value {
public:
    using Array = std::vector<Value>;
    using Object = std::vector<Member>;

    // Bodies that build a Value follow Member's definition: clang needs Member complete there.
    Value() noexcept : u_(0) {}
    Value(std::nullptr_t) noexcept : u_(0) {}
    Value(const Value& o);
    Value(Value&& o) noexcept;
    Value& operator=(const Value& o);
    Value& operator=(Value&& o) noexcept;
    ~Value() { destroy(); }
    static Value boolean(bool b);
    static Value u64(std::uint64_t u);
    static Value i64(std::int64_t i);
    static Value f64(double f);
    static Value string(std::string s);
    static Value array();
    static Value array(Array a);
    static Value object();
    static Value object(Object o);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool as_bool() const { return b_; }
    std::uint64_t as_u64() const { return u_; }
    std::int64_t as_i64() const { return i_; }
    double as_f64() const { return f_; }
    // Asked of a value of another kind they give an empty one (a scratch one when mutable).
    const std::string& as_string() const { return kind_ == Kind::String ? str_ : empty_string(); }
    std::string& as_string() { return kind_ == Kind::String ? str_ : scratch_string(); }
    const Array& as_array() const { return kind_ == Kind::Array ? arr_ : empty_array(); }
    Array& as_array() { return kind_ == Kind::Array ? arr_ : scratch_array(); }
    const Object& as_object() const { return kind_ == Kind::Object ? obj_ : empty_object(); }
    Object& as_object() { return kind_ == Kind::Object ? obj_ : scratch_object(); }

    // First member with `key`, or nullptr.
    const Value* find(std::string_view key) const;

    friend bool operator==(const Value& a, const Value& b);

private:
    // Kept small: a parsed message is a tree of thousands of these.
    void destroy() noexcept {
        if (kind_ >= Kind::String) destroy_heavy();
    }
    void destroy_heavy() noexcept;
    void take(Value&& o) noexcept;
    void copy_from(const Value& o);
    static const std::string& empty_string();
    static const Array& empty_array();
    static const Object& empty_object();
    static std::string& scratch_string();
    static Array& scratch_array();
    static Object& scratch_object();

    Kind kind_ = Kind::Null;
    union {
        bool b_;
        std::uint64_t u_;
        std::int64_t i_;
        double f_;
        std::string str_;
        Array arr_;
        Object obj_;
    };
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

inline Value Value::array(Array a) {
    Value v;
    new (&v.arr_) Array(std::move(a));
    v.kind_ = Kind::Array;
    return v;
}
inline Value Value::object(Object o) {
    Value v;
    new (&v.obj_) Object(std::move(o));
    v.kind_ = Kind::Object;
    return v;
}
inline Value Value::array() { return array(Array{}); }
inline Value Value::object() { return object(Object{}); }
inline Value Value::boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.b_ = b;
    return v;
}
inline Value Value::u64(std::uint64_t u) {
    Value v;
    v.kind_ = Kind::U64;
    v.u_ = u;
    return v;
}
inline Value Value::i64(std::int64_t i) {
    Value v;
    v.kind_ = Kind::I64;
    v.i_ = i;
    return v;
}
inline Value Value::f64(double f) {
    Value v;
    v.kind_ = Kind::F64;
    v.f_ = f;
    return v;
}
inline Value Value::string(std::string s) {
    Value v;
    new (&v.str_) std::string(std::move(s));
    v.kind_ = Kind::String;
    return v;
}
inline Value::Value(Value&& o) noexcept { take(std::move(o)); }
inline Value& Value::operator=(Value&& o) noexcept {
    if (this != &o) {
        destroy();
        take(std::move(o));
    }
    return *this;
}
inline void Value::take(Value&& o) noexcept {
    kind_ = o.kind_;
    switch (kind_) {
        case Kind::String: new (&str_) std::string(std::move(o.str_)); break;
        case Kind::Array: new (&arr_) Array(std::move(o.arr_)); break;
        case Kind::Object: new (&obj_) Object(std::move(o.obj_)); break;
        default: u_ = o.u_; return;
    }
    o.destroy_heavy();
    o.kind_ = Kind::Null;
    o.u_ = 0;
}

}  // namespace velk::json
