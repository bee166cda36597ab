#pragma once
// Stored SSH secrets on disk for the life of one ssh session, and never anywhere else: the
// private key in a file of its own for "-i", and the password or passphrase beside an askpass
// helper that hands it to ssh when ssh asks. Each session gets a fresh directory (0700) inside
// the daemon's own folder (0700); the files are 0600, the helper 0700. Nothing of a secret goes
// on a command line, into an environment or into the log.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velk::ssh {

// The daemon's folder of session secrets, <data dir>/ssh-secrets: created 0700 when missing,
// refused unless it is a real directory owned by this process's user, then set to 0700.
// Throws velk::Error.
std::filesystem::path ssh_secrets_root(const std::filesystem::path& data_dir);
// Removes what a previous run left in the folder (a run that ended without cleaning up).
void clear_ssh_secrets(const std::filesystem::path& data_dir);

class SshSecretFiles {
public:
    struct Secrets {
        std::optional<std::string> private_key;
        std::optional<std::string> password;
        std::optional<std::string> passphrase;
    };
    // Writes what `secrets` holds into a new directory under `root` (see ssh_secrets_root), and
    // wipes the texts it was given. Throws velk::Error; nothing is left behind then.
    static std::unique_ptr<SshSecretFiles> create(const std::filesystem::path& root, Secrets& secrets);
    // Removes the directory and everything in it.
    ~SshSecretFiles();
    SshSecretFiles(const SshSecretFiles&) = delete;
    SshSecretFiles& operator=(const SshSecretFiles&) = delete;

    // The key file, when a private key was given.
    std::optional<std::string> key_file() const;
    // SSH_ASKPASS and SSH_ASKPASS_REQUIRE=force when a password or passphrase was given; empty
    // otherwise (ssh then asks in the terminal).
    std::map<std::string, std::string> askpass_env() const;

private:
    explicit SshSecretFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path dir_;
    bool has_key_ = false;
    bool has_askpass_ = false;
};

}  // namespace velk::ssh
