#pragma once
// The migration journal: an append-only directory of hash-chained record files, each holding
// one complete journal state. Readers load the newest record whose chain is intact.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/migration/journal_lock.hpp"
#include "daemon/migration/migration_records.hpp"

namespace velk::migration {

struct JournalEnvelope {
    std::uint32_t schema_version = 1;
    std::uint64_t generation = 0;
    std::optional<std::string> previous_record_sha256;
    std::string payload_sha256;
    MigrationJournal payload;
};

struct StoredJournalRecord {
    JournalEnvelope envelope;
    std::filesystem::path path;
    std::string record_sha256;
};

std::string journal_payload_sha256(const MigrationJournal& journal);
// (generation, path), highest generation first.
std::vector<std::pair<std::uint64_t, std::filesystem::path>> scan_journal_records(const std::filesystem::path& dir);
std::optional<StoredJournalRecord> load_journal(const std::filesystem::path& dir);
StoredJournalRecord append_journal_record(const std::filesystem::path& dir, const JournalLock& lock,
                                          MigrationJournal journal);

}  // namespace velk::migration
