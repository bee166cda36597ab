#pragma once
// The command line of the system's `ssh` client for one saved connection.
#include <optional>
#include <string>
#include <vector>

#include "wire/ssh.hpp"

namespace velk::ssh {

// "-p PORT", an identity for key_file ("-i PATH") or for a stored key written to `key_file`
// ("-i FILE -o IdentitiesOnly=yes"), "-tt", the extra arguments, "--", "USER@HOST", and, for a
// non-blank remote_dir, a remote command that starts the login shell there. Throws when the
// port is 0 or the host or user begins with "-", so no saved field can become an option.
std::vector<std::string> build_ssh_args(const wire::SshConnection& connection,
                                        const std::optional<std::string>& key_file = std::nullopt);

// "cd '<dir>' && exec \"${SHELL:-sh}\" -l", each quote of the directory written '\''.
std::string remote_shell_command(const std::string& remote_dir);

}  // namespace velk::ssh
