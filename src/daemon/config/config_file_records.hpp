#pragma once
// What a daemon last read from or wrote to each config file: a key whose value it has not
// changed since keeps what the file says, even when the file changed meanwhile. Each daemon (and
// each command that edits a file) has its own: one sharing another's would take the other's
// writes for its own and write over them.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include <vector>

#include "daemon/config/daemon_config.hpp"
#include "daemon/config/own_changes.hpp"

namespace velk {

class ConfigFileRecords {
public:
    void remember(const std::filesystem::path& path, const DaemonConfig& config);
    // Nothing when this record has neither read nor written the file.
    std::optional<DaemonConfig> last(const std::filesystem::path& path) const;

    // The keys this record's saves changed in the file, each with what it held before the first
    // of them: a later save of a key keeps that value, and one that puts it back drops the key.
    void add_own_changes(const std::filesystem::path& path, const OwnChanges& changes);
    OwnChanges own_changes(const std::filesystem::path& path) const;
    void forget_own_changes(const std::filesystem::path& path, const std::vector<KeyPath>& keys);

private:
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, DaemonConfig> files_;
    std::map<std::filesystem::path, OwnChanges> own_changes_;
};

}  // namespace velk
