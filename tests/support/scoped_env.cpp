#include "support/scoped_env.hpp"

#include <cstdlib>

namespace velk::test {

namespace {

void set_or_unset(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

}  // namespace

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        set_or_unset(name, value);
    }
}

ScopedEnv::~ScopedEnv() {
    // In reverse, so a variable named twice ends as it was before the first.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set_or_unset(it->first, it->second);
}

}  // namespace velk::test
