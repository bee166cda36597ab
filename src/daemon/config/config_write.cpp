// Writing DaemonConfig as config.toml text: the records' key tables (config_keys.cpp) say each
// key's place and form; text the reader kept of keys no record knows goes back where it stood.
#include "daemon/config/config_text_edit.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/toml_writer.hpp"
#include "daemon/config/unknown_keys.hpp"

namespace velk {

std::string serialize_daemon_config(const DaemonConfig& c) {
    toml_write::Table t = daemon_config_table(c);
    if (!c.unknown_keys.empty()) return render_with_unknown_keys(std::move(t), c.unknown_keys);
    return toml_write::render(t);
}

}  // namespace velk
