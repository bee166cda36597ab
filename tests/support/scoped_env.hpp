#pragma once
// Environment variables set (or, given nothing, removed) for a scope; destruction restores them.
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::test {

class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace velk::test
