/*
 * Keeps two spellings of each environment variable, PELORA_ and VELK_ before the same suffix, in
 * step, so code may read either one. Where both are set the PELORA_ value wins, both when pairs
 * are completed and when a map is looked up. The same pairing serves the process environment,
 * which is changed in place, and a separate map, which is returned completed.
 */
#include "daemon/app/env_alias.hpp"

#include <cstdlib>
#include <cstring>
#include <set>

#include "util/error.hpp"

extern char** environ;

namespace velk {
namespace {

constexpr std::string_view kPelora = "PELORA_";
constexpr std::string_view kVelk = "VELK_";

std::optional<std::string_view> suffix_of(std::string_view name) {
    if (name.starts_with(kPelora)) return name.substr(kPelora.size());
    if (name.starts_with(kVelk)) return name.substr(kVelk.size());
    return std::nullopt;
}

// Strict check: it refuses cut-off sequences, overlong forms, surrogates and values above
// 0x10ffff. For example C3 A9 gives 3, then 3 * 64 + 41 = 233, which needs two bytes and passes;
// C0 80 gives 0, which fits in one byte and fails.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 0x2) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += len;
    }
    return true;
}

// Suffixes are gathered first because the second loop inserts into the map. VELK_X=a with
// PELORA_X=b ends with both as b; VELK_X=a alone gives PELORA_X=a. The at() cannot miss: a suffix
// without a PELORA_ entry came from a VELK_ one.
void complete_pairs(EnvMap& env) {
    std::set<std::string> suffixes;
    for (const auto& [name, _] : env) {
        if (auto s = suffix_of(name)) suffixes.emplace(*s);
    }
    for (const auto& suffix : suffixes) {
        auto p = env.find(pelora_env_name(suffix));
        std::string value = p != env.end() ? p->second : env.at(velk_env_name(suffix));
        env[pelora_env_name(suffix)] = value;
        env[velk_env_name(suffix)] = std::move(value);
    }
}

}  // namespace

std::string pelora_env_name(std::string_view suffix) { return std::string(kPelora) + std::string(suffix); }
std::string velk_env_name(std::string_view suffix) { return std::string(kVelk) + std::string(suffix); }

// Call it before other threads start, as setenv may move the environment while they read it.
void alias_env_prefixes() {
    EnvMap env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        auto name = entry.substr(0, eq);
        auto value = entry.substr(eq + 1);
        // An entry that is not UTF-8 takes no part in the pairing, though a valid twin under the
        // other prefix still overwrites it.
        if (!suffix_of(name) || !valid_utf8(name) || !valid_utf8(value)) continue;
        env.emplace(std::string(name), std::string(value));
    }
    if (env.empty()) return;
    complete_pairs(env);
    for (const auto& [name, value] : env) {
        if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
            throw Error("failed to set environment variable " + name);
        }
    }
}

EnvMap alias_env_map(EnvMap env) {
    complete_pairs(env);
    return env;
}

std::optional<std::string> lookup_env_alias(const EnvMap& env, std::string_view suffix) {
    if (auto p = env.find(pelora_env_name(suffix)); p != env.end()) return p->second;
    if (auto v = env.find(velk_env_name(suffix)); v != env.end()) return v->second;
    return std::nullopt;
}

}  // namespace velk
