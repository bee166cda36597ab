#include "daemon/migration/durable_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <system_error>

#include "daemon/migration/json_indent.hpp"
#include "platform/durable_fs.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"
#include "util/uuid.hpp"
#include "wire/json/writer.hpp"

namespace velk::migration {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& context, std::error_code ec) {
    throw Error::with_context(context, std::system_error(ec));
}

// Removes the cross-volume copies named "pelora-migration-{uuid}.partial" beside `target`; only
// a move holding the journal lock makes them, so any found are left by an interrupted one.
void remove_partial_siblings(const fs::path& target) {
    static constexpr std::string_view prefix = "pelora-migration-", suffix = ".partial";
    std::error_code ec;
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + 36 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        if (!Uuid::try_parse(name.substr(prefix.size(), 36))) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

fs::path temp_sibling(const fs::path& target, const char* suffix) {
    return target.parent_path() / ("pelora-migration-" + Uuid::new_v4().to_string() + suffix);
}

std::string key_text(const fs::path& rel) {
    std::string s = rel.string();
    if (!valid_utf8(s)) {
        // Bytes that are no UTF-8 become U+FFFD, as a lossy rendering would.
        std::string fixed;
        for (unsigned char c : s)
            fixed += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string("\xEF\xBF\xBD");
        s = fixed;
    }
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

void walk(const fs::path& path, const fs::path& rel, std::map<std::string, std::string>& out) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec) fail("reading metadata of " + path.string(), ec);
    if (st.type() == fs::file_type::not_found)
        fail("reading metadata of " + path.string(), std::make_error_code(std::errc::no_such_file_or_directory));
    if (fs::is_symlink(st)) {
        auto target = fs::read_symlink(path, ec);
        if (ec) fail("reading link " + path.string(), ec);
        out[key_text(rel)] = "link:" + target.string();
    } else if (fs::is_directory(st)) {
        out[key_text(rel)] = "directory";
        std::vector<fs::path> names;
        fs::directory_iterator it(path, ec);
        if (ec) fail("listing " + path.string(), ec);
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) fail("listing " + path.string(), ec);
            names.push_back(it->path().filename());
        }
        if (ec) fail("listing " + path.string(), ec);
        std::sort(names.begin(), names.end());
        for (const auto& n : names) walk(path / n, rel / n, out);
    } else {
        out[key_text(rel)] = "file:" + with_context("reading " + path.string(), [&] { return sha256_file_hex(path); });
    }
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

bool path_inside(const fs::path& inner, const fs::path& outer) {
    auto i = inner.lexically_normal(), o = outer.lexically_normal();
    auto it = i.begin();
    for (const auto& part : o) {
        if (part.empty()) continue;
        if (it == i.end() || *it != part) return false;
        ++it;
    }
    return true;
}

bool path_present(const fs::path& path) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

std::string sha256_file_hex(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), path.string());
    Sha256 digest;
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0) digest.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), path.string());
    return digest.finish_hex();
}

std::string hash_path_tree(const fs::path& path) {
    std::map<std::string, std::string> entries;
    walk(path, ".", entries);
    std::string text = "{";
    bool first = true;
    for (const auto& [k, v] : entries) {
        if (!first) text += ",";
        first = false;
        json::write_string(text, k);
        text += ":";
        json::write_string(text, v);
    }
    text += "}";
    return sha256_hex(text);
}

void verify_move_manifest(const fs::path& path, const std::string& expected) {
    const std::string got = hash_path_tree(path);
    if (got != expected) {
        throw Error("migration manifest mismatch for " + path.string() + " (expected " + expected + ", got " + got +
                    ")");
    }
}

void move_state_entry(const fs::path& source, const fs::path& destination, const std::string& manifest) {
    std::error_code ec;
    if (destination.has_parent_path()) {
        fs::create_directories(destination.parent_path(), ec);
        if (ec) fail("creating " + destination.parent_path().string(), ec);
    }
    fs::rename(source, destination, ec);
    if (!ec) {
        if (destination.has_parent_path()) platform::sync_directory(destination.parent_path());
        if (source.has_parent_path()) platform::sync_directory(source.parent_path());
        verify_move_manifest(destination, manifest);
        return;
    }
    if (ec != std::errc::cross_device_link) fail("moving " + source.string() + " to " + destination.string(), ec);
    // A copy an interrupted run left beside the destination is of no use: this one starts afresh.
    remove_partial_siblings(destination);
    const fs::path temp = temp_sibling(destination, ".partial");
    try {
        copy_tree(source, temp);
        verify_move_manifest(temp, manifest);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(temp, ignored);  // the source is still whole
        throw;
    }
    fs::rename(temp, destination, ec);
    if (ec) fail("moving " + temp.string() + " to " + destination.string(), ec);
    platform::sync_directory(destination.parent_path());
    verify_move_manifest(destination, manifest);
    remove_path_if_exists(source);
    if (source.has_parent_path()) platform::sync_directory(source.parent_path());
}

void copy_tree(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    auto st = fs::symlink_status(source, ec);
    if (ec || st.type() == fs::file_type::not_found)
        fail("reading metadata of " + source.string(),
             ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
    if (fs::is_symlink(st)) {
        auto target = fs::read_symlink(source, ec);
        if (ec) fail("reading link " + source.string(), ec);
        fs::create_symlink(target, destination, ec);
        if (ec) fail("creating link " + destination.string(), ec);
    } else if (fs::is_directory(st)) {
        fs::create_directories(destination, ec);
        if (ec) fail("creating " + destination.string(), ec);
        fs::permissions(destination, st.permissions(), ec);
        std::vector<fs::path> names;
        for (fs::directory_iterator it(source, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            names.push_back(it->path().filename());
        }
        if (ec) fail("listing " + source.string(), ec);
        std::sort(names.begin(), names.end());
        for (const auto& n : names) copy_tree(source / n, destination / n);
        platform::sync_directory(destination);
    } else {
        copy_file_atomic(source, destination, false);
        fs::permissions(destination, st.permissions(), ec);
    }
}

void copy_file_atomic(const fs::path& source, const fs::path& destination, bool replace) {
    std::error_code ec;
    if (destination.has_parent_path()) {
        fs::create_directories(destination.parent_path(), ec);
        if (ec) fail("creating " + destination.parent_path().string(), ec);
    }
    const fs::path temp = temp_sibling(destination, ".tmp");
    try {
        std::ifstream in(source, std::ios::binary);
        if (!in) throw std::system_error(errno, std::generic_category(), "opening " + source.string());
        fs::copy_file(source, temp, fs::copy_options::none, ec);  // fails when the temp exists
        if (ec) fail("copying " + source.string(), ec);
        platform::sync_file(temp);
        // A file or link in the way is replaced by the rename itself, so the path never goes
        // missing; only a directory has to go first.
        if (replace && fs::is_directory(fs::symlink_status(destination, ec))) remove_path_if_exists(destination);
        fs::rename(temp, destination, ec);
        if (ec) fail("moving " + temp.string() + " to " + destination.string(), ec);
        platform::sync_directory(destination.parent_path());
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

void write_durable_file(const fs::path& path, std::string_view content) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::string existing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in.bad()) {
                if (existing == content) return;
                throw Error("refusing to replace unrelated durable file " + path.string());
            }
        }
    }
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) fail("creating " + path.parent_path().string(), ec);
    }
    const fs::path temp = temp_sibling(path, ".tmp");
    try {
        platform::write_new_file_synced(temp, content);
        fs::rename(temp, path, ec);
        if (ec) fail("moving " + temp.string() + " to " + path.string(), ec);
        platform::sync_directory(path.parent_path());
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

ArtifactRecord sha256_file_record(ArtifactRole role, const fs::path& source, const fs::path& stored_path,
                                  bool executable) {
    ArtifactRecord r;
    r.role = role;
    r.source = source;
    r.stored_path = stored_path;
    r.sha256 = with_context("reading " + stored_path.string(), [&] { return sha256_file_hex(stored_path); });
    std::error_code ec;
    r.length = fs::file_size(stored_path, ec);
    if (ec) fail("reading " + stored_path.string(), ec);
    r.executable = executable;
    return r;
}

ArtifactRecord copy_artifact_verified(ArtifactRole role, const fs::path& source, const fs::path& stored_path,
                                      bool replace) {
    const std::string source_sha = with_context("hashing artifact source " + source.string(), [&] {
        return with_context("reading " + source.string(), [&] { return sha256_file_hex(source); });
    });
    std::error_code ec;
    bool copy = true;
    if (fs::exists(stored_path, ec)) {
        const std::string stored_sha =
            with_context("reading " + stored_path.string(), [&] { return sha256_file_hex(stored_path); });
        if (stored_sha != source_sha && !replace)
            throw Error("refusing to overwrite unrelated artifact " + stored_path.string());
        if (stored_sha == source_sha && !replace) copy = false;
    }
    if (copy) copy_file_atomic(source, stored_path, replace);
    ArtifactRecord r = sha256_file_record(role, source, stored_path, true);
    if (r.sha256 != source_sha) throw Error("artifact checksum changed while copying " + source.string());
    return r;
}

std::vector<MoveRecord> plan_state_moves(const MigrationPaths& paths) {
    const auto& o = paths.old_layout;
    const auto& n = paths.new_layout;
    std::vector<MoveRecord> moves;
    auto add = [&](const char* label, const fs::path& src, const fs::path& dst) {
        MoveRecord m;
        m.label = label;
        m.source = src;
        m.destination = dst;
        m.initially_present = path_present(src);
        moves.push_back(std::move(m));
    };
    add("config", o.config_path, n.config_path);
    if (!same_path(o.data_dir, o.config_path)) add("data", o.data_dir, n.data_dir);
    const bool both_inside = path_inside(o.attachments_dir, o.data_dir) && path_inside(n.attachments_dir, n.data_dir);
    if (!both_inside && !same_path(o.attachments_dir, o.data_dir) && !same_path(o.attachments_dir, o.config_path)) {
        add("attachments", o.attachments_dir, n.attachments_dir);
    }
    return moves;
}

void remove_path_if_exists(const fs::path& path) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (st.type() == fs::file_type::not_found) return;
    if (ec) fail("removing " + path.string(), ec);
    if (fs::is_directory(st))
        fs::remove_all(path, ec);
    else
        fs::remove(path, ec);
    if (ec) fail("removing " + path.string(), ec);
}

void remove_durable_marker(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) fail("removing durable marker " + path.string(), ec);
    if (path.has_parent_path()) platform::sync_directory(path.parent_path());
}

bool path_is_empty(const fs::path& path) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec || st.type() == fs::file_type::not_found)
        fail("reading metadata of " + path.string(),
             ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
    if (fs::is_symlink(st)) return false;
    if (fs::is_directory(st)) {
        fs::directory_iterator it(path, ec);
        if (ec) fail("listing " + path.string(), ec);
        return it == fs::directory_iterator();
    }
    auto size = fs::file_size(path, ec);
    if (ec) fail("reading metadata of " + path.string(), ec);
    return size == 0;
}

}  // namespace velk::migration
