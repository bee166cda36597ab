// The node rules, with a scripted cluster link standing in for the peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "daemon/rpc/node_routing.hpp"
#include "daemon/rpc/notes_replies.hpp"
#include "rpc/dispatch_test_support.hpp"
#include "support/test_support.hpp"

namespace velk::test {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using rpc::decode_client_message;
using rpc::encode_server_message;

// Builds the text a peer answers with: a JSON array of encoded server messages, in the order
// given. An empty vector gives "[]", which is still a valid list.
std::string reply_array(const std::vector<wire::ServerMessage>& replies) {
    std::string out = "[";
    for (std::size_t i = 0; i < replies.size(); ++i) out += (i ? "," : "") + encode_server_message(replies[i]);
    return out + "]";
}

// Spells an id as 32 upper-case hex digits without hyphens. It names the same UUID as to_string()
// but differs as text, so a test can tell whether ids are compared parsed or as strings, and
// whether a reply repeats the client's spelling.
std::string hex32(const Uuid& id) {
    std::string s = id.to_string();
    s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// --- the rules themselves

TEST(NodeRules, TaskRule) {
    StandaloneClusterLink standalone;
    FakeClusterLink clustered;
    const Uuid other = Uuid::new_v4();
    using Kind = rpc::TaskTarget::Kind;
    // Outside a cluster a text that names no node runs here; a node that is not this one never does.
    EXPECT_EQ(rpc::resolve_task_target(standalone, Uuid(), std::string("x")).kind, Kind::local);
    // The second argument is this node's own id, nil here, so naming the nil id means this node.
    EXPECT_EQ(rpc::resolve_task_target(standalone, Uuid(), Uuid().to_string()).kind, Kind::local);
    // A well-formed foreign id is remote even without a cluster. The rule only classifies the
    // target; it does not ask whether the target can be reached.
    EXPECT_EQ(rpc::resolve_task_target(standalone, Uuid(), other.to_string()).kind, Kind::remote);
    // The comparison is with the own id passed in, not with the nil id as such.
    EXPECT_EQ(rpc::resolve_task_target(standalone, other, other.to_string()).kind, Kind::local);
    EXPECT_EQ(rpc::resolve_task_target(clustered, clustered.own, std::nullopt).kind, Kind::local);
    // The same text that runs locally on a standalone daemon is invalid here, since a clustered
    // node could otherwise run a task meant for a mistyped peer.
    EXPECT_EQ(rpc::resolve_task_target(clustered, clustered.own, std::string("x")).kind, Kind::invalid);
    // Ids are compared after parsing: bare upper-case hex, braces and the urn:uuid: prefix are all
    // accepted spellings.
    EXPECT_EQ(rpc::resolve_task_target(clustered, clustered.own, hex32(clustered.own)).kind, Kind::local);
    EXPECT_EQ(rpc::resolve_task_target(clustered, clustered.own, "{" + clustered.own.to_string() + "}").kind,
              Kind::local);
    auto remote = rpc::resolve_task_target(clustered, clustered.own, "urn:uuid:" + other.to_string());
    EXPECT_EQ(remote.kind, Kind::remote);
    // The target holds the parsed id, without the prefix it was sent with.
    EXPECT_EQ(remote.node, other);
}

TEST(NodeRules, TargetNodeRuleAndLabel) {
    StandaloneClusterLink standalone;
    FakeClusterLink clustered;
    const Uuid other = Uuid::new_v4();
    // With no node named, the request stays here and the label falls back to a fixed word, because
    // a standalone daemon has no cluster id to show.
    auto s = rpc::resolve_host_target(standalone, Uuid(), std::nullopt);
    EXPECT_FALSE(s.remote);
    EXPECT_EQ(s.label, "standalone");
    EXPECT_FALSE(rpc::resolve_host_target(standalone, Uuid(), Uuid()).remote);
    // As with tasks, a foreign id counts as remote outside a cluster too.
    EXPECT_EQ(rpc::resolve_host_target(standalone, Uuid(), other).remote, other);
    auto own = rpc::resolve_host_target(clustered, clustered.own, clustered.own);
    EXPECT_FALSE(own.remote);
    EXPECT_EQ(own.label, clustered.own.to_string());
    // The label is this node's id whether or not the request named it.
    EXPECT_EQ(rpc::resolve_host_target(clustered, clustered.own, std::nullopt).label, clustered.own.to_string());
    EXPECT_EQ(rpc::resolve_host_target(clustered, clustered.own, other).remote, other);
}

TEST(NodeRules, NotesRule) {
    StandaloneClusterLink standalone;
    FakeClusterLink clustered;
    using Kind = rpc::NotesTarget::Kind;
    EXPECT_EQ(rpc::resolve_notes_target(standalone, Uuid(), std::nullopt).kind, Kind::local);
    // Notes are stricter than tasks: outside a cluster an explicit node is refused, even when the
    // text is a well-formed UUID.
    auto refused = rpc::resolve_notes_target(standalone, Uuid(), clustered.own.to_string());
    EXPECT_EQ(refused.kind, Kind::refused);
    EXPECT_EQ(refused.refusal, "cannot route Notes to an explicit node while this daemon is not clustered");
    // Bad text shares the refused kind with the standalone case, so the two are told apart by the
    // refusal text alone.
    auto invalid = rpc::resolve_notes_target(clustered, clustered.own, std::string("x"));
    EXPECT_EQ(invalid.kind, Kind::refused);
    EXPECT_EQ(invalid.refusal, "invalid node_id: expected a UUID");
    EXPECT_EQ(rpc::resolve_notes_target(clustered, clustered.own, hex32(clustered.own)).kind, Kind::local);
    EXPECT_EQ(rpc::resolve_notes_target(clustered, clustered.own, Uuid::new_v4().to_string()).kind, Kind::remote);
}

// --- notes pre-routing

TEST(NotesRouting, InvalidNodeIdOnAClusteredNode) {
    DispatchHarness h;
    // Puts the daemon in a cluster whose link is the fake one; h.fake then records what would have
    // gone to peers.
    h.cluster();
    auto sent = h.run(wire::ClientMessage(cm::ListNotes{.node_id = "x"}));
    ASSERT_EQ(sent.size(), 1u);
    auto* e = sent[0].get_if<sm::NoteError>();
    ASSERT_TRUE(e) << sent[0].kind_name();
    EXPECT_EQ(e->message, "invalid node_id: expected a UUID");
    // The error repeats the id as the client sent it, although it does not parse.
    EXPECT_EQ(e->node_id, "x");
    // A list request carries neither a path nor a request id, so the error must leave both unset
    // rather than send empty strings.
    EXPECT_FALSE(e->path);
    EXPECT_FALSE(e->request_id);
    // The refusal comes before any forwarding.
    EXPECT_TRUE(h.fake->calls.empty());
}

TEST(NotesRouting, ExplicitNodeOnAStandaloneDaemonIsRefusedInTheRequestsFamily) {
    DispatchHarness h;
    // A sync request is answered with its own result type, not a NoteError. The failure sits in
    // the error field, the direction is copied from the request and both counts stay zero.
    auto sent = h.run(wire::ClientMessage(cm::SyncNotes{.direction = wire::NotesSyncDirection::Pull, .node_id = "n1"}));
    ASSERT_EQ(sent.size(), 1u);
    auto* r = sent[0].get_if<sm::NotesSyncResult>();
    ASSERT_TRUE(r) << sent[0].kind_name();
    EXPECT_EQ(r->error, "cannot route Notes to an explicit node while this daemon is not clustered");
    EXPECT_EQ(r->direction, wire::NotesSyncDirection::Pull);
    EXPECT_EQ(r->pulled, 0u);
    EXPECT_EQ(r->pushed, 0u);
    EXPECT_EQ(r->node_id, "n1");
    // No sync took place, so there is no time to report.
    EXPECT_FALSE(r->last_sync_unix);
}

TEST(NotesRouting, ForwardedToTheNamedNodeWithoutItsNodeId) {
    DispatchHarness h;
    auto& cluster = h.cluster();
    const Uuid peer = Uuid::new_v4();
    cluster.answer = [](const FakeClusterLink::Call&) {
        sm::NoteContent c;
        // Deliberately different from the peer's id, to show that the label is replaced on the way
        // back.
        c.node_id = "the peer's own label";
        c.path = "a.md";
        c.content = "hello";
        return reply_array({wire::ServerMessage(c)});
    };
    auto sent = h.run(wire::ClientMessage(cm::ReadNote{.path = "a.md", .node_id = peer.to_string()}));

    ASSERT_EQ(cluster.calls.size(), 1u);
    // The text id from the request reaches the link as a parsed UUID, together with a 30 s limit.
    EXPECT_EQ(cluster.calls[0].target, peer);
    EXPECT_EQ(cluster.calls[0].timeout, std::chrono::seconds(30));
    // The payload is an ordinary encoded client message. Its node id is removed, so the receiving
    // node resolves it as a local request instead of routing it again; the other fields must
    // survive.
    auto forwarded = decode_client_message(cluster.calls[0].payload);
    ASSERT_TRUE(forwarded.get_if<cm::ReadNote>());
    EXPECT_FALSE(forwarded.get_if<cm::ReadNote>()->node_id);
    EXPECT_EQ(forwarded.get_if<cm::ReadNote>()->path, "a.md");

    ASSERT_EQ(sent.size(), 1u);
    auto* content = sent[0].get_if<sm::NoteContent>();
    ASSERT_TRUE(content) << sent[0].kind_name();
    EXPECT_EQ(content->node_id, peer.to_string());  // the node as the client named it
    EXPECT_EQ(content->content, "hello");
}

TEST(NotesRouting, ForwardFailuresBecomeNoteErrors) {
    struct Case {
        std::function<std::string(const FakeClusterLink::Call&)> answer;
        std::string message;
    };
    // Three ways to fail: the link throws, the answer is JSON but not a list, and the peer itself
    // reports a generic error. The first gains a prefix, the second gets a fixed text, and the
    // third passes on the peer's own words.
    std::vector<Case> cases{
        {[](const FakeClusterLink::Call&) -> std::string {
             throw Error("forwarded request to peer timed out after 30s");
         },
         "failed to reach target node: forwarded request to peer timed out after 30s"},
        {[](const FakeClusterLink::Call&) { return std::string("{\"not\":\"a list\"}"); },
         "invalid response from peer node"},
        {[](const FakeClusterLink::Call&) { return reply_array({rpc::error_message("vault is locked")}); },
         "vault is locked"},
    };
    for (auto& c : cases) {
        DispatchHarness h;
        h.cluster().answer = c.answer;
        const std::string peer = Uuid::new_v4().to_string();
        // The rename sets every field the error can echo, so the checks below can show that the
        // context comes from the request and not from the peer's answer.
        auto sent = h.run(
            wire::ClientMessage(cm::RenameNote{.from = "a.md", .to = "b.md", .request_id = "r7", .node_id = peer}));
        ASSERT_EQ(sent.size(), 1u) << c.message;
        auto* e = sent[0].get_if<sm::NoteError>();
        ASSERT_TRUE(e) << sent[0].kind_name();
        EXPECT_EQ(e->message, c.message);
        EXPECT_EQ(e->node_id, peer);
        // A rename has two paths; the error names the source.
        EXPECT_EQ(e->path, "a.md");
        EXPECT_EQ(e->request_id, "r7");
    }
}

TEST(NotesRouting, OwnNodeRunsHereAndTheReplyCarriesTheIdAsSent) {
    DispatchHarness h;
    auto& cluster = h.cluster();
    // The own id in another spelling: it has to be recognised as this node, yet come back
    // unchanged.
    const std::string as_sent = hex32(cluster.own);
    auto sent = h.run(wire::ClientMessage(cm::ReadNote{.path = "x/y.md", .node_id = as_sent}));
    // Nothing was sent to a peer, so the error below comes from this node's own handler.
    EXPECT_TRUE(cluster.calls.empty());
    ASSERT_EQ(sent.size(), 1u);
    auto* e = sent[0].get_if<sm::NoteError>();
    ASSERT_TRUE(e) << sent[0].kind_name();
    EXPECT_EQ(e->node_id, as_sent);
    EXPECT_EQ(e->path, "x/y.md");
}

TEST(NotesRouting, ErrorReplyOfEachFamily) {
    const std::optional<std::string> node = std::string("n");
    // The reply type and its context fields follow from the request alone; the node and the text
    // are the same for each request below.
    auto reply = [&](wire::ClientMessage m) { return rpc::notes_error_reply(m, node, "boom"); };

    auto list = reply(wire::ClientMessage(cm::ListNotes{}));
    ASSERT_TRUE(list.get_if<sm::NoteError>());
    EXPECT_FALSE(list.get_if<sm::NoteError>()->path);

    // A request without a request id gives an error without one, while the path is still filled
    // in.
    auto write = reply(wire::ClientMessage(cm::WriteNote{.path = "p"}));
    EXPECT_EQ(write.get_if<sm::NoteError>()->path, "p");
    EXPECT_FALSE(write.get_if<sm::NoteError>()->request_id);

    auto create = reply(wire::ClientMessage(cm::CreateFolder{.path = "d", .request_id = "r"}));
    EXPECT_EQ(create.get_if<sm::NoteError>()->path, "d");
    EXPECT_EQ(create.get_if<sm::NoteError>()->request_id, "r");

    // As with a rename, the source path is reported and the destination is left out.
    auto copy = reply(wire::ClientMessage(cm::CopyNote{.from = "f", .to = "t", .request_id = "r"}));
    EXPECT_EQ(copy.get_if<sm::NoteError>()->path, "f");

    // A search has no path to name, so the request id is what ties the error to it.
    auto search = reply(wire::ClientMessage(cm::SearchNotes{.query = "q", .request_id = "r"}));
    EXPECT_FALSE(search.get_if<sm::NoteError>()->path);
    EXPECT_EQ(search.get_if<sm::NoteError>()->request_id, "r");

    // Settings requests have an error type of their own, which also carries the node id.
    auto settings = reply(wire::ClientMessage(cm::GetNotesSettings{}));
    ASSERT_TRUE(settings.get_if<sm::NotesSettingsError>());
    EXPECT_EQ(settings.get_if<sm::NotesSettingsError>()->node_id, "n");

    // The S3 test has no separate error type: a failure is its normal result with ok false and the
    // text in message.
    auto s3 = reply(wire::ClientMessage(cm::TestNotesS3{}));
    ASSERT_TRUE(s3.get_if<sm::NotesS3TestResult>());
    EXPECT_FALSE(s3.get_if<sm::NotesS3TestResult>()->ok);
    EXPECT_EQ(s3.get_if<sm::NotesS3TestResult>()->message, "boom");

    // A request outside the notes family falls back to the generic error.
    EXPECT_EQ(error_text(reply(wire::ClientMessage(wire::ClientMessage::Kind::ListProjects))), "boom");
}

TEST(NotesRouting, StampingReplacesTheHandlersNodeId) {
    sm::NoteList list;
    list.node_id = "filled in by the handler";
    wire::ServerMessage m(list);
    // Stamping with no id clears the field rather than keeping what the handler wrote. A request
    // that named no node thus gets a reply that names none.
    rpc::stamp_notes_reply_node_id(m, std::nullopt);
    EXPECT_FALSE(m.get_if<sm::NoteList>()->node_id);
}

// --- tasks

TEST(TaskRouting, InvalidNodeIdOnlyMattersInACluster) {
    DispatchHarness standalone;
    // "x" is not a UUID, but outside a cluster it does not stop the request from being handled
    // here.
    auto local = standalone.run(wire::ClientMessage(cm::GetTask{.task_id = Uuid::new_v4(), .node_id = "x"}));
    ASSERT_EQ(local.size(), 1u);
    // Reached this node's scheduler, which the harness does not start.
    EXPECT_EQ(error_text(local[0]), "the task scheduler is not running");

    DispatchHarness clustered;
    clustered.cluster();
    // The same request is turned away before it reaches either the scheduler or a peer.
    auto refused = clustered.run(wire::ClientMessage(cm::GetTask{.task_id = Uuid::new_v4(), .node_id = "x"}));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(error_text(refused[0]), "invalid node_id: expected a UUID");
    EXPECT_TRUE(clustered.fake->calls.empty());
}

TEST(TaskRouting, RemoteRepliesArriveInOrderOrAsOneError) {
    DispatchHarness h;
    auto& cluster = h.cluster();
    const Uuid peer = Uuid::new_v4();
    const Uuid task = Uuid::new_v4();
    // Two replies show that task routing relays the whole list in order; host requests keep just
    // the last one.
    cluster.answer = [](const FakeClusterLink::Call&) {
        return reply_array({rpc::error_message("first"), rpc::error_message("second")});
    };
    auto sent = h.run(wire::ClientMessage(cm::TriggerTask{.task_id = task, .node_id = peer.to_string()}));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(error_text(sent[0]), "first");
    EXPECT_EQ(error_text(sent[1]), "second");
    // The task id survives forwarding while the node id is dropped, so the peer takes the task as
    // its own.
    auto forwarded = decode_client_message(cluster.calls.at(0).payload);
    EXPECT_EQ(forwarded.get_if<cm::TriggerTask>()->task_id, task);
    EXPECT_FALSE(forwarded.get_if<cm::TriggerTask>()->node_id);

    // A new answer replaces the script for the next run on the same harness; earlier calls stay
    // recorded.
    cluster.answer = [](const FakeClusterLink::Call&) -> std::string {
        throw Error("peer disconnected before responding");
    };
    sent = h.run(wire::ClientMessage(cm::TriggerTask{.task_id = task, .node_id = peer.to_string()}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(error_text(sent[0]), "failed to reach target node: peer disconnected before responding");

    // Text cut off inside the array cannot be parsed, and the client gets one fixed error without
    // parser detail.
    cluster.answer = [](const FakeClusterLink::Call&) { return std::string("[{\"type\":"); };
    sent = h.run(wire::ClientMessage(cm::TriggerTask{.task_id = task, .node_id = peer.to_string()}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(error_text(sent[0]), "invalid response from peer node");
}

// --- host requests

TEST(HostRouting, ForwardFailuresAnswerInTheFamilyOfTheRequest) {
    DispatchHarness h;
    auto& cluster = h.cluster();
    const Uuid peer = Uuid::new_v4();
    // This failure stays in force for the next three requests, so the reply types differ because
    // of the request and not because of the fault.
    cluster.answer = [](const FakeClusterLink::Call&) -> std::string {
        throw Error("forwarded request to peer timed out after 30s");
    };

    // No path is given here, and the error reports it as an empty string rather than leaving it
    // out.
    auto list = h.run(wire::ClientMessage(cm::FsList{.node_id = peer}));
    ASSERT_EQ(list.size(), 1u);
    auto* fs_error = list[0].get_if<sm::FsError>();
    ASSERT_TRUE(fs_error) << list[0].kind_name();
    EXPECT_EQ(fs_error->node_id, peer.to_string());
    EXPECT_EQ(fs_error->path, "");
    EXPECT_EQ(fs_error->message, "failed to reach peer node: forwarded request to peer timed out after 30s");

    // Chunk reads have their own error type, whose request id lets the client match it to the
    // chunk it asked for.
    auto chunk = h.run(wire::ClientMessage(cm::FsReadChunk{.request_id = "c1", .path = "/x", .node_id = peer}));
    ASSERT_EQ(chunk.size(), 1u);
    ASSERT_TRUE(chunk[0].get_if<sm::FsChunkError>()) << chunk[0].kind_name();
    EXPECT_EQ(chunk[0].get_if<sm::FsChunkError>()->request_id, "c1");
    EXPECT_EQ(chunk[0].get_if<sm::FsChunkError>()->node_id, peer.to_string());

    // Moves are answered with the action error, again matched by request id.
    auto move = h.run(wire::ClientMessage(cm::FsMove{.from = "/a", .to = "/b", .request_id = "m1", .node_id = peer}));
    ASSERT_EQ(move.size(), 1u);
    ASSERT_TRUE(move[0].get_if<sm::FsActionError>()) << move[0].kind_name();
    EXPECT_EQ(move[0].get_if<sm::FsActionError>()->request_id, "m1");

    // An empty list parses, so it is not an invalid response. A host request still needs one reply
    // to relay, hence a message of its own.
    cluster.answer = [](const FakeClusterLink::Call&) { return std::string("[]"); };
    auto empty = h.run(wire::ClientMessage(cm::FsReadText{.path = "/etc/hostname", .node_id = peer}));
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].get_if<sm::FsError>()->message, "peer returned no message");
    EXPECT_EQ(empty[0].get_if<sm::FsError>()->path, "/etc/hostname");

    cluster.answer = [](const FakeClusterLink::Call&) { return std::string("nonsense"); };
    auto garbled = h.run(wire::ClientMessage(cm::FsTree{.path = "/t", .node_id = peer}));
    ASSERT_EQ(garbled.size(), 1u);
    // rfind with position 0 matches at the start only. The rest of the message is parser detail,
    // so the test does not pin it.
    EXPECT_EQ(garbled[0].get_if<sm::FsError>()->message.rfind("invalid response from peer: ", 0), 0u)
        << garbled[0].get_if<sm::FsError>()->message;
}

TEST(HostRouting, OnlyTheLastReplyOfThePeerIsRelayedAndTheRequestLosesItsNodeId) {
    DispatchHarness h;
    auto& cluster = h.cluster();
    const Uuid peer = Uuid::new_v4();
    // The peer sends two replies, but a host request has one answer: the first is discarded and
    // the last is passed on.
    cluster.answer = [](const FakeClusterLink::Call&) {
        return reply_array({rpc::error_message("dropped"), rpc::error_message("relayed")});
    };
    auto sent = h.run(wire::ClientMessage(cm::FsDelete{.path = "/tmp/x", .request_id = "d", .node_id = peer}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(error_text(sent[0]), "relayed");
    auto forwarded = decode_client_message(cluster.calls.at(0).payload);
    ASSERT_TRUE(forwarded.get_if<cm::FsDelete>());
    // With its node id gone, the request is local to the peer that receives it.
    EXPECT_FALSE(forwarded.get_if<cm::FsDelete>()->node_id);
    EXPECT_EQ(forwarded.get_if<cm::FsDelete>()->path, "/tmp/x");
}

TEST(HostRouting, LocalListingCarriesTheNodeLabel) {
    TempDir dir;
    write_file(dir.path() / "a.txt", "x");
    // Runs the same listing outside and inside a cluster. Both name this node by its own id, so
    // both are served locally and differ just in the label.
    for (bool clustered : {false, true}) {
        DispatchHarness h;
        std::string label = "standalone";
        std::optional<Uuid> named = Uuid();  // the id a daemon outside a cluster is shown under
        if (clustered) {
            // cluster() has to run before h.fake is read, since it sets the fake link up.
            label = h.cluster().own.to_string();
            named = h.fake->own;
        }
        auto sent = h.run(wire::ClientMessage(cm::FsList{.path = dir.path().string(), .node_id = named}));
        ASSERT_EQ(sent.size(), 1u);
        auto* result = sent[0].get_if<sm::FsListResult>();
        ASSERT_TRUE(result) << sent[0].kind_name() << " " << error_text(sent[0]);
        // The label is not always the id sent: a standalone daemon named by the nil id answers as
        // "standalone".
        EXPECT_EQ(result->node_id, label);
        ASSERT_EQ(result->entries.size(), 1u);
        EXPECT_EQ(result->entries[0].name, "a.txt");
        // The recorded calls are looked at only in the pass that set up the fake link.
        if (clustered) {
            EXPECT_TRUE(h.fake->calls.empty());
        }
    }
}

// --- host diagnostics

TEST(DiagnosticsRouting, ServedHereUnlessAnotherNodeIsNamed) {
    DispatchHarness standalone;
    // The label a standalone daemon shows is accepted as a node id, although it is not a UUID.
    auto users = standalone.run(wire::ClientMessage(cm::ListOsUsers{.node_id = "standalone"}));
    ASSERT_EQ(users.size(), 1u);
    ASSERT_TRUE(users[0].get_if<sm::OsUserList>()) << error_text(users[0]);
    EXPECT_EQ(users[0].get_if<sm::OsUserList>()->node_id, "standalone");
    // A well-formed foreign id is not served here by mistake: it is routed, and fails because
    // there is no cluster to carry it.
    auto elsewhere = standalone.run(wire::ClientMessage(cm::ListOsUsers{.node_id = Uuid::new_v4().to_string()}));
    ASSERT_EQ(elsewhere.size(), 1u);
    EXPECT_EQ(error_text(elsewhere[0]), "failed to reach peer node: not in a cluster - cannot target another node");

    DispatchHarness clustered;
    auto& cluster = clustered.cluster();
    // Text that does not parse is served here rather than refused, unlike tasks and notes in a
    // cluster. The own id in another spelling is served here too.
    for (std::string id : {std::string("x"), hex32(cluster.own)}) {
        auto here = clustered.run(wire::ClientMessage(cm::ListOsUsers{.node_id = id}));
        ASSERT_EQ(here.size(), 1u);
        ASSERT_TRUE(here[0].get_if<sm::OsUserList>()) << error_text(here[0]);
        // The reply carries this node's id in its usual form, not the text as sent; notes replies
        // do the opposite.
        EXPECT_EQ(here[0].get_if<sm::OsUserList>()->node_id, cluster.own.to_string());
    }
    EXPECT_TRUE(cluster.calls.empty());
}

TEST(DiagnosticsRouting, ForwardedDaemonLogKeepsItsLineCount) {
    DispatchHarness h;
    auto& cluster = h.cluster();
    const Uuid peer = Uuid::new_v4();
    // The lambda holds peer by reference, which works because peer outlives each run that uses it.
    cluster.answer = [&](const FakeClusterLink::Call&) {
        return reply_array({wire::ServerMessage(sm::DaemonLog{peer.to_string(), {"l1", "l2"}})});
    };
    auto sent = h.run(wire::ClientMessage(cm::GetDaemonLog{.lines = 2, .node_id = peer.to_string()}));
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].get_if<sm::DaemonLog>()) << error_text(sent[0]);
    EXPECT_EQ(sent[0].get_if<sm::DaemonLog>()->node_id, peer.to_string());
    auto forwarded = decode_client_message(cluster.calls.at(0).payload);
    // The line count must reach the peer, or it would not know how much log to return.
    EXPECT_EQ(forwarded.get_if<cm::GetDaemonLog>()->lines, 2u);
    EXPECT_FALSE(forwarded.get_if<cm::GetDaemonLog>()->node_id);

    // Diagnostics have no error type of their own here, so a failed forward comes back as the
    // generic error.
    cluster.answer = [](const FakeClusterLink::Call&) -> std::string {
        throw Error("forwarded request to peer timed out after 30s");
    };
    sent = h.run(wire::ClientMessage(cm::ListOsUsers{.node_id = peer.to_string()}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(error_text(sent[0]), "failed to reach peer node: forwarded request to peer timed out after 30s");

    // Valid JSON that is not a list is refused as well. The text is fixed, without the parser
    // detail that file requests add.
    cluster.answer = [](const FakeClusterLink::Call&) { return std::string("{}"); };
    sent = h.run(wire::ClientMessage(cm::GetDaemonLog{.node_id = peer.to_string()}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(error_text(sent[0]), "invalid response from peer node");
}

}  // namespace
}  // namespace velk::test
