/*
 * Keeps a table of size caps by message kind and finds the kind of a raw JSON text without
 * decoding it. The table pairs a kind's tag with its limit in wire bytes; of looks a tag up, and
 * of_head and refusal build on it. leading_message_type reads just the start of a text, so a
 * partial message will do, while message_type falls back to a scan for the top-level member. The
 * type texts returned are views into the caller's text, which must outlive them.
 */
#include "daemon/rpc/message_limits.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "wire/request_rules.hpp"

namespace velk::rpc {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON string whose opening quote is at `at` (the index past its closing quote);
// npos when it does not end.
std::size_t skip_string(std::string_view t, std::size_t at) {
    for (std::size_t i = at + 1; i < t.size(); ++i) {
        // An escape also skips the character after it, so an escaped quote does not end the
        // string: for "a\"b" at 0, the quote at 3 is passed over and the result is 6.
        if (t[i] == '\\')
            ++i;
        else if (t[i] == '"')
            return i + 1;
    }
    return std::string_view::npos;
}

// The plain text of a string without escapes, at `at`; nothing otherwise (no kind needs one).
std::optional<std::string_view> plain_string(std::string_view t, std::size_t at) {
    if (at >= t.size() || t[at] != '"') return std::nullopt;
    const auto end = t.find('"', at + 1);
    // A head cut off inside the value, such as {"type":"Pi, has no closing quote yet, so a
    // half-read name is not taken for a kind.
    if (end == std::string_view::npos) return std::nullopt;
    const auto inner = t.substr(at + 1, end - at - 1);
    if (inner.find('\\') != std::string_view::npos) return std::nullopt;
    return inner;
}

}  // namespace

MessageLimits::MessageLimits() {
    for (std::size_t k = 0; k < wire::client_message_kind_count; ++k) {
        const auto kind = static_cast<wire::ClientMessage::Kind>(k);
        // A cap of 10 bytes becomes 16 + 65536 = 65552 wire bytes as base64, and 60 + 65536 =
        // 65596 as text.
        if (const auto size = wire::client_message_size_cap(kind))
            cap(kind, size->base64 ? base64_message_size(size->bytes) : text_message_size(size->bytes));
    }
}

void MessageLimits::cap(wire::ClientMessage::Kind kind, std::uint64_t wire_bytes) {
    // Stores a view of the tag, whose text must outlive this object. Entries are appended, so for
    // a kind capped twice, of returns the first limit.
    caps_.emplace_back(wire::client_message_tag(kind), wire_bytes);
}

std::optional<std::uint64_t> MessageLimits::of(std::string_view type) const {
    for (const auto& [tag, limit] : caps_)
        if (tag == type) return limit;
    return std::nullopt;
}

std::optional<std::string_view> leading_message_type(std::string_view t) {
    std::size_t i = 0;
    auto skip = [&] {
        while (i < t.size() && space(t[i])) ++i;
    };
    skip();
    if (i >= t.size() || t[i] != '{') return std::nullopt;
    ++i;
    skip();
    if (t.substr(i, 6) != "\"type\"") return std::nullopt;
    i += 6;
    skip();
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    ++i;
    skip();
    return plain_string(t, i);
}

namespace {

// Where the value of the top-level object's "type" member begins; npos when there is none.
std::size_t type_value_at(std::string_view t) {
    std::size_t depth = 0;
    bool key_expected = false;
    for (std::size_t i = 0; i < t.size();) {
        const char c = t[i];
        if (c == '"') {
            const auto end = skip_string(t, i);
            if (end == std::string_view::npos) return std::string_view::npos;
            // In {"a":{"type":"x"},"b":"type","type":"y"} the first "type" is at depth 2 and the
            // second is a value, key_expected having been cleared by "b"; the third matches.
            if (depth == 1 && key_expected && t.substr(i, end - i) == "\"type\"") {
                std::size_t v = end;
                while (v < t.size() && space(t[v])) ++v;
                if (v < t.size() && t[v] == ':') {
                    ++v;
                    while (v < t.size() && space(t[v])) ++v;
                    return v;
                }
            }
            key_expected = false;
            i = end;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
            key_expected = c == '{' && depth == 1;
        } else if (c == '}' || c == ']') {
            // depth is unsigned, so an unmatched closing bracket ends the scan before the
            // decrement could wrap.
            if (depth == 0) return std::string_view::npos;
            --depth;
        } else if (c == ',') {
            key_expected = depth == 1;
        }
        ++i;
    }
    return std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> message_type(std::string_view t) {
    if (auto leading = leading_message_type(t)) return leading;
    const auto v = type_value_at(t);
    if (v == std::string_view::npos) return std::nullopt;
    return plain_string(t, v);
}

std::optional<std::string_view> message_type_token(std::string_view t) {
    const auto v = type_value_at(t);
    if (v == std::string_view::npos || t[v] != '"') return std::nullopt;
    const auto end = skip_string(t, v);
    if (end == std::string_view::npos) return std::nullopt;
    return t.substr(v, end - v);
}

std::optional<std::uint64_t> MessageLimits::of_head(std::string_view head) const {
    const auto type = leading_message_type(head);
    // The caller cannot tell a head that does not name its kind yet from a kind without a cap:
    // both give nothing.
    if (!type) return std::nullopt;
    return of(*type);
}

std::uint64_t MessageLimits::smallest() const {
    std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
    for (const auto& [tag, limit] : caps_) least = std::min(least, limit);
    return least;
}

std::optional<std::string> MessageLimits::refusal(std::string_view type, std::uint64_t size) const {
    const auto limit = of(type);
    // The limit itself still passes: with 65552, a message of 65553 bytes is the first refused.
    if (!limit || size <= *limit) return std::nullopt;
    return "message too large" + (whom_.empty() ? std::string() : " " + whom_) + ": " + std::string(type) + " of " +
           std::to_string(size) + " bytes exceeds its limit of " + std::to_string(*limit) + " bytes";
}

}  // namespace velk::rpc
