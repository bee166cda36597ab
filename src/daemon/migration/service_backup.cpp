/*
 * Turns a captured service definition into indented JSON text and back. The encoder chooses the
 * members by the variant's alternative and writes a "platform" tag; the decoder reads that tag
 * first and then takes the remaining members from the same object. Unit file contents travel as
 * arrays of byte values, optional texts as a string or null, so what is encoded here decodes to
 * the same values. Decoding stops at the first missing, repeated or wrongly typed member by
 * throwing Error, and no partly filled backup is returned. The functions share no state, and
 * neither direction touches the service itself.
 */
#include "daemon/migration/service_backup.hpp"

#include <set>

#include "daemon/migration/json_indent.hpp"
#include "daemon/migration/migration_records.hpp"
#include "util/error.hpp"
#include "wire/json/reader.hpp"

namespace velk::migration {

using json::Kind;
using json::Value;

namespace {

// Byte content is kept as an array of byte values: unit files need not be UTF-8.
Value bytes_value(const std::string& bytes) {
    // The loop variable is unsigned so that a byte above 127 keeps its value: 0xE9 is stored as
    // 233, where a signed char would give a negative number that as_bytes refuses.
    Value::Array out;
    for (unsigned char c : bytes) out.push_back(Value::u64(c));
    return Value::array(std::move(out));
}

// An absent text becomes an explicit null, which opt_string reads back as nullopt; an empty string
// stays an empty string, so the two remain distinct.
Value opt_str(const std::optional<std::string>& s) { return s ? Value::string(*s) : Value(nullptr); }

// Being noreturn, it can end as_i32 and decode_service_backup on their failing path without a
// return value.
[[noreturn]] void malformed(const std::string& what) { throw Error(what); }

// One record's members: a repeated key fails, unknown keys are skipped.
class Record {
public:
    // The kind is checked before as_object is used. `expected` serves only the error text and
    // names what the caller was about to read.
    Record(const Value& v, const char* expected) {
        if (v.kind() != Kind::Object) malformed(std::string("invalid type: expected ") + expected);
        std::set<std::string> seen;
        for (const auto& m : v.as_object()) {
            if (!seen.insert(m.key).second) malformed("duplicate field `" + m.key + "`");
        }
        // Only a pointer is kept, so the Value must outlive the Record; the decoder holds the
        // parsed root in a local for that reason.
        object_ = &v;
    }
    const Value* get(const char* key) const { return object_->find(key); }
    // Fails only on an absent key. A member that is present but null is returned, and the as_
    // function applied to it then rejects the type.
    const Value& need(const char* key) const {
        const Value* v = get(key);
        if (!v) malformed(std::string("missing field `") + key + "`");
        return *v;
    }

private:
    const Value* object_ = nullptr;
};

std::string as_string(const Value& v) {
    if (v.kind() != Kind::String) malformed("invalid type: expected a string");
    return v.as_string();
}
bool as_bool(const Value& v) {
    if (v.kind() != Kind::Bool) malformed("invalid type: expected a boolean");
    return v.as_bool();
}
// The kind is tested before as_u64 is called, and `max` is the inclusive limit of the target type.
// Callers can therefore narrow the result without loss: with max 255, the value 255 passes and 256
// throws.
std::uint64_t as_unsigned(const Value& v, std::uint64_t max) {
    if (v.kind() != Kind::U64 || v.as_u64() > max) malformed("invalid value: expected an unsigned integer");
    return v.as_u64();
}
// The encoder writes a negative action type as I64 and any other as U64, so both kinds are
// accepted, each within the int32 range. 2147483648 fits neither test and throws instead of
// wrapping to a negative number.
std::int32_t as_i32(const Value& v) {
    if (v.kind() == Kind::U64 && v.as_u64() <= INT32_MAX) return static_cast<std::int32_t>(v.as_u64());
    if (v.kind() == Kind::I64 && v.as_i64() >= INT32_MIN && v.as_i64() <= INT32_MAX)
        return static_cast<std::int32_t>(v.as_i64());
    malformed("invalid value: expected i32");
}
// A missing key and a null both give nullopt; a value of another type still throws, so a damaged
// member is not taken for an absent one.
std::optional<std::string> opt_string(const Record& r, const char* key) {
    const Value* v = r.get(key);
    if (!v || v->is_null()) return std::nullopt;
    return as_string(*v);
}
// Byte content: an array of byte values, or a string holding the text.
std::string as_bytes(const Value& v) {
    if (v.kind() == Kind::String) return v.as_string();
    if (v.kind() != Kind::Array) malformed("invalid type: expected a sequence of bytes");
    std::string out;
    // Each element passes the 0 to 255 check before the cast: [91, 85] becomes "[U", while an
    // element of 256 or a negative one fails the whole decode.
    for (const auto& e : v.as_array()) out.push_back(static_cast<char>(as_unsigned(e, 255)));
    return out;
}

}  // namespace

std::string encode_service_backup(const ServiceBackup& backup) {
    Value v;
    if (const auto* l = std::get_if<LinuxService>(&backup)) {
        Value::Array drop_ins;
        // Drop-ins are written in their captured order, and decoding restores the same order.
        for (const auto& d : l->drop_ins) {
            drop_ins.push_back(
                Value::object({{"path", Value::string(path_text(d.path))}, {"contents", bytes_value(d.contents)}}));
        }
        v = Value::object({{"platform", Value::string("linux")},
                           {"fragment_path", Value::string(path_text(l->fragment_path))},
                           {"fragment", bytes_value(l->fragment)},
                           {"drop_ins", Value::array(std::move(drop_ins))},
                           {"was_enabled", Value::boolean(l->was_enabled)},
                           {"was_active", Value::boolean(l->was_active)}});
    } else if (const auto* w = std::get_if<WindowsService>(&backup)) {
        // `actions` stays null when the policy has no list, while an empty list becomes an empty
        // array. Decoding keeps that difference, so the two must not be merged here.
        const auto& p = w->failure_policy;
        Value actions(nullptr);
        if (p.actions) {
            Value::Array list;
            for (const auto& a : *p.actions) {
                list.push_back(
                    Value::object({{"action_type_raw", a.action_type_raw < 0
                                                           ? Value::i64(a.action_type_raw)
                                                           : Value::u64(static_cast<std::uint64_t>(a.action_type_raw))},
                                   {"delay_ms", Value::u64(a.delay_ms)}}));
            }
            actions = Value::array(std::move(list));
        }
        v = Value::object(
            {{"platform", Value::string("windows")},
             {"image_path", Value::string(w->image_path)},
             {"start_mode", Value::u64(w->start_mode)},
             {"display_name", opt_str(w->display_name)},
             {"object_name", opt_str(w->object_name)},
             {"was_running", Value::boolean(w->was_running)},
             {"failure_policy", Value::object({{"reset_period_raw", Value::u64(p.reset_period_raw)},
                                               {"reboot_message", opt_str(p.reboot_message)},
                                               {"command", opt_str(p.command)},
                                               {"actions", std::move(actions)},
                                               {"on_non_crash_failures", Value::boolean(p.on_non_crash_failures)}})}});
    } else {
        v = Value::object({{"platform", Value::string("standalone")}});
    }
    return indented_json(v);
}

ServiceBackup decode_service_backup(const std::string& text) {
    Value v = json::parse(text);
    // This first view is only for reading the tag. The chosen branch opens the same object again
    // under its own name, where "platform" is one more key that is not asked for.
    Record r(v, "internally tagged enum ServiceBackup");
    const std::string platform = as_string(r.need("platform"));
    if (platform == "standalone") return StandaloneService{};
    if (platform == "linux") {
        Record body(v, "struct variant ServiceBackup::Linux");
        LinuxService l;
        l.fragment_path = as_string(body.need("fragment_path"));
        l.fragment = as_bytes(body.need("fragment"));
        // Only the presence of the list is checked here; its type is tested after the two flags. A
        // text that lacks both "drop_ins" and "was_enabled" therefore reports "drop_ins".
        const Value& drop_ins = body.need("drop_ins");
        l.was_enabled = as_bool(body.need("was_enabled"));
        l.was_active = as_bool(body.need("was_active"));
        if (drop_ins.kind() != Kind::Array) malformed("invalid type: expected a sequence");
        for (const auto& d : drop_ins.as_array()) {
            Record dr(d, "struct ServiceDropIn");
            l.drop_ins.push_back({as_string(dr.need("path")), as_bytes(dr.need("contents"))});
        }
        return l;
    }
    if (platform == "windows") {
        Record body(v, "struct variant ServiceBackup::Windows");
        WindowsService w;
        w.image_path = as_string(body.need("image_path"));
        w.start_mode = static_cast<std::uint32_t>(as_unsigned(body.need("start_mode"), UINT32_MAX));
        w.display_name = opt_string(body, "display_name");
        w.object_name = opt_string(body, "object_name");
        w.was_running = as_bool(body.need("was_running"));
        Record p(body.need("failure_policy"), "struct WindowsFailurePolicy");
        w.failure_policy.reset_period_raw =
            static_cast<std::uint32_t>(as_unsigned(p.need("reset_period_raw"), UINT32_MAX));
        w.failure_policy.reboot_message = opt_string(p, "reboot_message");
        w.failure_policy.command = opt_string(p, "command");
        // Absent and null leave the optional empty, whereas an empty array sets it to an empty
        // list, matching what the encoder writes.
        if (const Value* a = p.get("actions"); a && !a->is_null()) {
            if (a->kind() != Kind::Array) malformed("invalid type: expected a sequence");
            std::vector<WindowsFailureAction> list;
            for (const auto& e : a->as_array()) {
                Record ar(e, "struct WindowsFailureAction");
                list.push_back({as_i32(ar.need("action_type_raw")), as_unsigned(ar.need("delay_ms"), UINT64_MAX)});
            }
            w.failure_policy.actions = std::move(list);
        }
        w.failure_policy.on_non_crash_failures = as_bool(p.need("on_non_crash_failures"));
        return w;
    }
    // Reached only when no branch above matched. The comparison is exact, so "Linux" with a
    // capital letter ends here too.
    malformed("unknown variant `" + platform + "`, expected one of `linux`, `windows`, `standalone`");
}

}  // namespace velk::migration
