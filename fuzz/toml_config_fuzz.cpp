// libFuzzer target: the TOML reader as config.toml meets it. Any text loads or fails with a
// readable error; a loaded configuration saves to text that loads to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "daemon/config/daemon_config.hpp"
#include "daemon/core/log.hpp"

// The fuzzer runs without the daemon's log (spdlog is built against another C++ library).
namespace velk::log {
bool enabled(Level, std::string_view) { return false; }
void emit(Level, std::string_view, std::string_view, std::initializer_list<Field>) {}
}  // namespace velk::log

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken property: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    velk::DaemonConfig config;
    try {
        config = velk::deserialize_daemon_config(text);
    } catch (const std::exception& e) {
        check(e.what()[0] != '\0', "a refusal without a message");
        return 0;
    }
    std::string saved;
    try {
        saved = velk::serialize_daemon_config(config);
    } catch (const std::exception&) {
        return 0;  // values the file format cannot hold are refused on save
    }
    std::string again;
    try {
        again = velk::serialize_daemon_config(velk::deserialize_daemon_config(saved));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reloading a saved config failed: %s\n", e.what());
        check(false, "a saved config does not load");
    }
    check(again == saved, "a saved config loads to different settings");
    return 0;
}
