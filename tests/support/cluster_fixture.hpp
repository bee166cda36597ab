#pragma once
// Several real velkd processes in one cluster on loopback. Each node has its own installation
// (config.toml and data dir under a TempDir), client port and peer port; nodes list each other as
// peers on distinct loopback addresses (127.0.0.2, 127.0.0.3, ...), share one cluster token and
// keep multicast discovery off the machine's networks (VelkdProcess does that).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/held_process.hpp"
#include "support/peer_frames.hpp"
#include "support/test_support.hpp"
#include "support/tls_cert.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "util/uuid.hpp"

namespace velk::test {

class TestCluster {
public:
    struct Options {
        int nodes = 3;
        std::string token = "cluster-test-token";  // the clients' token, on every node
        std::string cluster_token = "cluster-test-shared-secret";
        // Top-level config.toml text for every node (before its [cluster] table), e.g. "[agents.claude]...".
        std::string extra_config;
        // Peers every node dials besides the other nodes ("host:port").
        std::vector<std::string> extra_peers;
        // Whether the nodes list each other as peers.
        bool linked = true;
        // Per node, the nodes it lists as peers instead of every other one (when linked).
        std::vector<std::vector<int>> peers_of;
        // false: plain daemons with no [cluster] table (to be joined by adoption); implies not linked.
        bool clustered = true;
        // Whether each node's client port listens on its own loopback address (`peer_host`), and
        // with it its peer port.
        bool bind_own_address = false;
        // Whether each node advertises its own address (`advertise_addresses`).
        bool advertise_own_address = false;
        // Whether every node listens on the same client port and the same peer port (each on its
        // own address, with `bind_own_address`), as one host with an address per member would.
        bool same_ports = false;
        // Top-level config.toml text of node i alone, after `extra_config`.
        std::vector<std::string> node_config;
        // Per node, the cluster token it starts with instead of `cluster_token` (when not empty):
        // a member of a cluster of its own, until it is adopted.
        std::vector<std::string> cluster_token_of;
        // Whether every node serves TLS on both its ports, each with a certificate of its own
        // (Node::cert), which its clients here trust alone.
        bool tls = false;
        std::map<std::string, std::string> env;
        std::vector<std::string> unset_env;
        // The installation's folder inside the node's TempDir ("" for the TempDir itself).
        std::string installation;
        std::string binary;  // the executable to run instead of the built velkd
    };

    struct Node {
        std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
        Uuid id = Uuid::new_v4();
        int peer_port = free_loopback_port();
        std::string peer_host;  // the loopback address the other nodes dial
        std::unique_ptr<VelkdProcess> process;
        std::optional<SelfSignedCert> cert;  // with `tls`
        // The process that serves once the one started here replaced itself (a restart it was
        // asked for, as an adoption asks): nobody's child here, held from follow_replacement()
        // until the node is started or stopped again.
        HeldProcess replacement;
        std::string peer_address() const { return peer_host + ":" + std::to_string(peer_port); }
    };

    TestCluster();
    explicit TestCluster(Options options);
    // Stops every node; when the current test failed, prints each node's log first.
    ~TestCluster();
    TestCluster(const TestCluster&) = delete;
    TestCluster& operator=(const TestCluster&) = delete;

    // Starts every node, the last first so that each dials peers already up, and waits until all
    // are healthy and linked; false (with a test failure) otherwise.
    bool start_all(std::chrono::milliseconds deadline = std::chrono::seconds(90));
    // Starts node i: its first start writes its config; later ones run the same installation,
    // with `env` added to its environment. Does not wait.
    void start(int i, const std::map<std::string, std::string>& env = {});
    // Stops node i (SIGTERM) and returns its exit status.
    std::optional<int> stop(int i);
    // Stops node i, starts it again (with `env`), and waits until it is healthy and every node is linked.
    bool restart(int i, const std::map<std::string, std::string>& env = {});

    // Waits until another process has replaced node i's and serves, and holds it: from then on
    // signal(), running(), wait_exit(), stop() and log_text() are that process's.
    bool follow_replacement(int i, std::chrono::milliseconds deadline = std::chrono::seconds(90));
    // Node i's serving process (its replacement when one is held), signalled; false when it has ended.
    bool signal(int i, int sig);
    bool running(int i) const;
    bool wait_exit(int i, std::chrono::milliseconds deadline);
    // What node i's serving process logged: its stderr, or a replacement's log file.
    std::string log_text(int i) const;
    // Whether node i answers /health now (over TLS with `tls`).
    bool healthy(int i) const;

    // Whether node i answers /health.
    bool wait_healthy(int i, std::chrono::milliseconds deadline = std::chrono::seconds(60));
    // Whether every running node sees every other running node.
    bool wait_linked(std::chrono::milliseconds deadline = std::chrono::seconds(90));
    // Node i's count of connected peers, from its /metrics (-1 when it does not answer).
    int peers_connected(int i) const;
    bool wait_peers(int i, int count, std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

    int size() const { return static_cast<int>(nodes_.size()); }
    Node& node(int i) { return *nodes_.at(i); }
    VelkdProcess& process(int i) { return *node(i).process; }
    const Options& options() const { return options_; }
    // The config.toml text node i starts with.
    std::string config_of(int i) const;
    // A client of node i, authenticated with the cluster's token.
    std::unique_ptr<WsTestClient> client(int i, const std::string& name = "test");
    // The same, speaking through the codec.
    std::unique_ptr<TypedClient> typed_client(int i, const std::string& name = "test");
    // Every node's log, for failure messages.
    std::string logs() const;

private:
    Options options_;
    int client_port_ = 0;  // every node's, with `same_ports` (else each gets its own)
    std::vector<std::unique_ptr<Node>> nodes_;
};

// The count a daemon's /metrics gives for its connected peers (-1 when it does not answer).
int peers_connected(const VelkdProcess& process, const std::string& token);

// A member id above any a daemon draws for itself: between the two, the daemon's choice of
// connection holds, and the member is the one to follow it.
Uuid id_above_every_node();

// A peer link of the test's own on a node's peer port, admitted as member `id` with the cluster's
// token (a test failure when the hello is refused): the test then speaks for that member.
std::unique_ptr<WsTestClient> fake_peer(int peer_port, const std::string& cluster_token,
                                        const Uuid& id = Uuid::new_v4());
// Two heartbeats on such a link, as a member's link beats: from then on the node judges the link
// by its silence as it judges a member's (a link that never beats is judged by its messages).
void beat_as_a_member(WsTestClient& link);
// Keeps such a link talking and reading (answering pings) while it lives, as a member's does: a
// link that says nothing for a few seconds is closed as dead, and on a busy host a test's own
// steps meanwhile can take that long. The link is this object's to read until it goes; with
// `Reads::test`, it only talks, and the test reads the link itself.
class KeepAlive {
public:
    enum class Reads { here, test };
    explicit KeepAlive(WsTestClient& link, Reads reads = Reads::here);
    ~KeepAlive();
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::thread thread_;
};
// Sends `request` (a ClientMessage's JSON) over such a link as a forwarded request and returns the
// payload of its answer (the JSON array of the node's replies); empty when none comes.
std::string forward_as_peer(WsTestClient& peer, const std::string& request);
// The same with the replies decoded strictly (a test failure for one the codec does not read
// exactly); `request` as text for a test about what a peer may send that is no message.
std::vector<wire::ServerMessage> forwarded_replies(WsTestClient& peer, const wire::ClientMessage& request);
std::vector<wire::ServerMessage> forwarded_replies(WsTestClient& peer, const std::string& request);

// The forwarded_response to request `id` on `link`, reading past others for up to `deadline`,
// with `between` called after each second that brought none (a link kept talking, say).
std::optional<wire::peer_message::ForwardedResponse> forwarded_response(WsTestClient& link, const Uuid& id,
                                                                        std::chrono::seconds deadline,
                                                                        const std::function<void()>& between = {});

// Resets every established connection to or from either port, as a network that drops them
// makes them end (`ss -K`, for root on a kernel that allows it).
void reset_peer_connections(int port_a, int port_b);

// Makes the wall clock of a daemon that preloads the tests' clock shim with VELK_TEST_CLOCK_FILE
// `file` run `offset` from the machine's from now on (the file is made when absent, and written in
// place: the daemon maps it).
void set_clock_offset(const std::filesystem::path& file, std::chrono::seconds offset);

}  // namespace velk::test
