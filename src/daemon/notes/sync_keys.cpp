/*
 * Translates between files in the vault and object keys in the bucket. On the way out,
 * s3_key_for_path makes the path relative, checks it with valid_key and escapes it with
 * encode_s3_key; on the way back, decode_s3_key undoes one level of escaping per segment.
 * name_round_trips runs both directions to see whether a name survives, and
 * canonical_for_over_encoded finds the plain file behind a name that was escaped too often. Only
 * that last search looks at the disk.
 */
#include "daemon/notes/sync_keys.hpp"

#include "daemon/notes/notes_vault.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace velk::notes {

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A backslash is an ordinary character of a name here, as in the file's own name.
bool unsafe_name(std::string_view s) {
    return s.empty() || s == "." || s == ".." || s.find('/') != std::string_view::npos;
}

}  // namespace

// Strips just one slash at each end, so "/a/b/" gives "a/b" while "//a" is refused for its empty
// first segment. "" and "/" succeed with an empty key, which callers must tell apart from nothing.
// `why` is written only on failure.
std::optional<std::string> valid_key(std::string_view key, std::string* why) {
    if (key.starts_with("/")) key.remove_prefix(1);
    if (key.ends_with("/")) key.remove_suffix(1);
    if (key.empty()) return std::string();
    std::size_t start = 0;
    while (true) {
        auto end = key.find('/', start);
        auto seg = key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (seg.empty() || seg == "." || seg == "..") {
            if (why) *why = "empty, \".\" or \"..\" path segment";
            return std::nullopt;
        }
        // Taken as unsigned, so UTF-8 bytes from 0x80 up are not mistaken for control characters.
        for (unsigned char c : seg)
            if (c < 0x20 || c == 0x7f) {
                if (why) *why = "control character in path segment";
                return std::nullopt;
            }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::string(key);
}

std::string s3_key_for_path(const fs::path& root, const fs::path& path) {
    if (!path_within(root, path)) throw Error("path " + path.string() + " is outside the vault");
    std::string text = path.lexically_relative(root).generic_string();
    // The vault root relative to itself is ".", which valid_key would refuse; it stands for the
    // empty key instead.
    if (text == ".") text.clear();
    std::string why;
    auto key = valid_key(text, &why);
    if (!key) throw Error::with_context("invalid note name for S3 key: " + text, Error(why));
    return encode_s3_key(*key);
}

std::string encode_s3_key(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        out.push_back(name[i]);
        // "100%25 done.md" becomes "100%2525 done.md", which one decode turns back. In "50% off"
        // no two hex digits follow, so the name is left alone.
        if (name[i] == '%' && i + 2 < name.size() && hex(name[i + 1]) >= 0 && hex(name[i + 2]) >= 0) out += "25";
    }
    return out;
}

// Decodes exactly one level: "%2525" gives "%25". A "%" without two hex digits after it stays as
// it is. UTF-8 is checked on the decoded bytes, since escapes can form an invalid sequence.
std::optional<std::string> percent_decode_segment(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
}

std::optional<fs::path> decode_s3_key(std::string_view key) {
    fs::path rel;
    std::size_t start = 0;
    while (start < key.size()) {
        auto end = key.find('/', start);
        if (end == std::string_view::npos) end = key.size();
        // Split first, decoded second: a "%2F" then yields a slash inside one segment, which
        // unsafe_name refuses, instead of adding a folder level. "%2e%2e" is caught the same way.
        auto decoded = percent_decode_segment(key.substr(start, end - start));
        if (!decoded || unsafe_name(*decoded)) return std::nullopt;
        rel /= *decoded;
        start = end + 1;
    }
    return rel;
}

// "a%2520b.md" decodes to "a%20b.md" and then "a b.md", which is returned if that entry exists
// below the root. Nothing is returned when no component changes.
std::optional<fs::path> canonical_for_over_encoded(const fs::path& root, const fs::path& relative) {
    fs::path out;
    bool changed = false;
    for (const auto& part : relative) {
        std::string text = part.string();
        if (!is_valid_utf8(text)) return std::nullopt;
        std::string cur = text;
        // Ends for every input, because each decode that changes the text also shortens it.
        while (true) {
            auto next = percent_decode_segment(cur);
            if (!next) return std::nullopt;
            if (*next == cur) break;
            cur = std::move(*next);
        }
        // Checked on the fully decoded name, as ".." or a slash may appear only after several
        // rounds.
        if (unsafe_name(cur)) return std::nullopt;
        if (cur != text) changed = true;
        out /= cur;
    }
    if (!changed) return std::nullopt;
    std::error_code ec;
    // The final component is not followed, so a link counts as existing even when its target is
    // gone.
    if (!fs::exists(fs::symlink_status(root / out, ec))) return std::nullopt;
    return out;
}

// False also for names that cannot become a key at all, such as one with a control character,
// where s3_key_for_path throws, or one that is not UTF-8, which the decode refuses.
bool name_round_trips(const fs::path& root, const fs::path& relative) {
    try {
        auto back = decode_s3_key(s3_key_for_path(root, root / relative));
        return back && *back == relative;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace velk::notes
