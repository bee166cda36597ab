#include "daemon/core/env_alias.hpp"

#include <cstdlib>
#include <cstring>
#include <set>

#include "util/error.hpp"
#include "util/utf8.hpp"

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

void alias_env_prefixes() {
    EnvMap env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        auto name = entry.substr(0, eq);
        auto value = entry.substr(eq + 1);
        if (!suffix_of(name) || !is_valid_utf8(name) || !is_valid_utf8(value)) continue;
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
