// The live table's small operations: lookups, attachments, recent output text, settings.
#include "session_fixture.hpp"
#include "util/error.hpp"

namespace velk::test {
namespace {

class Table : public SessionFixture {
protected:
    // A local session with the given history lines and no process.
    Uuid add_lines(std::vector<std::string> lines) {
        wire::SessionSnapshot s;
        s.info.id = Uuid::new_v4();
        s.output_history = std::move(lines);
        s.node_id = Uuid::new_v4();
        run(manager_->mirrors().apply_replicated(s));
        return s.info.id;
    }
};

TEST_F(Table, UnknownIdsFailWithTheirId) {
    const Uuid id = Uuid::new_v4();
    try {
        manager_->lookups().get_session(id);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "session " + id.to_string() + " not found");
    }
    EXPECT_FALSE(manager_->lookups().is_local_live_session(id));
    EXPECT_FALSE(manager_->lookups().output_text(id, 10));
    EXPECT_THROW(manager_->attachments()->attach(id), Error);
    EXPECT_THROW(manager_->subscribe_output(id), Error);
    EXPECT_THROW(manager_->lookups().output_ring_since(id, 0), Error);
}

TEST_F(Table, AttachAndDetachCountWithoutGoingBelowZero) {
    auto info = start_shell();
    auto attached = [&] { return manager_->lookups().get_session(info.id)->info().attached_clients; };
    manager_->attachments()->detach(info.id);
    EXPECT_EQ(attached(), 0u);
    manager_->attachments()->attach(info.id);
    manager_->attachments()->attach(info.id);
    EXPECT_EQ(attached(), 2u);
    manager_->attachments()->detach(info.id);
    EXPECT_EQ(attached(), 1u);
}

TEST_F(Table, OutputTextCutsOnCharacterBoundaries) {
    auto whole = add_lines({"__VELK_RESIZE__:80x24", "abc", "def"});
    EXPECT_EQ(manager_->lookups().output_text(whole, 6), "abcdef");
    EXPECT_EQ(manager_->lookups().output_text(whole, 0), "\n\u2026\n");
    EXPECT_FALSE(manager_->lookups().output_text(add_lines({"__VELK_RESIZE__:1x1"}), 100));

    // A quarter of the allowance from the start, the rest from the end, never half a character:
    // "a" "é" 10 x "b" "é" is 15 bytes; with 8 the head would end inside the first "é".
    EXPECT_EQ(manager_->lookups().output_text(add_lines({"a\u00e9bbbbbbbbbb\u00e9"}), 8), "a\n\u2026\nbbbb\u00e9");
    // "bb" "é" 7 x "b" is 11 bytes; with 10 the tail would start inside the "é".
    EXPECT_EQ(manager_->lookups().output_text(add_lines({"bb\u00e9bbbbbbb"}), 10), "bb\n\u2026\nbbbbbbb");
}

TEST_F(Table, OpenRouterKeyLeavesTheBaseEnvironment) {
    for (const auto& [value, kept] :
         std::vector<std::pair<std::string, std::optional<std::string>>>{{" sk-1 ", " sk-1 "}, {"  ", std::nullopt}}) {
        sessions::SessionManagerSettings settings;
        settings.base_session_env = {{"OPENROUTER_API_KEY", value}};
        auto m = sessions::SessionManager::create(runtime_.executor(), settings);
        EXPECT_EQ(m->settings().openrouter_key(), kept);
        m->settings().set_openrouter_key(std::nullopt);
        EXPECT_FALSE(m->settings().openrouter_key());
    }
}

TEST_F(Table, OwnershipSetHoldsEachIdOnce) {
    const Uuid id = Uuid::new_v4();
    manager_->ownership().own(id);
    manager_->ownership().own(id);
    EXPECT_EQ(manager_->ownership().live_owned()->size(), 1u);
    manager_->ownership().disown(id);
    manager_->ownership().disown(id);
    EXPECT_TRUE(manager_->ownership().live_owned()->size() == 0);
}

TEST_F(Table, KeystrokesForASessionWithoutTerminalMarkItDeadOnce) {
    sessions::SpawnRequest r;
    r.working_dir = work_.string();
    r.mode = wire::SessionMode::Sdk;
    auto info = run(manager_->spawner().spawn_session(std::move(r)));
    claim(info.id, "conn");
    auto rx = manager_->subscribe_output(info.id);
    for (int i = 0; i < 2; ++i) {
        try {
            run(manager_->input().send_pty_input(info.id, "x", "conn"));
            FAIL();
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "session " + info.id.to_string() + " has no active PTY process");
        }
    }
    auto frame = rx.try_recv();
    ASSERT_EQ(frame.status, RecvStatus::ok);
    EXPECT_TRUE(frame.value->control);
    EXPECT_EQ(frame.value->data(),
              "__STATUS__:{\"type\":\"session_killed\",\"session_id\":\"" + info.id.to_string() + "\"}");
    EXPECT_EQ(rx.try_recv().status, RecvStatus::empty);  // only the first report publishes
    EXPECT_FALSE(manager_->lookups().is_local_live_session(info.id));
}

}  // namespace
}  // namespace velk::test
