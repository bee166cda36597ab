/*
 * Captures, writes back and controls the daemon's service through systemctl, and finds the
 * daemon's configuration from it. A snapshot reads the unit, its drop-ins and its enabled and
 * active state into JSON text; later that text is parsed again, either from a stored artifact for
 * its flags or to restore the files. On a rollback, a file that differs from the snapshot is first
 * moved aside under the journal directory when force is set, and refused otherwise, before the
 * careful writer puts the captured content in place. The snapshot has to be taken before the
 * service is stopped or disabled, since its flags record the state at that moment. Nothing is
 * cached between calls, so each query asks systemd afresh.
 */
#include "daemon/migration/service_definition.hpp"

#include <sys/stat.h>

#include <fstream>
#include <system_error>

#include "daemon/config/config_paths.hpp"
#include "daemon/migration/durable_files.hpp"
#include "platform/durable_fs.hpp"
#include "platform/program_output.hpp"
#include "platform/service_manager.hpp"
#include "platform/service_tool.hpp"
#include "util/ascii.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

namespace velk::migration {

namespace fs = std::filesystem;

namespace {

// Unit queries answer at once; a hung systemctl must not hold the migration.
constexpr std::chrono::seconds kQueryLimit{15};

// Text of blanks only gives an empty string, which callers treat as "no value". For "\tab\n" the
// first kept index is 1 and the last 2, so two characters are copied.
std::string trimmed(const std::string& s) {
    const char* blanks = " \t\r\n\v\f";
    auto a = s.find_first_not_of(blanks);
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

// `context` names the operation in the error. The stream is binary so the bytes arrive unchanged,
// and a read error after opening throws instead of returning shortened content.
std::string read_file(const fs::path& path, const std::string& context) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error::with_context(context, std::system_error(errno, std::generic_category()));
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error::with_context(context, std::system_error(EIO, std::generic_category()));
    return out;
}

// Meant for yes/no questions such as is-active, where a non-zero exit is an answer. A systemctl
// that cannot be run also counts as no.
bool systemctl_succeeds(const std::vector<std::string>& args) {
    try {
        return platform::run_program("systemctl", args, kQueryLimit).exit_code == 0;
    } catch (const std::exception&) {
        return false;
    }
}

void systemctl(const std::vector<std::string>& args) {
    platform::run_service_tool("systemctl", args, platform::kServiceToolTimeout);
}

// Throws when the query itself fails, so an unreachable service manager is not mistaken for a
// missing unit.
bool unit_known(const std::string& name) { return systemd_unit_location(name + ".service").has_value(); }

// White_Space code points, as UTF-8.
std::size_t white_space_length(const std::string& s, std::size_t i) {
    // Returns the byte length of the white space starting at `i`, or 0 if there is none, so
    // callers can step over a multi-byte blank whole. `i` must be within the string.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // Positions past the end read as 0, which matches no continuation byte, so a sequence cut off
    // at the end of the text is not taken for white space.
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
    // Covers U+2000 to U+200A, U+2028, U+2029 and U+202F, which share the first two bytes E2 80
    // and differ only in the third.
    if (c == 0xE2 && at(1) == 0x80 &&
        ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
        return 3;
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
    return 0;
}

}  // namespace

// A non-zero exit throws with systemctl's own error text. An empty result is not an error here; it
// means the property has no value, and callers decide what that implies.
std::string systemctl_show_property(const std::string& unit, const std::string& property) {
    platform::ProgramOutput out = with_context("running systemctl show for " + unit, [&] {
        return platform::run_program("systemctl", {"show", unit, "--property=" + property, "--value"}, kQueryLimit);
    });
    if (out.exit_code != 0) throw Error("systemctl show " + unit + " " + property + " failed: " + trimmed(out.err));
    return trimmed(out.out);
}

// LoadState is asked first because systemctl show also succeeds for a unit that does not exist,
// and an empty FragmentPath alone would not tell the two cases apart.
std::optional<std::string> systemd_unit_location(const std::string& unit) {
    if (systemctl_show_property(unit, "LoadState") == "not-found") return std::nullopt;
    std::string fragment = systemctl_show_property(unit, "FragmentPath");
    if (fragment.empty()) return "systemd:" + unit;
    return fragment;
}

bool find_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string list = path;
    std::size_t start = 0;
    // The `<=` lets an empty last entry be examined as well: "/usr/bin:" gives "/usr/bin" and then
    // "", which makes the candidate relative to the current directory. After the last entry
    // `start` is size + 1 and the loop ends.
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        fs::path dir = list.substr(start, end - start);
        for (const auto& name : {program, program + ".exe"}) {
            std::error_code ec;
            if (fs::is_regular_file(dir / name, ec)) return true;
        }
        start = end + 1;
    }
    return false;
}

// Because identical content returns early, an interrupted restore can be run again: files already
// written are accepted and the remaining ones are added.
void write_host_file(const fs::path& target, const std::string& content) {
    {
        std::ifstream in(target, std::ios::binary);
        if (in) {
            std::string existing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (existing == content) return;
            throw Error("refusing to overwrite unrelated host file " + target.string());
        }
    }
    std::error_code ec;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) throw Error::with_context("creating " + target.parent_path().string(), std::system_error(ec));
    }
    // The temporary file sits in the target's own directory, since a rename cannot cross file
    // systems. The random UUID keeps two runs from choosing the same name.
    const fs::path temp = target.parent_path() / ("pelora-migration-" + Uuid::new_v4().to_string() + ".partial");
    try {
        platform::write_new_file_synced(temp, content);
        fs::rename(temp, target, ec);
        if (ec) throw std::system_error(ec, "renaming " + temp.string() + " to " + target.string());
        // Flushing the file does not make its new name durable; the directory is synced as well so
        // that the rename survives a power loss.
        platform::sync_directory(target.parent_path());
    } catch (...) {
        // Uses the error-code overload so that a failed clean-up does not replace the exception
        // being rethrown. If the rename had already succeeded, the temporary name is gone and the
        // target stays.
        fs::remove(temp, ec);
        throw;
    }
}

std::vector<ServiceDropIn> read_systemd_drop_ins(const std::string& value) {
    std::vector<ServiceDropIn> out;
    std::size_t i = 0;
    while (i < value.size()) {
        if (std::size_t w = white_space_length(value, i)) {
            i += w;
            continue;
        }
        std::size_t j = i;
        while (j < value.size() && white_space_length(value, j) == 0) ++j;
        const std::string item = value.substr(i, j - i);
        i = j;
        // Escapes are not decoded here, so such an item would name a different file from the one
        // systemd means. It is refused before anything is opened.
        if (item.find("\\x") != std::string::npos) throw Error("escaped systemd drop-in path is unsupported: " + item);
        out.push_back({item, read_file(item, "reading systemd drop-in " + item)});
    }
    return out;
}

// A platform other than "windows" or "linux", or a Linux host where no unit is found, yields the
// standalone backup, which later reads as "not managed".
std::string snapshot_service_definition(const std::string& platform) {
    ServiceBackup backup = StandaloneService{};
    if (platform == "windows") {
        throw Error("Windows service snapshots are not supported on this platform");
    } else if (platform == "linux") {
        std::string unit_path;
        // A failure here is not final: it leaves `unit_path` empty, and the fixed location below
        // is tried next.
        try {
            auto out = platform::run_program(
                "systemctl", {"show", "velkd.service", "--property=FragmentPath", "--value"}, kQueryLimit);
            if (out.exit_code == 0) unit_path = trimmed(out.out);
        } catch (const std::exception&) {
        }
        struct stat st {};
        if (unit_path.empty() && ::stat("/etc/systemd/system/velkd.service", &st) == 0)
            unit_path = "/etc/systemd/system/velkd.service";
        if (!unit_path.empty()) {
            LinuxService l;
            l.fragment_path = unit_path;
            l.fragment = read_file(unit_path, "reading systemd unit " + unit_path);
            // Unlike the path query above, a failure here is passed on, so a unit is not recorded
            // without the drop-ins that change it.
            l.drop_ins = read_systemd_drop_ins(systemctl_show_property("velkd.service", "DropInPaths"));
            l.was_enabled = systemctl_succeeds({"is-enabled", "velkd.service"});
            l.was_active = systemctl_succeeds({"is-active", "velkd.service"});
            backup = std::move(l);
        }
    }
    return with_context("serializing service backup", [&] { return encode_service_backup(backup); });
}

namespace {

// The first artifact with the role wins. The result refers into `artifacts`, so that vector must
// outlive it.
const ArtifactRecord& service_artifact(const std::vector<ArtifactRecord>& artifacts, ArtifactRole role) {
    for (const auto& a : artifacts) {
        if (a.role == role) return a;
    }
    throw Error(std::string("service artifact ") + role_message_name(role) + " is missing");
}

ServiceBackup stored_backup(const std::vector<ArtifactRecord>& artifacts, ArtifactRole role) {
    const auto& a = service_artifact(artifacts, role);
    return decode_service_backup(read_file(a.stored_path, "reading " + a.stored_path.string()));
}

}  // namespace

// For Windows, start mode 4 reads as not enabled and any other value as enabled. A standalone
// backup throws, so callers that may meet one should ask snapshot_is_managed first.
std::pair<bool, bool> load_service_snapshot(const std::vector<ArtifactRecord>& artifacts, ArtifactRole role) {
    ServiceBackup b = stored_backup(artifacts, role);
    if (const auto* l = std::get_if<LinuxService>(&b)) return {l->was_enabled, l->was_active};
    if (const auto* w = std::get_if<WindowsService>(&b)) return {w->start_mode != 4, w->was_running};
    throw Error("managed service snapshot is missing");
}

// False means a readable standalone snapshot; a missing artifact or an undecodable file throws.
bool snapshot_is_managed(const std::vector<ArtifactRecord>& artifacts, ArtifactRole role) {
    return !std::holds_alternative<StandaloneService>(stored_backup(artifacts, role));
}

namespace {

// Whether `path` holds something other than `expected` (a missing file holds nothing).
bool service_file_differs(const fs::path& path, const std::string& expected) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string current((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be read completely is reported instead of compared, because a partial
    // read would look like a difference and, under force, get the file moved away.
    if (in.bad()) throw Error("reading service definition " + path.string() + " failed; not replacing it");
    return current != expected;
}

void refuse_collision(const fs::path& path) {
    throw Error("rollback service-definition collision at " + path.string() +
                "; pass --force-recovery to quarantine it");
}

}  // namespace

// Compares the same files that apply_service_definition writes, but changes none, so a collision
// on the last drop-in is found before the first file is restored. With force it returns without
// even parsing the snapshot.
void check_service_definition_restore(const std::string& snapshot, bool force) {
    if (force) return;
    ServiceBackup b = with_context("parsing service snapshot", [&] { return decode_service_backup(snapshot); });
    const auto* l = std::get_if<LinuxService>(&b);
    if (!l) return;  // the restore itself refuses what it cannot write
    if (service_file_differs(l->fragment_path, l->fragment)) refuse_collision(l->fragment_path);
    for (const auto& d : l->drop_ins)
        if (service_file_differs(d.path, d.contents)) refuse_collision(d.path);
}

// Leaves `path` either absent or already equal to `expected`, which is what write_host_file needs
// in order not to refuse. A missing file or one with the expected content is left alone.
void stash_service_definition(const MigrationJournal& journal, const fs::path& path, const std::string& expected,
                              bool force) {
    if (!service_file_differs(path, expected)) return;
    if (!force) refuse_collision(path);
    const fs::path dir =
        journal.paths.journal_dir / "recovery-conflicts" / journal.migration_id.to_string() / "old-service-definition";
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path dest = dir / (path.has_filename() ? path.filename() : fs::path("service.conf"));
    fs::rename(path, dest, ec);
    // A rename fails between file systems, which is likely with the unit in a system directory and
    // the journal elsewhere. The copy is flushed before the original is removed, so a failure at
    // any step leaves the original in place.
    if (ec == std::errc::cross_device_link) {
        fs::copy_file(path, dest, fs::copy_options::overwrite_existing, ec);
        if (!ec) platform::sync_file(dest);
        if (!ec) fs::remove(path, ec);
    }
    if (ec)
        throw Error::with_context("quarantining modified service definition " + path.string(), std::system_error(ec));
}

void apply_service_definition(const std::string& snapshot, bool new_service, const MigrationJournal& journal,
                              ApplyMode mode) {
    // Parsing and the platform checks come before the first write, so an unusable snapshot changes
    // nothing on the host.
    ServiceBackup b = with_context("parsing service snapshot", [&] { return decode_service_backup(snapshot); });
    if (std::holds_alternative<StandaloneService>(b)) throw Error("no managed service definition was captured");
    if (std::holds_alternative<WindowsService>(b)) throw Error("Windows services are not supported on this platform");
    const auto& l = std::get<LinuxService>(b);
    auto put = [&](const fs::path& path, const std::string& content) {
        // `force` matters only together with `rollback`. Without rollback, a differing file is not
        // moved aside and write_host_file refuses it.
        if (mode.rollback) stash_service_definition(journal, path, content, mode.force);
        write_host_file(path, content);
    };
    put(l.fragment_path, l.fragment);
    for (const auto& d : l.drop_ins) put(d.path, d.contents);
    (void)new_service;
}

void stop_service(const std::string& name) {
    // Only "pelorad", compared without regard to case, may be missing; any other absent service is
    // an error, so a mistyped name does not pass as stopped.
    if (!unit_known(name)) {
        if (ascii_iequal(name, "pelorad")) return;
        throw Error("required service " + name + " does not exist");
    }
    systemctl({"stop", name + ".service"});
}

void disable_service(const std::string& name) {
    if (!unit_known(name)) {
        if (ascii_iequal(name, "pelorad")) return;
        throw Error("required service " + name + " does not exist");
    }
    systemctl({"disable", name + ".service"});
}

// Neither this nor start_service asks unit_known first; a unit that is absent is left for
// systemctl itself to answer.
void enable_service(const std::string& name) { systemctl({"enable", name + ".service"}); }
void start_service(const std::string& name) { systemctl({"start", name + ".service"}); }

std::vector<std::string> split_command_line(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    char quote = 0;
    std::size_t i = 0;
    auto flush = [&] {
        // Skipping an empty `current` keeps a run of several blanks from producing empty
        // arguments.
        if (!current.empty()) out.push_back(current);
        current.clear();
    };
    while (i < text.size()) {
        const char c = text[i];
        // A doubled backslash yields one, an escaped blank outside quotes joins the word, and
        // inside quotes the active quote character can be escaped.
        if (c == '\\' && i + 1 < text.size()) {
            const char n = text[i + 1];
            std::size_t w = white_space_length(text, i + 1);
            if (n == '\\') {
                current += '\\';
                i += 2;
                continue;
            }
            if (!quote && w) {
                current += text.substr(i + 1, w);
                i += 1 + w;
                continue;
            }
            if (quote && n == quote) {
                current += n;
                i += 2;
                continue;
            }
            // In other cases the backslash is kept as text and only it is consumed; the character
            // after it goes through the loop normally.
            current += c;
            ++i;
            continue;
        }
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                current += c;
            ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            ++i;
            continue;
        }
        if (std::size_t w = white_space_length(text, i)) {
            flush();
            i += w;
            continue;
        }
        current += c;
        ++i;
    }
    // Stores the last word, which has no blank after it. With an unclosed quote, the text gathered
    // so far becomes the final argument.
    flush();
    return out;
}

std::optional<fs::path> config_path_from_service() {
    // The installed unit's command line ("argv[]=… ;" in systemd's ExecStart rendering).
    std::string exec;
    try {
        if (!systemd_unit_location("velkd.service")) return std::nullopt;
        exec = systemctl_show_property("velkd.service", "ExecStart");
    } catch (const std::exception&) {
        return std::nullopt;  // no service manager to ask: no installed service
    }
    auto at = exec.find("argv[]=");
    if (at == std::string::npos) return std::nullopt;
    auto end = exec.find(" ;", at);
    // Skips the 7 characters of "argv[]=" and stops before the first " ;" that follows: "argv[]=/x
    // run ; ignore" gives "/x run". Without that mark, the rest of the text is used.
    auto args = split_command_line(exec.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7));
    return config_arg(args);
}

// An explicit path wins and systemd is not asked. Otherwise the service's own --config is used,
// and nullopt is passed on when none was found.
MigrationPaths detect_layout_with_service_config(const std::optional<fs::path>& explicit_config) {
    if (explicit_config) return detect_brand_layout(explicit_config);
    return detect_brand_layout(config_path_from_service());
}

}  // namespace velk::migration
