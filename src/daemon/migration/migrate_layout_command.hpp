#pragma once
// `velkd migrate-layout`: the dry-run report (default), the helper that carries out a journal,
// and the rollback.
#include <string>
#include <vector>

namespace velk::migration {

// `args` without the program name. Returns false when this is no migrate-layout invocation;
// true when it was handled. Throws velk::Error on failure.
bool migrate_layout_command(const std::vector<std::string>& args);

}  // namespace velk::migration
