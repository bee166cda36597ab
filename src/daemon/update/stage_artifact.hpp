#pragma once
// Puts a downloaded artifact into a staging directory: the bytes go to "<name>.partial" and reach
// their final name by rename only after the digest matched; older files of the directory go.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velk::update {

struct StageResult {
    bool final = false;
    std::filesystem::path path;  // when final
    std::string message;         // when final
};

// Throws velk::Error with a single message on every failure.
StageResult stage_artifact_file(const std::filesystem::path& dir, const std::string& filename,
                                const std::string& build_date, std::uint64_t offset, std::string_view data, bool last,
                                const std::string& expected_sha256);

// Deletes every regular file of `dir` other than `filename` and its ".builddate"/".partial".
std::size_t clean_stale_siblings(const std::filesystem::path& dir, const std::string& filename);

}  // namespace velk::update
