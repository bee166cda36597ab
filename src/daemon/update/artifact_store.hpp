#pragma once
// The client artifact store: one directory ("slot") per kind and platform under the artifact
// directory, read afresh on every question. Blocking file work; nothing here writes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "wire/update.hpp"

namespace velk::update {

struct StagedClientArtifact {
    std::string data;
    std::string sha256;
    std::string filename;
    std::string build_date;
    std::string version;
};

// $VELKD_CLIENTS_DIR, else "clients" beside the running executable.
std::filesystem::path client_artifacts_dir();
std::optional<std::filesystem::path> artifact_slot(wire::ArtifactKind kind, const std::string& platform);
std::optional<std::filesystem::path> pick_slot_artifact(const std::filesystem::path& slot);
std::string read_build_date(const std::filesystem::path& artifact);
// The first dotted run with at least two dots in the name, else the daemon's own version.
std::string artifact_version(const std::string& filename);
std::optional<StagedClientArtifact> load_client_artifact(wire::ArtifactKind kind, const std::string& platform);
std::vector<wire::ClientArtifactInfo> scan_artifact_slots();
std::uint32_t count_client_artifacts();
std::optional<std::string> artifact_file_sha256(const std::filesystem::path& path);

}  // namespace velk::update
