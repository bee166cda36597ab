#pragma once
// Readies a prepared journal for the executor: the new executables and service definition,
// the target version and the list of steps.
#include "daemon/migration/migration_records.hpp"

namespace velk::migration {

// A journal in `prepared` without steps is staged here (under the journal lock); any other
// journal is left as it is.
void stage_migration(const MigrationPaths& paths);

}  // namespace velk::migration
