// What a session token may make the daemon keep or send on: each text's cap, and the budget of
// a team (chat, session) over the window.
#include <gtest/gtest.h>

#include "daemon/rpc/scoped_writes.hpp"
#include "wire/messages.hpp"

namespace velk::rpc::scoped_writes_test {
namespace {

namespace cm = wire::client_message;
using Clock = ScopedWriteBudget::Clock;

const Uuid kOwn = Uuid::parse("5d8a6c1e-2b3f-4a7d-9e0c-1f2a3b4c5d6e");
const Uuid kTeam = Uuid::parse("0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f");
const Uuid kChat = Uuid::parse("7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
// A scope holds the session, then its team, then its chat. This one belongs to a team and to no
// chat, so its writes count against the team.
const SessionScope kMember{kOwn, kTeam, std::nullopt};

// A request whose one text (named as the refusal names it) is `size` bytes long.
struct Text {
    // The refusal starts with this name, as in "rename_chat title of 300 bytes exceeds its limit
    // of 256 bytes".
    std::string field;
    // The greatest size in bytes that is still admitted; one byte more is refused.
    std::uint64_t cap;
    // Builds the request around a given text and leaves its other counted texts empty, so the
    // bytes counted for the message are those of this text alone.
    std::function<wire::ClientMessage(std::string)> with;
};

// One row for each capped text. A request with several of them, such as assign, has a row for
// each, because every text has its own cap and its own name in the refusal.
std::vector<Text> capped_texts() {
    // Takes a setter for one field and returns the function that builds the whole message, so the
    // assign rows differ only in the field they fill. The update helper below does the same for
    // update_team.
    auto assign = [](auto set) {
        return [set](std::string t) {
            cm::Assign m;
            m.team_id = kTeam;
            set(m, std::move(t));
            return wire::ClientMessage(std::move(m));
        };
    };
    auto update = [](auto set) {
        return [set](std::string t) {
            cm::UpdateTeam m;
            m.team_id = kTeam;
            set(m, std::move(t));
            return wire::ClientMessage(std::move(m));
        };
    };
    return {
        {"relay_team_message payload", 65536,
         [](std::string t) {
             return wire::ClientMessage(cm::RelayTeamMessage{kTeam, kOwn, {}, t});
         }},
        {"assign prompt", 65536, assign([](cm::Assign& m, std::string t) { m.prompt = std::move(t); })},
        {"assign worker_name", 256, assign([](cm::Assign& m, std::string t) { m.worker_name = std::move(t); })},
        {"assign working_dir", 4096, assign([](cm::Assign& m, std::string t) { m.working_dir = std::move(t); })},
        {"assign role", 256, assign([](cm::Assign& m, std::string t) { m.role = std::move(t); })},
        {"assign agent model", 256, assign([](cm::Assign& m, std::string t) {
             // The model is not a field of the request itself but sits inside the agent variant,
             // and its cap has to reach it there.
             m.agent = wire::team_agent::Codex{std::nullopt, std::move(t)};
         })},
        {"handoff prompt", 65536,
         [](std::string t) {
             cm::Handoff m;
             m.prompt = std::move(t);
             return wire::ClientMessage(std::move(m));
         }},
        {"spawn_worker name", 256,
         [](std::string t) {
             cm::SpawnWorker m;
             m.name = std::move(t);
             return wire::ClientMessage(std::move(m));
         }},
        {"spawn_worker working_dir", 4096,
         [](std::string t) {
             cm::SpawnWorker m;
             m.working_dir = std::move(t);
             return wire::ClientMessage(std::move(m));
         }},
        {"report_worker_result result", 65536,
         [](std::string t) {
             cm::ReportWorkerResult m;
             m.result = std::move(t);
             return wire::ClientMessage(std::move(m));
         }},
        {"update_team summary", 16384, update([](cm::UpdateTeam& m, std::string t) { m.summary = std::move(t); })},
        {"update_team leader_instructions", 16384,
         update([](cm::UpdateTeam& m, std::string t) { m.leader_instructions = std::move(t); })},
        {"update_team worker_instructions", 16384,
         update([](cm::UpdateTeam& m, std::string t) { m.worker_instructions = std::move(t); })},
        {"refresh_team_leader carryover", 16384,
         [](std::string t) {
             return wire::ClientMessage(cm::RefreshTeamLeader{kTeam, t});
         }},
        {"team_merge target_branch", 256,
         [](std::string t) {
             cm::TeamMerge m;
             m.target_branch = std::move(t);
             return wire::ClientMessage(std::move(m));
         }},
        {"rename_chat title", 256,
         [](std::string t) {
             return wire::ClientMessage(cm::RenameChat{kChat, t});
         }},
        {"set_session_attention reason", 256,
         [](std::string t) {
             return wire::ClientMessage(cm::SetSessionAttention{kOwn, true, t, std::nullopt});
         }},
        {"set_session_attention prompt", 4096,
         [](std::string t) {
             return wire::ClientMessage(cm::SetSessionAttention{kOwn, true, std::nullopt, t});
         }},
        {"save_session_file filename", 255,
         [](std::string t) {
             return wire::ClientMessage(cm::SaveSessionFile{kOwn, "r", t, {}});
         }},
    };
}

TEST(ScopedWrites, EachTextHasACapFittingItsUse) {
    for (const auto& t : capped_texts()) {
        // Exactly at the cap is admitted, and the next check counts that same text in full. One
        // byte over is refused with both sizes in the message.
        EXPECT_EQ(scoped_text_refusal(t.with(std::string(t.cap, 'x'))), std::nullopt) << t.field;
        EXPECT_EQ(scoped_write_bytes(t.with(std::string(t.cap, 'x'))), t.cap) << t.field;
        // value_or turns a missing refusal into "<admitted>", so a failure shows readable text in
        // place of an empty optional.
        EXPECT_EQ(scoped_text_refusal(t.with(std::string(t.cap + 1, 'x'))).value_or("<admitted>"),
                  t.field + " of " + std::to_string(t.cap + 1) + " bytes exceeds its limit of " +
                      std::to_string(t.cap) + " bytes for a session token");
        // A message whose texts are all at their caps, even escaped, is read whole; a larger
        // one is refused from its head.
        const std::string tag(wire::client_message_tag(t.with("").kind()));
        // This request has no limit by type, as its file bytes fall under a cap of their own; the
        // next test checks that.
        if (tag == "save_session_file") continue;
        const auto limit = scoped_message_limits().of(tag);
        ASSERT_TRUE(limit) << tag;
        EXPECT_GE(*limit, 6 * t.cap) << t.field;
    }
}

TEST(ScopedWrites, ReadsAndKeystrokesKeepNothingAndAFilesBytesKeepTheirOwnCap) {
    // None of these has a size to charge or a limit by type, not even the 1 MiB of keystrokes.
    const std::vector<wire::ClientMessage> reads{
        cm::GetTeamRoster{kTeam}, cm::SendPtyInput{kOwn, std::string(1 << 20, 'x'), {}}, cm::SendInput{kOwn, "x", {}},
        cm::ListChatContext{kChat}, cm::GetTeamInbox{kTeam, kOwn, {}}};
    for (const auto& m : reads) {
        EXPECT_EQ(scoped_write_bytes(m), std::nullopt) << wire::client_message_tag(m.kind());
        EXPECT_FALSE(scoped_message_limits().of(wire::client_message_tag(m.kind())))
            << wire::client_message_tag(m.kind());
    }
    // A file's bytes count against the budget; their cap is the one every sender has.
    const wire::ClientMessage file = cm::SaveSessionFile{kOwn, "r", "a.png", std::vector<std::uint8_t>(5 << 20)};
    EXPECT_EQ(scoped_text_refusal(file), std::nullopt);
    // 5 MiB of content plus the 5 bytes of "a.png", 5242885 in all. The request id "r" is not
    // counted.
    EXPECT_EQ(scoped_write_bytes(file), (5u << 20) + 5);
    EXPECT_FALSE(scoped_message_limits().of("save_session_file"));
    // The refusal needs just the type and the size, not the parsed message, so it can be given
    // before the body is read.
    EXPECT_EQ(scoped_message_limits().refusal("rename_chat", 1u << 20).value_or("<admitted>"),
              "message too large for a session token: rename_chat of 1048576 bytes exceeds its limit of " +
                  std::to_string(*scoped_message_limits().of("rename_chat")) + " bytes");
}

TEST(ScopedWrites, ATeamsWritesShareOneBudgetOverTheWindow) {
    ScopedWriteBudget budget;
    // Times are passed to charge(), so the test moves through the ten minutes without sleeping.
    const auto t0 = Clock::now();
    const std::string count_refusal = "too many writes from session tokens of team " + kTeam.to_string() +
                                      ": at most 200 requests or 16777216 bytes in 10 minutes";
    // Two members of one team (a worker holds a token of its own) draw on the same budget.
    const SessionScope worker{Uuid::new_v4(), kTeam, std::nullopt};
    // Even turns charge the worker and odd ones kMember, 1 ms apart. Together they use up all 200
    // requests, the first at t0 and the last at t0 + 199 ms.
    for (std::size_t i = 0; i < kScopedWritesPerWindow; ++i)
        ASSERT_EQ(budget.charge(i % 2 ? kMember : worker, 10, t0 + std::chrono::milliseconds(i)), std::nullopt) << i;
    EXPECT_EQ(budget.charge(kMember, 10, t0 + std::chrono::seconds(1)).value_or("<admitted>"), count_refusal);
    // A write of no bytes is refused as well: the number of requests is a limit of its own.
    EXPECT_EQ(budget.charge(worker, 0, t0 + std::chrono::seconds(2)).value_or("<admitted>"), count_refusal);
    // Other teams, chats and sessions have budgets of their own.
    EXPECT_EQ(budget.charge({kOwn, Uuid::new_v4(), std::nullopt}, 10, t0), std::nullopt);
    EXPECT_EQ(budget.charge({kOwn, std::nullopt, kChat}, 10, t0), std::nullopt);
    EXPECT_EQ(budget.charge({Uuid::new_v4(), std::nullopt, std::nullopt}, 10, t0), std::nullopt);
    // The window slides: the first write leaves it ten minutes after it was made.
    EXPECT_NE(budget.charge(kMember, 10, t0 + kScopedWriteWindow - std::chrono::milliseconds(1)), std::nullopt);
    // At exactly ten minutes the write made at t0 has left the window and frees one place. The
    // refused attempts above took none, or this one would be refused too.
    EXPECT_EQ(budget.charge(kMember, 10, t0 + kScopedWriteWindow), std::nullopt);
    // The place is taken again, and the second write, made at t0 + 1 ms, is still inside the
    // window.
    EXPECT_NE(budget.charge(kMember, 10, t0 + kScopedWriteWindow), std::nullopt);
}

TEST(ScopedWrites, BytesAreBudgetedAsWellAsRequests) {
    ScopedWriteBudget budget;
    const auto t0 = Clock::now();
    const SessionScope chat_agent{kOwn, std::nullopt, kChat};
    // This charge and the next fill the byte budget exactly, which is still allowed. One more byte
    // is refused, although just two of the 200 requests have been used.
    EXPECT_EQ(budget.charge(chat_agent, kScopedBytesPerWindow - 100, t0), std::nullopt);
    EXPECT_EQ(budget.charge(chat_agent, 100, t0), std::nullopt);
    EXPECT_EQ(budget.charge(chat_agent, 1, t0).value_or("<admitted>"),
              "too many writes from session tokens of chat " + kChat.to_string() +
                  ": at most 200 requests or 16777216 bytes in 10 minutes");
    // A refused write is not charged.
    EXPECT_EQ(budget.charge(chat_agent, 1, t0 + kScopedWriteWindow), std::nullopt);
}

TEST(ScopedWrites, ARefusalIsTheRequestsOwnError) {
    ScopedWriteBudget budget;
    // Refused for the length of its title, before the budget matters: 300 bytes against a cap of
    // 256.
    auto refused = scoped_write_refusal(cm::RenameChat{kChat, std::string(300, 't')}, kMember, budget);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(refused->get_if<wire::server_message::Error>());
    EXPECT_EQ(refused->get_if<wire::server_message::Error>()->message,
              "rename_chat title of 300 bytes exceeds its limit of 256 bytes for a session token");
    // A refused file is answered with the error type of that request, carrying its session and
    // request id so the sender can match it to the upload.
    refused = scoped_write_refusal(cm::SaveSessionFile{kOwn, "req-1", std::string(300, 'f'), {}}, kMember, budget);
    ASSERT_TRUE(refused);
    const auto* file = refused->get_if<wire::server_message::SessionFileError>();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->session_id, kOwn);
    EXPECT_EQ(file->request_id, "req-1");
    // A read is never charged, an admitted write is.
    EXPECT_EQ(scoped_write_refusal(cm::GetTeamRoster{kTeam}, kMember, budget), std::nullopt);
    // All 200 writes are admitted, so the two requests refused above for their length were not
    // charged.
    for (std::size_t i = 0; i < kScopedWritesPerWindow; ++i)
        ASSERT_EQ(scoped_write_refusal(cm::RelayTeamMessage{kTeam, kOwn, {}, "hi"}, kMember, budget), std::nullopt)
            << i;
    // The 201st write in the window is refused, while the read after it still passes with the
    // budget used up.
    EXPECT_TRUE(scoped_write_refusal(cm::RelayTeamMessage{kTeam, kOwn, {}, "hi"}, kMember, budget));
    EXPECT_EQ(scoped_write_refusal(cm::GetTeamRoster{kTeam}, kMember, budget), std::nullopt);
}

}  // namespace
}  // namespace velk::rpc::scoped_writes_test
