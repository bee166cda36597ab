#include "daemon/config/journal_values.hpp"

namespace velk {

std::string journal_step_message(JournalStep step, const std::filesystem::path& first,
                                 const std::filesystem::path& second) {
    const std::string a = first.string();
    switch (step) {
        case JournalStep::read_directory: return "failed to read journal directory " + a;
        case JournalStep::inspect_directory: return "failed to inspect journal directory " + a;
        case JournalStep::inspect_entry: return "failed to inspect journal entry " + a;
        case JournalStep::create_temp: return "failed to create temporary journal file " + a;
        case JournalStep::write_temp: return "failed to write temporary journal file " + a;
        case JournalStep::sync_temp: return "failed to sync temporary journal file " + a;
        case JournalStep::rename: return "failed to atomically rename " + a + " to " + second.string();
        case JournalStep::lock_changed: return "journal lock " + a + " changed before it could be released";
        case JournalStep::remove_released_lock: return "failed to remove released journal lock " + a;
    }
    return a;
}

}  // namespace velk
