#pragma once
// The messages with which the migration journal's file steps report a failure. The message
// wraps the step's own error, which stays attached as the cause; it is formatted only on failure.
#include <filesystem>
#include <string>

#include "util/error.hpp"
#include "wire/json/value.hpp"

namespace velk {

enum class JournalStep {
    read_directory,     // listing the journal directory
    inspect_directory,  // reading its next entry
    inspect_entry,      // reading one entry's type
    create_temp,        // creating the temporary file (it must not exist yet)
    write_temp,
    sync_temp,
    rename,                // renaming the temporary file over the target
    lock_changed,          // renaming the lock file to its released name
    remove_released_lock,  // deleting the released lock file
};

// The step's message with its paths filled in (`second` only for `rename`: the target).
std::string journal_step_message(JournalStep step, const std::filesystem::path& first,
                                 const std::filesystem::path& second = {});

// The value with every object's members, at every depth, in ascending byte order of their keys;
// arrays keep their order and scalars stay as they are. Equal data gives equal bytes.
json::Value canonical_journal_value(json::Value value);

// Runs `fn`; a failure comes back as velk::Error(step message) caused by the original error.
template <typename Fn>
auto with_journal_step(JournalStep step, const std::filesystem::path& first, const std::filesystem::path& second,
                       Fn&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const std::exception& e) {
        throw Error::with_context(journal_step_message(step, first, second), e);
    }
}

}  // namespace velk
