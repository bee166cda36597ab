#include "daemon/config/journal_values.hpp"

#include <algorithm>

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

json::Value canonical_journal_value(json::Value value) {
    if (value.kind() == json::Kind::Array) {
        for (auto& element : value.as_array()) element = canonical_journal_value(std::move(element));
    } else if (value.kind() == json::Kind::Object) {
        auto& members = value.as_object();
        for (auto& m : members) m.value = canonical_journal_value(std::move(m.value));
        // std::string compares bytes as unsigned char: UTF-8 byte order.
        std::stable_sort(members.begin(), members.end(),
                         [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    }
    return value;
}

}  // namespace velk
