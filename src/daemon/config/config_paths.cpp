/*
 * Finds the `--config` value on the process's command line and derives the file, its directory and
 * the data directory from the brand layout detected for it. The overloads without an argument read
 * the command line and then call their `_for` counterparts, so both routes give the same answer
 * for the same value.
 */
#include "daemon/config/config_paths.hpp"
#include "util/private_dirs.hpp"

#include <fstream>
#include <iterator>
#include <vector>

#include "daemon/config/brand_layout.hpp"
#include "util/error.hpp"
#include "util/long_option.hpp"

namespace velk {
namespace fs = std::filesystem;

namespace {

// The kernel ends each argument with a NUL, so an empty argument is kept as an empty string. If
// the file can't be opened, the list is empty and no `--config` is found.
std::vector<std::string> process_args() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string current;
    for (char c : raw) {
        if (c == '\0') {
            args.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) args.push_back(std::move(current));
    return args;
}

}  // namespace

std::optional<fs::path> config_arg(std::span<const std::string> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (auto joined = joined_option_value(args[i], "--config")) {
            // The first `--config` settles the search: with `--config= --config=b.toml` the result
            // is nothing, not `b.toml`.
            if (joined->empty()) return std::nullopt;
            return fs::path(std::string(*joined));
        }
        if (args[i] == "--config") {
            if (i + 1 < args.size()) return fs::path(args[i + 1]);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> config_arg() {
    auto args = process_args();
    return config_arg(std::span<const std::string>(args));
}

fs::path config_path_for(const std::optional<fs::path>& arg) {
    return active_layout(detect_brand_layout(arg)).config_path;
}

fs::path config_dir_for(const std::optional<fs::path>& arg) {
    fs::path path = config_path_for(arg);
    if (!has_parent(path)) throw Error("--config path has no parent directory");
    return path.parent_path();
}

fs::path ensure_data_dir_for(const std::optional<fs::path>& arg) {
    fs::path dir = active_layout(detect_brand_layout(arg)).data_dir;
    std::error_code ec;
    // The error code is turned into an Error below, so callers see one exception type with
    // context.
    create_private_directories(dir, ec);
    if (ec) {
        throw Error::with_context("failed to create data directory", std::system_error(ec));
    }
    return dir;
}

fs::path config_path() { return config_path_for(config_arg()); }
fs::path config_dir() { return config_dir_for(config_arg()); }
fs::path ensure_data_dir() { return ensure_data_dir_for(config_arg()); }

}  // namespace velk
