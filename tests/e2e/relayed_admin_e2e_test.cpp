// A node's name, commands and session defaults changed through another node: the answer is the
// node's own, given once it has stored the change in its config.toml, or why it could not, in the
// words of the request; a node that does not answer in the forward's time is a failure. A peer
// that serves no such request (built before it did) is sent the change as a peer message, as then.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "e2e/cluster_steps.hpp"
#include "e2e/shared_cluster.hpp"
#include "support/cluster_fixture.hpp"
#include "support/peer_frames.hpp"
#include "support/scripted_peer.hpp"
#include "support/typed_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace pm = wire::peer_message;
namespace sm = wire::server_message;
using K = wire::ServerMessage::Kind;

// A file no one may change, replace or remove (as `chattr +i` makes it) while this lives.
class Immutable {
public:
    explicit Immutable(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0 || !set(true)) why_ = std::strerror(errno);
    }
    ~Immutable() {
        if (why_.empty()) set(false);
        if (fd_ >= 0) ::close(fd_);
    }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    // Empty once the file is immutable, else why not (no such attribute on this file system, no
    // right to set it): the caller skips its test.
    const std::string& why_not() const { return why_; }

private:
    bool set(bool on) {
        int flags = 0;
        if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return false;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        return ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
    int fd_;
    std::string why_;
};

cm::UpdateNodeCommands commands_for(const Uuid& node, const std::string& name) {
    wire::NodeCommand command;
    command.name = name;
    command.program = "/bin/true";
    return cm::UpdateNodeCommands{node, {command}};
}

// The one answer to `request` on `c`: its acknowledgement or the error in its place.
wire::ServerMessage answer(TypedClient& c, const wire::ClientMessage& request, std::chrono::seconds wait = 60s) {
    c.send(request);
    auto m = c.next_matching(
        [](const wire::ServerMessage& m) { return m.kind() == K::ClusterActionAck || m.kind() == K::Error; }, wait);
    EXPECT_TRUE(m) << "no answer to " << wire::serialize_client_message(request);
    return m.value_or(wire::ServerMessage());
}

// Whether the answer acknowledges, and its text.
std::pair<bool, std::string> outcome(const wire::ServerMessage& m) {
    if (const auto* ack = m.get_if<sm::ClusterActionAck>()) return {ack->ok, ack->message};
    if (const auto* e = m.get_if<sm::Error>()) return {false, e->message};
    return {false, "no answer"};
}

class RelayedAdminE2e : public SharedClusterTest<RelayedAdminE2e> {
protected:
    static void SetUpTestSuite() {
        auto o = shared_options();
        o.nodes = 2;
        start_shared(o);
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << cluster_->logs();
    }
    static std::string config_of_b() { return read_file(node(1).process->config_path()); }
    static Uuid b() { return node(1).id; }
    std::string name_of_b() {
        auto status = ask<sm::ClusterStatus>(1, request(wire::ClientMessage::Kind::ClusterStatus));
        return status ? status->cluster.display_name.value_or("") : std::string();
    }
};

// Each change asked of B through A, with B's config.toml unchangeable and then changeable again.
TEST_F(RelayedAdminE2e, AChangeOfAnotherNodeIsAcknowledgedOnlyOnceThatNodeStoredIt) {
    auto a = connect_typed(0);
    const std::string old_name = name_of_b();
    {
        Immutable locked(node(1).process->config_path());
        if (!locked.why_not().empty())
            GTEST_SKIP() << "config.toml cannot be made immutable here: " << locked.why_not();
        const struct {
            wire::ClientMessage request;
            std::string failure;   // how the refusal begins
            std::string unstored;  // what B's config.toml does not get
        } refused[] = {
            {commands_for(b(), "relayed"),
             "failed to update node commands: failed to save config: ", "name = \"relayed\""},
            {cm::UpdateNodeDefaults{b(), "/bin/relayed-shell", std::nullopt},
             "failed to update node defaults: failed to save config: ", "/bin/relayed-shell"},
            {cm::RenameNode{b(), "charlie"}, "failed to save config: ", "charlie"},
        };
        for (const auto& r : refused) {
            auto [ok, text] = outcome(answer(*a, r.request));
            EXPECT_FALSE(ok) << wire::serialize_client_message(r.request) << ": " << text;
            EXPECT_EQ(text.rfind(r.failure, 0), 0u) << text;
            // B keeps what it had, on disk and in force.
            EXPECT_EQ(config_of_b().find(r.unstored), std::string::npos) << r.unstored;
        }
        EXPECT_EQ(name_of_b(), old_name);
    }
    // Stored by the time it is acknowledged.
    const struct {
        wire::ClientMessage request;
        std::string done;
        std::string stored;  // in B's config.toml
    } stored[] = {
        {commands_for(b(), "relayed"), "Node commands updated.", "name = \"relayed\""},
        {cm::UpdateNodeDefaults{b(), "/bin/relayed-shell", std::nullopt}, "Node defaults updated.",
         "default_pty_shell = \"/bin/relayed-shell\""},
        {cm::RenameNode{b(), "charlie"}, "Node renamed to \"charlie\"", "display_name = \"charlie\""},
    };
    for (const auto& s : stored) {
        auto [ok, text] = outcome(answer(*a, s.request));
        EXPECT_TRUE(ok) << text;
        EXPECT_EQ(text, s.done);
        EXPECT_NE(config_of_b().find(s.stored), std::string::npos) << "acknowledged before B stored " << s.stored;
    }
    EXPECT_EQ(name_of_b(), "charlie");
}

// B frozen: the changes asked of it through A fail, none is acknowledged.
TEST_F(RelayedAdminE2e, AChangeOfANodeThatDoesNotAnswerIsAFailure) {
    node(1).process->signal(SIGSTOP);
    const struct {
        wire::ClientMessage request;
        std::string failure;
    } asked[] = {
        {commands_for(b(), "frozen"), "failed to update node commands: "},
        {cm::UpdateNodeDefaults{b(), "/bin/frozen-shell", std::nullopt}, "failed to update node defaults: "},
        {cm::RenameNode{b(), "frozen"}, ""},
    };
    std::vector<std::unique_ptr<TypedClient>> clients;
    for (const auto& r : asked) {
        clients.push_back(connect_typed(0));
        clients.back()->send(r.request);
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        auto m = clients[i]->next_matching(
            [](const wire::ServerMessage& m) { return m.kind() == K::ClusterActionAck || m.kind() == K::Error; }, 90s);
        ASSERT_TRUE(m) << wire::serialize_client_message(asked[i].request);
        auto [ok, text] = outcome(*m);
        EXPECT_FALSE(ok) << text;
        EXPECT_EQ(text.rfind(asked[i].failure, 0), 0u) << text;
        EXPECT_NE(text.find("timed out"), std::string::npos) << text;
    }
    node(1).process->signal(SIGCONT);
    ASSERT_TRUE(cluster_->wait_linked());
}

// A peer that refuses such a forwarded request as one it does not serve is sent the change as a
// peer message, and the change is acknowledged once the message is queued.
class OlderPeerAdminE2e : public ScriptedPeerE2e {};

TEST_F(OlderPeerAdminE2e, APeerThatServesNoSuchRequestIsSentTheChangeAsAMessage) {
    KeepAlive talking(*peer_, KeepAlive::Reads::test);
    const Uuid peer = Uuid::parse(peer_id_);
    const struct {
        wire::ClientMessage request;
        wire::PeerMessage::Kind sent;
        std::string done;
    } cases[] = {
        {commands_for(peer, "older"), wire::PeerMessage::Kind::PeerUpdateNodeCommands, "Node commands updated."},
        {cm::UpdateNodeDefaults{peer, "/bin/older-shell", std::nullopt},
         wire::PeerMessage::Kind::PeerUpdateNodeDefaults, "Node defaults updated."},
        {cm::RenameNode{peer, "delta"}, wire::PeerMessage::Kind::PeerRenameNode, "Node renamed to \"delta\""},
    };
    for (const auto& c : cases) {
        auto client = cluster_.typed_client(0);
        client->send(c.request);
        auto forwarded = read_peer<pm::ForwardedRequest>(*peer_, 30s);
        ASSERT_TRUE(forwarded) << log();
        EXPECT_EQ(forwarded->payload, wire::serialize_client_message(c.request));
        send_peer(*peer_,
                  pm::ForwardedResponse{forwarded->request_id,
                                        R"([{"type":"error","message":"message not supported for forwarding"}])"});
        EXPECT_TRUE(read_peer(*peer_, c.sent, 30s)) << log();
        auto m = client->next_matching(
            [](const wire::ServerMessage& m) { return m.kind() == K::ClusterActionAck || m.kind() == K::Error; }, 30s);
        ASSERT_TRUE(m);
        auto [ok, text] = outcome(*m);
        EXPECT_TRUE(ok) << text;
        EXPECT_EQ(text, c.done);
    }
}

}  // namespace
}  // namespace velk::test
