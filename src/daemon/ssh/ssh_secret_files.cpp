#include "daemon/ssh/ssh_secret_files.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace velk::ssh {

namespace fs = std::filesystem;

namespace {

// ssh runs it with its prompt as the one argument and reads the answer from its output. Only a
// password or passphrase prompt gets a stored secret; anything else (a new host key to accept)
// is asked in the session's terminal, so a secret never answers a question it was not for.
// Without a terminal it fails, which ssh takes as a refusal.
constexpr std::string_view kAskpass = R"(#!/bin/sh
dir=${0%/*}
case "$1" in
  *assphrase*) [ -f "$dir/passphrase" ] && exec cat -- "$dir/passphrase" ;;
  *assword*) [ -f "$dir/password" ] && exec cat -- "$dir/password" ;;
esac
exec 3<>/dev/tty || exit 1
printf '%s' "$1" >&3
IFS= read -r answer <&3 || exit 1
printf '%s\n' "$answer"
)";

Error os_error(const std::string& what, int err) {
    return Error::with_context(what, std::system_error(err, std::generic_category()));
}

void wipe(std::optional<std::string>& s) {
    if (s) ::sodium_memzero(s->data(), s->size());
    s.reset();
}

// A new file of exactly `mode` in the directory `dir`, holding `bytes`.
void write_new_file(int dir, const char* name, std::string_view bytes, mode_t mode) {
    platform::UniqueFd fd(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) throw os_error(std::string("failed to create ") + name, errno);
    // The umask may have taken bits away; it never adds any.
    if (::fchmod(fd.get(), mode) != 0) throw os_error(std::string("failed to set the mode of ") + name, errno);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw os_error(std::string("failed to write ") + name, n < 0 ? errno : EIO);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void remove_tree(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace

fs::path ssh_secrets_root(const fs::path& data_dir) {
    const fs::path root = data_dir / "ssh-secrets";
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) throw os_error("failed to create " + root.string(), errno);
    platform::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw os_error("failed to open " + root.string(), errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw os_error("failed to inspect " + root.string(), errno);
    if (st.st_uid != ::geteuid()) throw Error(root.string() + " belongs to another user");
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
        throw os_error("failed to set the mode of " + root.string(), errno);
    return root;
}

void clear_ssh_secrets(const fs::path& data_dir) {
    const fs::path root = data_dir / "ssh-secrets";
    std::error_code ec;
    if (fs::is_symlink(root, ec) || !fs::is_directory(root, ec)) return;
    for (const auto& entry : fs::directory_iterator(root, ec)) remove_tree(entry.path());
}

std::unique_ptr<SshSecretFiles> SshSecretFiles::create(const fs::path& root, Secrets& secrets) {
    std::string pattern = (root / "XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        const int err = errno;
        wipe(secrets.private_key);
        wipe(secrets.password);
        wipe(secrets.passphrase);
        throw os_error("failed to create a directory for the session's secrets", err);
    }
    std::unique_ptr<SshSecretFiles> files(new SshSecretFiles(pattern));
    try {
        platform::UniqueFd dir(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) throw os_error("failed to open the directory for the session's secrets", errno);
        if (secrets.private_key) {
            // ssh reads a key only up to a final line break.
            if (!secrets.private_key->ends_with('\n')) secrets.private_key->push_back('\n');
            write_new_file(dir.get(), "key", *secrets.private_key, 0600);
            files->has_key_ = true;
        }
        if (secrets.password) write_new_file(dir.get(), "password", *secrets.password, 0600);
        if (secrets.passphrase) write_new_file(dir.get(), "passphrase", *secrets.passphrase, 0600);
        if (secrets.password || secrets.passphrase) {
            write_new_file(dir.get(), "askpass", kAskpass, 0700);
            files->has_askpass_ = true;
        }
    } catch (...) {
        wipe(secrets.private_key);
        wipe(secrets.password);
        wipe(secrets.passphrase);
        throw;  // `files` removes what was written
    }
    wipe(secrets.private_key);
    wipe(secrets.password);
    wipe(secrets.passphrase);
    return files;
}

SshSecretFiles::~SshSecretFiles() { remove_tree(dir_); }

std::optional<std::string> SshSecretFiles::key_file() const {
    if (!has_key_) return std::nullopt;
    return (dir_ / "key").string();
}

std::map<std::string, std::string> SshSecretFiles::askpass_env() const {
    if (!has_askpass_) return {};
    return {{"SSH_ASKPASS", (dir_ / "askpass").string()}, {"SSH_ASKPASS_REQUIRE", "force"}};
}

}  // namespace velk::ssh
