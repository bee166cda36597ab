#pragma once
// Carries out a prepared migration journal step by step, recording each step before and after
// it runs, and rolls everything back when a step fails.
#include "daemon/migration/migration_actions.hpp"

namespace velk::migration {

void execute_migration(const MigrationPaths& paths, const MigrationActions& actions);

}  // namespace velk::migration
