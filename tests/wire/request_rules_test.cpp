// The rules the router and the connection read of a request kind, as the schema gives them: what
// the forwarding log calls it, where input is written, which output goes before a history, what a
// spawn starts and the caps of a message's size; and a handler's answer, typed by its kind.
#include <gtest/gtest.h>

#include <string_view>
#include <type_traits>

#include "wire/answer.hpp"
#include "wire/messages.hpp"
#include "wire/request_rules.hpp"

namespace velk::wire {
namespace {

using K = ClientMessageKind;
namespace sm = server_message;

TEST(RequestRules, TheForwardingLogNamesItsKindsAndCallsTheOthersOther) {
    struct Case {
        K kind;
        std::string_view label;
    };
    const Case cases[] = {
        {K::Attach, "attach"},
        {K::Detach, "detach"},
        {K::SendInput, "send_input"},
        {K::KillSession, "kill_session"},
        {K::ClaimSession, "claim_session"},
        {K::SendPtyInput, "send_pty_input"},
        {K::ResizePty, "resize_pty"},
        {K::GetSessionHistory, "get_session_history"},
        {K::GetSessionHistoryPage, "get_session_history_page"},
        {K::SaveSessionFile, "other"},
        {K::SubscribeOutput, "other"},
        {K::ListProjects, "other"},
    };
    for (const auto& c : cases) EXPECT_EQ(client_message_log_label(c.kind), c.label) << client_message_name(c.kind);
}

TEST(RequestRules, EachKindDeclaresItsRoutersRules) {
    struct Case {
        K kind;
        bool writes_input, flushes_output, reads_own_records;
        Spawned spawns;
    };
    const Case cases[] = {
        {K::SendInput, true, false, false, Spawned::none},
        {K::SendPtyInput, true, false, false, Spawned::none},
        {K::ResizePty, false, false, false, Spawned::none},
        {K::GetSessionHistory, false, true, false, Spawned::none},
        {K::GetSessionHistoryPage, false, true, false, Spawned::none},
        {K::ExportSession, false, false, false, Spawned::none},
        {K::ListTasks, false, false, true, Spawned::none},
        {K::GetNotesSettings, false, false, true, Spawned::none},
        {K::ListProjects, false, false, false, Spawned::none},
        {K::NewSession, false, false, false, Spawned::session},
        {K::CreateTeam, false, false, false, Spawned::team},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(client_message_name(c.kind));
        EXPECT_EQ(client_message_writes_input(c.kind), c.writes_input);
        EXPECT_EQ(client_message_flushes_output(c.kind), c.flushes_output);
        EXPECT_EQ(client_message_reads_own_records(c.kind), c.reads_own_records);
        EXPECT_EQ(client_message_route(c.kind).spawns, c.spawns);
    }
}

TEST(RequestRules, TheSizeCapsAreTheSchemas) {
    struct Case {
        K kind;
        std::uint64_t bytes;
        bool base64;
    };
    const Case cases[] = {
        {K::FsUpload, 26214400, true},    {K::UploadProjectFile, 26214400, true},
        {K::UploadNote, 26214400, true},  {K::SaveSessionFile, 10485760, true},
        {K::FsWriteText, 1048576, false}, {K::WriteProjectFile, 1048576, false},
        {K::WriteNote, 1048576, false},
    };
    for (const auto& c : cases) {
        const auto cap = client_message_size_cap(c.kind);
        ASSERT_TRUE(cap) << client_message_name(c.kind);
        EXPECT_EQ(cap->bytes, c.bytes) << client_message_name(c.kind);
        EXPECT_EQ(cap->base64, c.base64) << client_message_name(c.kind);
    }
    EXPECT_FALSE(client_message_size_cap(K::SendInput));
    EXPECT_EQ(client_message_cap_bytes(K::SendInput), 0u);
}

// What a kind declares is all its answer takes: the others do not compile.
template <K kind, typename Reply>
constexpr bool answers_with() {
    return std::is_constructible_v<Answer<kind>, Reply>;
}

TEST(RequestRules, AnAnswerTakesOnlyTheRepliesItsKindDeclares) {
    static_assert(answers_with<K::ListProjects, sm::ProjectList>());
    static_assert(answers_with<K::ListProjects, sm::Error>());  // what any request may be answered
    static_assert(!answers_with<K::ListProjects, sm::TaskList>());
    static_assert(answers_with<K::WriteNote, sm::NoteWriteConflict>());
    static_assert(answers_with<K::WriteNote, sm::NoteError>());  // its error reply
    static_assert(answers_with<K::AbortTaskMove, sm::TaskMoveFailed>());
    static_assert(answers_with<K::SaveAgentDoc, sm::AgentDocError>());
    static_assert(answers_with<K::DaemonSelfUpdateFromUrl, sm::DaemonUpdateAck>());
    static_assert(!answers_with<K::SendChatMessage, sm::ChatUpdated>());  // replies=none
    // An answer of a kind whose every reply another declares is that one's too.
    static_assert(std::is_constructible_v<Answer<K::GitPush>, Answer<K::GitCommit>>);
    static_assert(!std::is_constructible_v<Answer<K::GitStatus>, Answer<K::GitCommit>>);

    Answer<K::DeleteProject> answer = sm::SessionKilled{};
    answer.send(sm::ProjectDeleted{});
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0].kind(), ServerMessageKind::SessionKilled);
    EXPECT_TRUE(answer.get_if<sm::ProjectDeleted>());
    EXPECT_EQ(std::move(answer).messages().size(), 2u);
}

}  // namespace
}  // namespace velk::wire
