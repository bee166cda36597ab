// Which forwarded requests skip the wait for the changes before them: only those that read what
// this node alone keeps, told from the type the encoder writes first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/cluster/parts/forwarded_dispatch.hpp"
#include "wire/messages.hpp"

namespace velk::cluster {
namespace {

namespace cm = wire::client_message;

TEST(ForwardedDispatch, OnlyReadsOfTheNodesOwnRecordsSkipTheWait) {
    const Uuid task = Uuid::new_v4();
    struct Case {
        const char* what;
        std::string payload;
        bool own_read;
    };
    const std::vector<Case> cases{
        {"its tasks", wire::encode_client_message(wire::ClientMessage(wire::ClientMessage::Kind::ListTasks)), true},
        {"a task's runs", wire::encode_client_message(wire::ClientMessage(cm::ListTaskRuns{task, std::nullopt})), true},
        {"a note", wire::encode_client_message(wire::ClientMessage(cm::ReadNote{"a.md", std::nullopt})), true},
        {"its notes settings", wire::encode_client_message(wire::ClientMessage(cm::GetNotesSettings{})), true},
        {"a search of its notes",
         wire::encode_client_message(wire::ClientMessage(cm::SearchNotes{"x", "r1", std::nullopt})), true},
        {"a change to a note",
         wire::encode_client_message(wire::ClientMessage(cm::WriteNote{"a.md", "x", std::nullopt, std::nullopt})),
         false},
        {"a change to a task", wire::encode_client_message(wire::ClientMessage(cm::UpdateTask{task})), false},
        {"a session, which peers' changes touch",
         wire::encode_client_message(wire::ClientMessage(cm::KillSession{Uuid::new_v4()})), false},
        {"the type not first", R"({"node_id":null,"type":"list_tasks"})", false},
        {"a longer type that begins alike", R"({"type":"list_tasks_and_more"})", false},
        {"not an object", "[]", false},
        {"a type no kind has", R"({"type":"no_such_request"})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(reads_only_own_records(c.payload), c.own_read) << c.what << ": " << c.payload;
}

// The kind of a request however its writer spaced it or ordered its members: what the size of
// its answer is told from. A tag that needs reading (written with escapes) is no kind known here.
TEST(ForwardedDispatch, AForwardedRequestsKindIsFoundWhereverItsWriterPutIt) {
    struct Case {
        const char* what;
        std::string payload;
        std::string kind;
    };
    const std::vector<Case> cases{
        {"as the encoder writes it", wire::encode_client_message(wire::ClientMessage(cm::FsReadBinary{"/a", {}})),
         "fs_read_binary"},
        {"spaced", R"({ "type" : "fs_read_binary", "path": "/a"})", "fs_read_binary"},
        {"last", R"({"path":"/a","node_id":null,"type":"fs_read_binary"})", "fs_read_binary"},
        {"behind nested values and escaped quotes",
         R"({"a":{"b":[1,{"type":"list_tasks"}],"c":"x\"}y"},"n":-1.5e3,"t":true,"type":"export_session"})",
         "export_session"},
        {"lines between", "{\n\t\"path\": \"/a\",\r\n\t\"type\": \"fs_read_text\"\n}", "fs_read_text"},
        {"a tag with escapes", R"({"type":"fs_read_bin\u0061ry"})", ""},
        {"a type no kind has", R"({"path":"/a","type":"no_such_request"})", ""},
        {"no type", R"({"path":"/a"})", ""},
        {"cut short", R"({"path":"/a","typ)", ""},
        {"not an object", R"(["type","fs_read_binary"])", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(forwarded_kind(c.payload), c.kind) << c.what << ": " << c.payload;
}

}  // namespace
}  // namespace velk::cluster
