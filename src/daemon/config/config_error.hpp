#pragma once
// A configuration the daemon cannot run with: the process ends with a status of its own, so
// that a service manager does not restart it into the same failure.
#include "util/error.hpp"

namespace velk {

class ConfigError : public Error {
public:
    explicit ConfigError(std::string message) : Error(std::move(message)) {}
    explicit ConfigError(const Error& e) : Error(e) {}
};

// Runs `fn`; whatever it throws is rethrown as a ConfigError with the same text.
template <typename Fn>
auto as_config_error(Fn&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const ConfigError&) {
        throw;
    } catch (const Error& e) {
        throw ConfigError(e);
    } catch (const std::exception& e) {
        throw ConfigError(std::string(e.what()));
    }
}

}  // namespace velk
