#include "wire/json/value.hpp"

namespace velk::json {

Value::Value(const Value& o) { copy_from(o); }

Value& Value::operator=(const Value& o) {
    if (this != &o) {
        Value copy(o);
        *this = std::move(copy);
    }
    return *this;
}

void Value::copy_from(const Value& o) {
    switch (o.kind_) {
        case Kind::String: new (&str_) std::string(o.str_); break;
        case Kind::Array: new (&arr_) Array(o.arr_); break;
        case Kind::Object: new (&obj_) Object(o.obj_); break;
        default: u_ = o.u_; break;
    }
    kind_ = o.kind_;
}

void Value::destroy_heavy() noexcept {
    switch (kind_) {
        case Kind::String: str_.~basic_string(); break;
        case Kind::Array: arr_.~Array(); break;
        case Kind::Object: obj_.~Object(); break;
        default: break;
    }
}

const std::string& Value::empty_string() {
    static const std::string s;
    return s;
}
const Value::Array& Value::empty_array() {
    static const Array a;
    return a;
}
const Value::Object& Value::empty_object() {
    static const Object o;
    return o;
}
std::string& Value::scratch_string() {
    thread_local std::string s;
    s.clear();
    return s;
}
Value::Array& Value::scratch_array() {
    thread_local Array a;
    a.clear();
    return a;
}
Value::Object& Value::scratch_object() {
    thread_local Object o;
    o.clear();
    return o;
}

const Value* Value::find(std::string_view key) const {
    if (kind_ != Kind::Object) return nullptr;
    for (const auto& m : obj_)
        if (m.key == key) return &m.value;
    return nullptr;
}

bool operator==(const Value& a, const Value& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Kind::Null: return true;
        case Kind::Bool: return a.b_ == b.b_;
        case Kind::U64: return a.u_ == b.u_;
        case Kind::I64: return a.i_ == b.i_;
        case Kind::F64: return a.f_ == b.f_;
        case Kind::String: return a.str_ == b.str_;
        case Kind::Array: return a.arr_ == b.arr_;
        case Kind::Object: return a.obj_ == b.obj_;
    }
    return false;
}

}  // namespace velk::json
