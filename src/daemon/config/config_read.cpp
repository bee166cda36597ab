// Reading config.toml into DaemonConfig: the values no member type alone says how to read; the
// records themselves are read by their key tables (config_keys.cpp).
#include "daemon/config/config_codec.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/toml_reader.hpp"
#include "daemon/config/unknown_keys.hpp"

namespace velk {
namespace config_keys {

using Node = toml::node;
using toml_read::describe;
using toml_read::fail;
using toml_read::invalid_type;
using toml_read::read_unsigned;

namespace {

// Matches the exact spelling only; `fail` does not return, which is why no value follows it.
UpdateChannel channel_from_name(const std::string& name, const Node& at) {
    if (name == "semi-stable") return UpdateChannel::semi_stable;
    if (name == "unstable") return UpdateChannel::unstable;
    fail("unknown variant `" + name + "`, expected `semi-stable` or `unstable`", &at);
}

}  // namespace

// Takes either a string in a form `Uuid::parse` accepts or an array of byte values, first element
// into `bytes[0]`. Any other type is an error.
Uuid read_uuid(const Node& v) {
    if (auto s = v.as_string()) {
        try {
            return Uuid::parse(s->get());
        } catch (const std::exception& e) {
            // Reports the parser's own message again with the node, which ties the error to this
            // value.
            fail(e.what(), &v);
        }
    }
    if (auto arr = v.as_array()) {
        // Checked before the loop, since `get(i)` is dereferenced for indexes 0 to 15.
        if (arr->size() < 16) {
            fail("invalid length " + std::to_string(arr->size()) + ", expected a formatted UUID string", &v);
        }
        Uuid id;
        for (std::size_t i = 0; i < 16; ++i) {
            id.bytes[i] = static_cast<std::uint8_t>(read_unsigned(*arr->get(i), 255));
        }
        return id;
    }
    invalid_type(v, "a formatted UUID string");
}

// A channel is either a plain string or a table with a single key naming it: `"unstable"` and `{
// unstable = {} }` give the same result. The key's value carries no data, so it must be an empty
// table or an empty array.
UpdateChannel read_channel(const Node& v) {
    if (auto s = v.as_string()) return channel_from_name(s->get(), v);
    if (auto t = v.as_table()) {
        if (t->empty()) fail("wanted exactly 1 element, found 0 elements", &v);
        if (t->size() > 1) fail("wanted exactly 1 element, more than 1 element", &v);
        auto first = t->begin();
        const Node& inner = first->second;
        // Needs the size checks above, as `first` is valid only in a table that has an entry. The
        // name is checked before its value, so a wrong name is the error reported when both are
        // wrong.
        UpdateChannel channel = channel_from_name(std::string(first->first.str()), v);
        if (auto it = inner.as_table()) {
            if (!it->empty()) fail("expected empty table", &inner);
        } else if (auto ia = inner.as_array()) {
            if (!ia->empty()) fail("expected empty array", &inner);
        } else {
            fail("expected table, found " + describe(inner), &inner);
        }
        return channel;
    }
    fail("wanted string or table", &v);
}

}  // namespace config_keys

DaemonConfig deserialize_daemon_config(std::string_view text) {
    toml::table root = toml_read::parse_document(text);
    // Must exist before the read below: it is not passed in, yet its keys are used afterwards to
    // work out the unknown ones.
    toml_read::SkippedKeys skipped;
    DaemonConfig config = toml_read::rendered(text, [&] { return config_keys::read_daemon_config(root); });
    config.unknown_keys = unknown_keys_of(root, text, skipped.keys);
    return config;
}

// Reads just `log_filter`, without building a DaemonConfig. The text must still parse as TOML; a
// missing key gives nothing.
std::optional<std::string> read_log_filter_probe(std::string_view text) {
    toml::table root = toml_read::parse_document(text);
    return toml_read::rendered(text, [&]() -> std::optional<std::string> {
        std::optional<std::string> filter;
        toml_read::RecordReader r("Probe", {"log_filter"});
        r.read(root, [&](std::size_t, const toml::node& n) { filter = toml_read::read_string(n); });
        return filter;
    });
}

}  // namespace velk
