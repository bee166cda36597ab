#include <gtest/gtest.h>

#include <system_error>

#include "daemon/config/journal_values.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"

namespace velk {
namespace {

TEST(JournalSteps, MessagesNameTheStepAndItsPaths) {
    struct Case {
        JournalStep step;
        const char* message;
    } cases[] = {
        {JournalStep::read_directory, "failed to read journal directory /j"},
        {JournalStep::inspect_directory, "failed to inspect journal directory /j"},
        {JournalStep::inspect_entry, "failed to inspect journal entry /j"},
        {JournalStep::create_temp, "failed to create temporary journal file /j"},
        {JournalStep::write_temp, "failed to write temporary journal file /j"},
        {JournalStep::sync_temp, "failed to sync temporary journal file /j"},
        {JournalStep::rename, "failed to atomically rename /j to /t"},
        {JournalStep::lock_changed, "journal lock /j changed before it could be released"},
        {JournalStep::remove_released_lock, "failed to remove released journal lock /j"},
    };
    for (const auto& c : cases) EXPECT_EQ(journal_step_message(c.step, "/j", "/t"), c.message);
}

TEST(JournalSteps, TheStepsErrorStaysTheCause) {
    try {
        with_journal_step(JournalStep::write_temp, "/j/r.tmp", {}, []() -> int {
            throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
        });
        FAIL();
    } catch (const Error& e) {
        ASSERT_EQ(e.chain().size(), 2u);
        EXPECT_EQ(e.message(), "failed to write temporary journal file /j/r.tmp");
        EXPECT_EQ(e.chain()[1], std::make_error_code(std::errc::no_space_on_device).message());
    }
    EXPECT_EQ(with_journal_step(JournalStep::sync_temp, "/x", {}, [] { return 7; }), 7);
}

std::string canonical_text(const std::string& json_text) {
    std::string out;
    json::write_value(out, canonical_journal_value(json::parse(json_text)));
    return out;
}

TEST(JournalValues, ObjectsAreSortedByKeyAtEveryDepth) {
    EXPECT_EQ(canonical_text(R"({"b":1,"a":[{"d":1,"c":2},{"f":null,"e":"x"}]})"),
              R"({"a":[{"c":2,"d":1},{"e":"x","f":null}],"b":1})");
    EXPECT_EQ(canonical_text("{}"), "{}");
    EXPECT_EQ(canonical_text("[]"), "[]");
    EXPECT_EQ(canonical_text(R"([3,1,2])"), "[3,1,2]");
    EXPECT_EQ(canonical_text(R"({"é":1,"z":2,"Z":3})"), R"({"Z":3,"z":2,"é":1})");
    EXPECT_EQ(canonical_text(R"({"n":-1.5e3,"s":"Á"})"), canonical_text(R"({"s":"Á","n":-1.5e3})"));
}

}  // namespace
}  // namespace velk
