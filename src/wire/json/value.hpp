#pragma once
// A parsed JSON value that keeps what the wire needs to tell apart: object members in arrival
// order (duplicates included), and unsigned, signed and floating numbers as separate kinds.
#include <cstdint>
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
    Value() = default;
    Value(std::nullptr_t);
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
    const std::string& as_string() const { return str_; }
    std::string& as_string() { return str_; }
    const Array& as_array() const { return arr_; }
    Array& as_array() { return arr_; }
    const Object& as_object() const { return obj_; }
    Object& as_object() { return obj_; }

    // First member with `key`, or nullptr.
    const Value* find(std::string_view key) const;

    friend bool operator==(const Value& a, const Value& b);

private:
    Kind kind_ = Kind::Null;
    union {
        bool b_;
        std::uint64_t u_ = 0;
        std::int64_t i_;
        double f_;
    };
    std::string str_;
    Array arr_;
    Object obj_;
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

inline Value Value::array(Array a) { Value v; v.kind_ = Kind::Array; v.arr_ = std::move(a); return v; }
inline Value Value::object(Object o) { Value v; v.kind_ = Kind::Object; v.obj_ = std::move(o); return v; }
inline Value Value::array() { return array(Array{}); }
inline Value Value::object() { return object(Object{}); }
inline Value::Value(std::nullptr_t) {}
inline Value Value::boolean(bool b) { Value v; v.kind_ = Kind::Bool; v.b_ = b; return v; }
inline Value Value::u64(std::uint64_t u) { Value v; v.kind_ = Kind::U64; v.u_ = u; return v; }
inline Value Value::i64(std::int64_t i) { Value v; v.kind_ = Kind::I64; v.i_ = i; return v; }
inline Value Value::f64(double f) { Value v; v.kind_ = Kind::F64; v.f_ = f; return v; }
inline Value Value::string(std::string s) { Value v; v.kind_ = Kind::String; v.str_ = std::move(s); return v; }

}  // namespace velk::json
