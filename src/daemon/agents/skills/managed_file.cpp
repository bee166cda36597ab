#include "daemon/agents/skills/managed_file.hpp"

#include <cerrno>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace velk::agents::skills {

namespace fs = std::filesystem;
using platform::BeneathError;
using platform::Components;

namespace {

std::string_view trim(std::string_view s) {
    auto first = s.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(" \t\n\r\f\v");
    return s.substr(first, last - first + 1);
}

platform::BeneathDir open_owned_by_directory(const fs::path& path) {
    auto dir =
        with_context("open working directory " + path.string(), [&] { return platform::BeneathDir::open(path); });
    dir.give_created_to_directory_owner();
    return dir;
}

}  // namespace

WorkingDir::WorkingDir(fs::path p) : path(std::move(p)), dir(open_owned_by_directory(path)) {}

fs::path WorkingDir::at(const Components& names) const {
    fs::path out = path;
    for (const auto& n : names) out /= n;
    return out;
}

Components sidecar_names(const Components& names) {
    Components out{".velk"};
    out.insert(out.end(), names.begin(), names.end());
    out.back() += ".sha256";
    return out;
}

void write_file_atomic(const WorkingDir& wd, const Components& names, std::string_view content) {
    with_context("write " + wd.at(names).string(), [&] { wd.dir.replace_file(names, content); });
}

void create_dir_all(const WorkingDir& wd, const Components& names) {
    with_context("create_dir_all " + wd.at(names).string(), [&] { wd.dir.create_directories(names); });
}

bool write_managed_skill_file(const WorkingDir& wd, const Components& names, std::string_view content) {
    if (names.empty()) throw Error("sidecar path has no file name");
    const Components sidecar = sidecar_names(names);
    const fs::path path = wd.at(names);
    // The directory first: a link on the way is an error, while a link in the file's own place is
    // the user's.
    create_dir_all(wd, {names.begin(), names.end() - 1});
    std::optional<std::string> current;
    try {
        current = wd.dir.read_file(names);
    } catch (const BeneathError& e) {
        if (e.code() != ELOOP && e.code() != EINVAL)
            throw Error::with_context("read existing managed file " + path.string(), e);
        log::warn(log_target::agents_skills, "managed skill file appears user-edited; preserving on-disk copy",
                  {{"path", path}});
        return false;
    }
    if (current) {
        std::string recorded = with_context("read sidecar " + wd.at(sidecar).string(), [&] {
            auto text = wd.dir.read_file(sidecar);
            if (text && !is_valid_utf8(*text)) throw Error("stream did not contain valid UTF-8");
            return std::string(trim(text.value_or("")));
        });
        if (recorded.empty() || recorded != sha256_hex(*current)) {
            log::warn(log_target::agents_skills, "managed skill file appears user-edited; preserving on-disk copy",
                      {{"path", path}});
            return false;
        }
    }
    write_file_atomic(wd, names, content);
    create_dir_all(wd, {sidecar.begin(), sidecar.end() - 1});
    write_file_atomic(wd, sidecar, sha256_hex(content));
    return true;
}

}  // namespace velk::agents::skills
