#include "wire/json/value.hpp"

namespace velk::json {

const Value* Value::find(std::string_view key) const {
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
