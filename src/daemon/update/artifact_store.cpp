#include "daemon/update/artifact_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/process.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"
#include "util/version.hpp"

namespace velk::update {

namespace fs = std::filesystem;

namespace {

struct Slot {
    const char* platform;
    wire::ArtifactKind kind;
    const char* dir;
};

constexpr Slot kSlots[] = {
    {"windows-x64", wire::ArtifactKind::Cli, "cli/windows-x64"},
    {"linux-x64", wire::ArtifactKind::Cli, "cli/linux-x64"},
    {"linux-arm64", wire::ArtifactKind::Cli, "cli/linux-arm64"},
    {"macos-x64", wire::ArtifactKind::Cli, "cli/macos-x64"},
    {"macos-arm64", wire::ArtifactKind::Cli, "cli/macos-arm64"},
    {"windows-x64", wire::ArtifactKind::AppInstaller, "app/windows-x64"},
    {"linux-x64", wire::ArtifactKind::AppInstaller, "app/linux-x64"},
    {"linux-x64-deb", wire::ArtifactKind::AppInstaller, "app/linux-x64-deb"},
    {"linux-x64-rpm", wire::ArtifactKind::AppInstaller, "app/linux-x64-rpm"},
    {"linux-x64-tar", wire::ArtifactKind::AppInstaller, "app/linux-x64-tar"},
    {"macos-x64", wire::ArtifactKind::AppInstaller, "app/macos-x64"},
    {"macos-arm64", wire::ArtifactKind::AppInstaller, "app/macos-arm64"},
    {"android-arm64", wire::ArtifactKind::AndroidApk, "android"},
};

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

bool ends_with_ci(const std::string& s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
    }
    return true;
}

// Sidecars (extension "builddate" in any case; a name whose only dot leads has no extension), and
// files of a staging still in progress, are never the artifact.
bool is_candidate_name(const fs::path& name) {
    std::string ext = name.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext != ".builddate" && !ends_with_ci(name.string(), ".partial") && !ends_with_ci(name.string(), ".tmp");
}

}  // namespace

fs::path client_artifacts_dir() {
    if (const char* env = std::getenv("VELKD_CLIENTS_DIR")) return fs::path(env);
    auto exe = platform::current_exe_path();
    if (!exe || !exe->has_parent_path()) return "clients";
    return exe->parent_path() / "clients";
}

std::optional<fs::path> artifact_slot(wire::ArtifactKind kind, const std::string& platform) {
    for (const auto& slot : kSlots) {
        if (slot.kind == kind && platform == slot.platform) return client_artifacts_dir() / slot.dir;
    }
    return std::nullopt;
}

std::optional<fs::path> pick_slot_artifact(const fs::path& slot) {
    std::error_code ec;
    fs::directory_iterator it(slot, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> candidates;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // The name first: a sidecar costs no lookup. A link counts as the regular file it leads to.
        if (!is_candidate_name(it->path().filename())) continue;
        std::error_code e;
        if (!it->is_regular_file(e) || e) continue;
        candidates.push_back(it->path());
    }
    if (candidates.empty()) return std::nullopt;
    for (const auto& c : candidates) {
        if (c.filename().string().find(daemon_version()) != std::string::npos) return c;
    }
    fs::path best = candidates.front();
    std::string best_date = read_build_date(best);
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        std::string d = read_build_date(candidates[i]);
        if (d >= best_date) {
            best = candidates[i];
            best_date = std::move(d);
        }
    }
    return best;
}

std::string read_build_date(const fs::path& artifact) {
    fs::path sidecar = artifact;
    sidecar += ".builddate";
    if (auto text = read_file(sidecar)) {
        auto b = text->find_first_not_of(" \t\r\n\f\v");
        if (b != std::string::npos) {
            auto e = text->find_last_not_of(" \t\r\n\f\v");
            return text->substr(b, e - b + 1);
        }
    }
    struct stat st {};
    if (::stat(artifact.c_str(), &st) != 0) return {};
    SystemTime t{std::chrono::seconds(st.st_mtim.tv_sec)};
    return format_rfc3339(t, SecondsFormat::secs, true);
}

std::string artifact_version(const std::string& name) {
    std::size_t i = 0;
    while (i < name.size()) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) {
            ++i;
            continue;
        }
        std::size_t start = i, dots = 0;
        while (i < name.size()) {
            if (std::isdigit(static_cast<unsigned char>(name[i]))) {
                ++i;
            } else if (name[i] == '.' && i + 1 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 1]))) {
                ++dots;
                ++i;
            } else {
                break;
            }
        }
        if (dots >= 2) return name.substr(start, i - start);
    }
    return std::string(daemon_version());
}

std::optional<StagedClientArtifact> load_client_artifact(wire::ArtifactKind kind, const std::string& platform) {
    auto slot = artifact_slot(kind, platform);
    if (!slot) return std::nullopt;
    auto file = pick_slot_artifact(*slot);
    if (!file) return std::nullopt;
    auto data = read_file(*file);
    if (!data || data->empty()) return std::nullopt;
    StagedClientArtifact out;
    out.sha256 = sha256_hex(*data);
    out.data = std::move(*data);
    out.filename = file->filename().string();
    out.build_date = read_build_date(*file);
    out.version = artifact_version(out.filename);
    return out;
}

std::vector<wire::ClientArtifactInfo> scan_artifact_slots() {
    std::vector<wire::ClientArtifactInfo> out;
    for (const auto& slot : kSlots) {
        auto a = load_client_artifact(slot.kind, slot.platform);
        if (!a) continue;
        wire::ClientArtifactInfo info;
        info.kind = slot.kind;
        info.platform = slot.platform;
        info.version = a->version;
        info.sha256 = a->sha256;
        info.size = a->data.size();
        info.build_date = a->build_date;
        info.filename = a->filename;
        out.push_back(std::move(info));
    }
    return out;
}

// The slots a listing gives (a chosen file that opens and holds bytes), without reading and
// hashing every artifact: the count is taken at start-up and for every hello.
std::uint32_t count_client_artifacts() {
    std::uint32_t count = 0;
    for (const auto& slot : kSlots) {
        auto file = pick_slot_artifact(client_artifacts_dir() / slot.dir);
        if (!file) continue;
        std::ifstream in(*file, std::ios::binary | std::ios::ate);
        if (in && in.tellg() > 0) ++count;
    }
    return count;
}

std::optional<std::string> artifact_file_sha256(const fs::path& path) {
    auto data = read_file(path);
    if (!data) return std::nullopt;
    return sha256_hex(*data);
}

}  // namespace velk::update
