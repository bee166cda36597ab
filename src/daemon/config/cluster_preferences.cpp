#include "daemon/config/cluster_preferences.hpp"
#include "util/private_dirs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/config/config_log.hpp"
#include "daemon/config/config_paths.hpp"
#include "daemon/config/text_file.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"

namespace velk {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "cluster_preferences.json";

void pretty(std::string& out, const json::Value& v, int depth) {
    auto indent = [&](int d) { out.append(static_cast<std::size_t>(d) * 2, ' '); };
    switch (v.kind()) {
        case json::Kind::Array: {
            const auto& arr = v.as_array();
            if (arr.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            for (std::size_t i = 0; i < arr.size(); ++i) {
                indent(depth + 1);
                pretty(out, arr[i], depth + 1);
                out += i + 1 < arr.size() ? ",\n" : "\n";
            }
            indent(depth);
            out += "]";
            return;
        }
        case json::Kind::Object: {
            const auto& obj = v.as_object();
            if (obj.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            for (std::size_t i = 0; i < obj.size(); ++i) {
                indent(depth + 1);
                json::write_string(out, obj[i].key);
                out += ": ";
                pretty(out, obj[i].value, depth + 1);
                out += i + 1 < obj.size() ? ",\n" : "\n";
            }
            indent(depth);
            out += "}";
            return;
        }
        default: json::write_value(out, v);
    }
}

wire::ClusterPreferences read_preferences(const json::Node& v) {
    wire::ClusterPreferences prefs;
    auto payload = wire::codec::record_payload(v, "struct ClusterPreferences");
    bool seen_values = false, seen_updated = false;
    auto read_field = [&](std::size_t index, const json::Node& value) {
        if (index == 0) {
            wire::read(value, prefs.values);
        } else {
            std::uint64_t updated = 0;
            wire::read(value, updated);  // never negative, never a float
            prefs.updated_at = static_cast<std::int64_t>(updated);
        }
    };
    if (payload.array) {
        for (std::size_t i = 0; i < payload.elem_count && i < 2; ++i) read_field(i, payload.elems[i]);
        return prefs;
    }
    for (std::size_t i = 0; i < payload.member_count; ++i) {
        const auto& m = payload.members[i];
        if (&m == payload.skip) continue;
        if (m.key == "values") {
            if (seen_values) wire::codec::duplicate_field("values");
            seen_values = true;
            read_field(0, m.value);
        } else if (m.key == "updated_at") {
            if (seen_updated) wire::codec::duplicate_field("updated_at");
            seen_updated = true;
            read_field(1, m.value);
        }
    }
    return prefs;
}

}  // namespace

std::string pretty_json(const json::Value& value) {
    std::string out;
    pretty(out, value, 0);
    return out;
}

wire::ClusterPreferences load_cluster_preferences() { return load_cluster_preferences(config_dir()); }

wire::ClusterPreferences load_cluster_preferences(const fs::path& dir) {
    fs::path path = dir / kFileName;
    std::string text;
    try {
        text = read_utf8_file(path);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) return {};
        throw Error::with_context("reading " + path.string(), e);
    } catch (const std::exception& e) {
        throw Error::with_context("reading " + path.string(), e);
    }
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return {};
    return with_context("parsing " + path.string(), [&] {
        json::Arena arena;
        return read_preferences(json::parse(text, arena));
    });
}

void save_cluster_preferences(const wire::ClusterPreferences& preferences) {
    save_cluster_preferences(preferences, config_dir());
}

void save_cluster_preferences(const wire::ClusterPreferences& preferences, const fs::path& dir) {
    fs::path target = dir / kFileName;
    if (!dir.empty()) {
        std::error_code ec;
        create_private_directories(dir, ec);
        if (ec) throw Error::with_context("creating config dir " + dir.string(), std::system_error(ec));
    }

    json::Value::Object values;
    values.reserve(preferences.values.size());
    for (const auto& [key, value] : preferences.values) values.push_back({key, value});  // ascending keys
    json::Value doc = json::Value::object({
        {"values", json::Value::object(std::move(values))},
        {"updated_at", json::Value::i64(preferences.updated_at)},
    });
    std::string text = pretty_json(doc);

    // Unnamed until it takes the file's place, and flushed first: a crash leaves the old file or
    // the new one, never an empty one, and nothing beside it.
    std::optional<FileReplacement> next;
    try {
        next.emplace(target, 0644, ".tmp", FileReplacement::Mode::masked);
        next->write(text);
    } catch (const std::system_error& e) {
        throw Error::with_context("writing temp preferences for " + target.string(), e);
    }
    try {
        next->put_in_place(true);
    } catch (const std::system_error& e) {
        throw Error::with_context("renaming temp preferences to " + target.string(), e);
    }
    config_log::debug("cluster preferences saved", {{"path", target.string()}});
}

}  // namespace velk
