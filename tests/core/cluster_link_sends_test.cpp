// What the domains tell the members goes out through the link's one typed send: each message as
// its kind's payload, in the words peers of older versions read, by the send the kind's class
// allows; and an action asked of a member waits for the acknowledgement its caller names.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/notes/peer_notes_sync.hpp"
#include "daemon/sessions/peer_session_messages.hpp"
#include "daemon/update/peer_update.hpp"
#include "support/run_awaitable.hpp"
#include "wire/messages.hpp"
#include "wire/notes.hpp"
#include "wire/update.hpp"

namespace velk {
namespace {

using K = wire::PeerMessageKind;
namespace pm = wire::peer_message;

const Uuid kPeer = Uuid::parse("aaaaaaaa-0000-4000-8000-0000000000a1");
const Uuid kSession = Uuid::parse("bbbbbbbb-0000-4000-8000-0000000000b2");

// Each send as it reached the untyped door: which door, to whom, and the text it goes out as.
class RecordingLink final : public ClusterLink {
public:
    struct Sent {
        std::string door;
        std::optional<Uuid> peer;
        std::string text;
        bool operator==(const Sent&) const = default;
        friend void PrintTo(const Sent& s, std::ostream* out) {
            *out << s.door << " " << (s.peer ? s.peer->to_string() : "-") << " " << s.text;
        }
    };
    std::vector<Sent> sent;
    std::vector<PeerAsk> asks;
    PeerAck answer{true, "restarting"};

    bool send_to_peer(const Uuid& peer, const wire::PeerMessage& message) override {
        sent.push_back({"peer", peer, wire::serialize_peer_message(message)});
        return true;
    }
    bool broadcast_to_peers(const wire::PeerMessage& message) override {
        sent.push_back({"all", std::nullopt, wire::serialize_peer_message(message)});
        return true;
    }
    bool broadcast_lossy_to_peers(const wire::PeerMessage& message) override {
        sent.push_back({"lossy", std::nullopt, wire::serialize_peer_message(message)});
        return true;
    }
    boost::asio::awaitable<PeerAck> ask_peer(Uuid peer, wire::PeerMessage action, PeerAsk ask) override {
        sent.push_back({"ask", peer, wire::serialize_peer_message(action)});
        asks.push_back(std::move(ask));
        co_return answer;
    }
};

TEST(ClusterLinkSends, EachDomainMessageLeavesAsItsKindInTheWordsOlderPeersRead) {
    const std::string session = kSession.to_string();
    wire::SharedNotesConfig notes;
    notes.bucket = "team-notes";
    notes.updated_at = 5;
    wire::RemoteUpdateSettings update;
    update.manifest_url = "https://updates.invalid/manifest.json";
    const struct {
        const char* what;
        std::function<void(RecordingLink&)> send;
        RecordingLink::Sent expected;
    } cases[] = {
        {"a claim",
         [](RecordingLink& l) { sessions::tell_session_claimed(l, kSession, "desk", "c1"); },
         {"all", std::nullopt,
          R"({"type":"peer_session_claimed","session_id":")" + session + R"(","claimed_by":"desk","claim_id":"c1"})"}},
        {"a released claim",
         [](RecordingLink& l) { sessions::tell_claim_released(l, kSession); },
         {"all", std::nullopt,
          R"({"type":"peer_session_claimed","session_id":")" + session + R"(","claimed_by":null})"}},
        {"a size",
         [](RecordingLink& l) { sessions::tell_session_resized(l, kSession, 120, 40); },
         {"all", std::nullopt,
          R"({"type":"peer_session_resized","session_id":")" + session + R"(","cols":120,"rows":40})"}},
        {"keystrokes for the owner",
         [](RecordingLink& l) {
             l.send<K::PeerSendPtyInput>(kPeer, {kSession, "ls\n", "conn-1"});
         },
         {"peer", kPeer,
          R"({"type":"peer_send_pty_input","session_id":")" + session +
              R"(","data":"ls\n","connection_id":"conn-1"})"}},
        {"the notes settings",
         [&](RecordingLink& l) { notes::share_notes_settings(l, notes); },
         {"all", std::nullopt,
          R"({"type":"sync_notes_config","config":{"enabled":false,"bucket":"team-notes","endpoint":null,)"
          R"("region":null,"access_key":null,"secret_key":null,"sync_interval_secs":0,"updated_at":5}})"}},
        {"the update settings",
         [&](RecordingLink& l) { l.broadcast<K::SyncRemoteUpdateConfig>({update}); },
         {"all", std::nullopt,
          R"({"type":"sync_remote_update_config","settings":{"manifest_url":"https://updates.invalid/manifest.json",)"
          R"("channel":"semi-stable","token":null,"auto_check":true,"interval_secs":21600}})"}},
        {"the tool's version",
         [](RecordingLink& l) { l.broadcast_lossy<K::PeerCliVersionAnnounce>({"1.2.3"}); },
         {"lossy", std::nullopt, R"({"type":"peer_cli_version_announce","version":"1.2.3"})"}},
    };
    for (const auto& c : cases) {
        RecordingLink link;
        c.send(link);
        ASSERT_EQ(link.sent.size(), 1u) << c.what;
        EXPECT_EQ(link.sent[0], c.expected) << c.what << ": " << link.sent[0].door << " " << link.sent[0].text;
    }
}

// Only a kind the schema sends lossy may be shed.
template <K kind>
constexpr bool sheddable() {
    return requires(ClusterLink & link, wire::PeerMessagePayload<kind> payload) {
        link.broadcast_lossy<kind>(std::move(payload));
    };
}
static_assert(sheddable<K::PeerCliVersionAnnounce>());
static_assert(!sheddable<K::PeerSessionClaimed>());
static_assert(!sheddable<K::SyncNotesConfig>());

// The typed sends are the only public way to a peer: a message made by hand goes through none of
// the link's doors (they are the transport's), so a domain's untyped send does not compile.
template <typename Link>
constexpr bool sends_untyped() {
    return requires(Link & link, const wire::PeerMessage& m, Uuid peer, PeerAsk ask) { link.send_to_peer(peer, m); }
    || requires(Link & link, const wire::PeerMessage& m) { link.broadcast_to_peers(m); }
    || requires(Link & link, const wire::PeerMessage& m) { link.broadcast_lossy_to_peers(m); }
    || requires(Link & link, wire::PeerMessage m, Uuid peer, PeerAsk ask) { link.ask_peer(peer, m, ask); };
}
static_assert(!sends_untyped<ClusterLink>());
static_assert(!sends_untyped<StandaloneClusterLink>());
static_assert(!sends_untyped<const ClusterLink>());

// A peer server answers its sender only with a kind its request declares (replies= in
// peer_message.wire); any other, or any answer at all to a kind that declares none, does not
// compile.
template <K request, typename Reply>
constexpr bool answers_with() {
    return requires(const PeerReply<request>& answer, Reply reply) { answer(std::move(reply)); };
}
static_assert(answers_with<K::RestartNode, pm::RestartNodeAck>());
static_assert(answers_with<K::SubscribeProjectFiles, pm::ProjectFilesChanged>());
static_assert(answers_with<K::SetTunnelEnabled, pm::SetTunnelEnabledAck>());
static_assert(!answers_with<K::RestartNode, pm::EnableTlsAck>());
static_assert(!answers_with<K::SubscribeProjectFiles, pm::UnsubscribeProjectFiles>());
static_assert(!answers_with<K::SetTunnelEnabled, pm::RestartNodeAck>());
static_assert(!answers_with<K::PeerSessionClaimed, pm::PeerSessionClaimed>());
static_assert(!answers_with<K::RestartNode, wire::PeerMessage>());

// A typed answer leaves as the words older peers read, on the link it came from.
TEST(ClusterLinkSends, APeerServersAnswerLeavesAsItsDeclaredReply) {
    std::vector<std::string> sent;
    bool linked = true;
    PeerReply<K::EnableTls> answer([&](const wire::PeerMessage& m) {
        sent.push_back(wire::serialize_peer_message(m));
        return linked;
    });
    EXPECT_TRUE(answer(pm::EnableTlsAck{true, "certificate provisioned, restarting"}));
    linked = false;
    EXPECT_FALSE(answer(pm::EnableTlsAck{false, "velk cert failed"}));
    EXPECT_EQ(sent, (std::vector<std::string>{
                        R"({"type":"enable_tls_ack","ok":true,"message":"certificate provisioned, restarting"})",
                        R"({"type":"enable_tls_ack","ok":false,"message":"velk cert failed"})"}));
    // An answer with no link behind it (a server called outside a link) sends nothing.
    EXPECT_FALSE(PeerReply<K::EnableTls>()(pm::EnableTlsAck{true, ""}));
}

TEST(ClusterLinkSends, AnActionWaitsForTheAcknowledgementItsCallerNames) {
    auto link = std::make_shared<RecordingLink>();
    link->answer = PeerAck{true, "updated"};
    auto answer = test::run_awaitable(
        update::relay_self_update(link, kPeer, "https://updates.invalid/m.json", std::nullopt, true));
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.message, "updated");
    ASSERT_EQ(link->sent.size(), 1u);
    EXPECT_EQ(link->sent[0].door, "ask");
    EXPECT_EQ(link->sent[0].peer, kPeer);
    EXPECT_EQ(link->sent[0].text, R"({"type":"self_update_from_url","manifest_url":"https://updates.invalid/m.json",)"
                                  R"("token":null,"refresh_artifacts":true})");
    ASSERT_EQ(link->asks.size(), 1u);
    EXPECT_EQ(link->asks[0].ack, K::SelfUpdateFromUrlAck);

    link->sent.clear();
    test::run_awaitable(
        link->ask<K::RestartNode>(kPeer, {}, PeerAsk{K::RestartNodeAck, std::chrono::seconds(15), "busy", "gone"}));
    ASSERT_EQ(link->sent.size(), 1u);
    EXPECT_EQ(link->sent[0].text, R"({"type":"restart_node"})");
}

// A daemon that runs no cluster node sends nothing and refuses an action.
TEST(ClusterLinkSends, AStandaloneDaemonSendsNothingAndRefusesAnAction) {
    auto link = std::make_shared<StandaloneClusterLink>();
    EXPECT_FALSE(link->send<K::PeerSendPtyInput>(kPeer, {kSession, "x", "c"}));
    EXPECT_FALSE(link->broadcast<K::PeerSessionClaimed>({kSession, std::nullopt, std::nullopt}));
    EXPECT_THROW(test::run_awaitable(
                     link->ask<K::RestartNode>(kPeer, {}, PeerAsk{K::RestartNodeAck, std::chrono::seconds(1), "", ""})),
                 Error);
    auto answer = test::run_awaitable(
        update::relay_self_update(link, kPeer, "https://updates.invalid/m.json", std::nullopt, false));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.message, "Relay failed: not in a cluster");
}

}  // namespace
}  // namespace velk
