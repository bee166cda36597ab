#pragma once
// A daemon's configuration holds its secrets and names the programs it runs, and its data
// directory holds its database, log and keys: neither is used where another account could change
// it, as sshd refuses a key file others control. For a daemon run as root that is any account but
// root owning, or being able to write, the file or folder or a folder above it (outside a sticky
// folder of root's, as /tmp is); for any other daemon, an account but root and its own owning one.
#include <filesystem>

namespace velk {

// Throw velk::Error, one line naming the path, the entry another account could change, who that
// is and what to do.
void refuse_others_config_file(const std::filesystem::path& config_file);
void refuse_others_data_dir(const std::filesystem::path& data_dir);
// Both, for the installation this process's command line names (--config, or the default one).
void refuse_others_installation();

}  // namespace velk
