#pragma once
// What a daemon last read from or wrote to each config file: a key whose value it has not
// changed since keeps what the file says, even when the file changed meanwhile. Each daemon (and
// each command that edits a file) has its own: one sharing another's would take the other's
// writes for its own and write over them.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "daemon/config/daemon_config.hpp"

namespace velk {

class ConfigFileRecords {
public:
    void remember(const std::filesystem::path& path, const DaemonConfig& config);
    // Nothing when this record has neither read nor written the file.
    std::optional<DaemonConfig> last(const std::filesystem::path& path) const;

private:
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, DaemonConfig> files_;
};

}  // namespace velk
