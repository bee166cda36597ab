/*
 * Runs a group of daemons as child processes and lets tests act as a peer towards them.
 * TestCluster lays out addresses, ports and certificates when constructed, writes a node's config
 * at its first start, then waits for /health and after that for the peer count on /metrics. A node
 * may be taken over by a new process: while `replacement` holds one, stopping, signalling and log
 * reading go to it and not to `process`. The free functions speak the peer protocol over a
 * WsTestClient link and match replies to requests by id.
 */
#include "support/cluster_fixture.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "util/http.hpp"
#include "wire/messages.hpp"

namespace velk::test {

namespace fs = std::filesystem;

namespace {

// The figure of a /metrics page, or -1 where the page has none.
int peers_connected_in(const std::string& metrics) {
    std::istringstream in(metrics);
    std::string line;
    // The blank at the end keeps longer metric names with the same beginning from matching, and
    // the match at position 0 passes over comment lines that merely mention the name.
    const std::string name = "velk_cluster_peers_connected ";
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0) return std::stoi(line.substr(name.size()));
    return -1;
}

}  // namespace

// A daemon that does not answer gives -1 just as a page without the figure does, so a caller can
// keep asking while it starts.
int peers_connected(const VelkdProcess& process, const std::string& token) {
    try {
        auto reply =
            http_request(process.port(), "GET", "/metrics", {{"Authorization", "Bearer " + token}}, process.host());
        return peers_connected_in(reply.body);
    } catch (const std::exception&) {
    }
    return -1;
}

// Every digit that the version and variant of a v4 id leave free is f, so no v4 id sorts above it.
Uuid id_above_every_node() { return Uuid::parse("ffffffff-ffff-4fff-bfff-ffffffffffff"); }

std::unique_ptr<WsTestClient> fake_peer(int peer_port, const std::string& cluster_token, const Uuid& id) {
    auto peer = admitted_peer(peer_port, cluster_token, id);
    beat_as_a_member(*peer);
    return peer;
}

std::vector<wire::ServerMessage> forwarded_replies(WsTestClient& peer, const wire::ClientMessage& request) {
    return forwarded_replies(peer, wire::serialize_client_message(request));
}
// Sends the text as it stands, so a test can also forward requests that the typed overload could
// not produce. No answer is a test failure and yields an empty list.
std::vector<wire::ServerMessage> forwarded_replies(WsTestClient& peer, const std::string& request) {
    const auto answer = forward_as_peer(peer, request);
    EXPECT_FALSE(answer.empty()) << "no forwarded_response to " << request;
    return answer.empty() ? std::vector<wire::ServerMessage>{} : decode_array_strictly(answer);
}

std::optional<wire::peer_message::ForwardedResponse> forwarded_response(WsTestClient& link, const Uuid& id,
                                                                        std::chrono::seconds deadline,
                                                                        const std::function<void()>& between) {
    // Time is counted in rounds of up to one second: a deadline of 5 s allows at most five reads.
    // A reply to another request uses up a round and is dropped; `between` runs after each round
    // without a match.
    for (auto waited = std::chrono::seconds(0); waited < deadline; waited += std::chrono::seconds(1)) {
        auto reply = read_peer<wire::peer_message::ForwardedResponse>(link, std::chrono::seconds(1));
        if (reply && reply->request_id == id) return reply;
        if (between) between();
    }
    return std::nullopt;
}

// A link that is already closed is no failure here: the exception is dropped, and the test goes on
// to its own checks.
void beat_as_a_member(WsTestClient& link) {
    try {
        link.send_pong();
        link.send_pong();
    } catch (const std::exception&) {
    }
}

// The thread runs as soon as thread_ is constructed, so mutex_, stopped_ and stop_ have to be
// declared before it. It keeps a reference to the link, which must outlive this object.
KeepAlive::KeepAlive(WsTestClient& link, Reads reads)
    : thread_([this, &link, reads] {
          std::unique_lock lock(mutex_);
          while (!stop_) {
              // Unlocked while it talks to the link, so that the destructor can set stop_ without
              // waiting for a slow send or read.
              lock.unlock();
              try {
                  send_peer(link, wire::peer_message::PeerCliVersionAnnounce{"9.9.9"});
                  // With Reads::here this thread takes in and discards what arrives, and the
                  // read's time limit paces the loop. With Reads::test the incoming messages are
                  // left to the test, and the wait below does the pacing.
                  if (reads == Reads::here) link.read(std::chrono::milliseconds(500));
              } catch (const std::exception&) {
                  // A link that fails ends the thread quietly; the destructor can still join it.
                  return;
              }
              lock.lock();
              if (reads == Reads::test)
                  stopped_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stop_; });
          }
      }) {}

KeepAlive::~KeepAlive() {
    {
        // Set under the mutex, so the change cannot fall between the thread's check of stop_ and
        // its going to sleep, where the notification would be lost.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
}

std::string forward_as_peer(WsTestClient& peer, const std::string& request) {
    const Uuid id = Uuid::new_v4();
    send_peer(peer, wire::peer_message::ForwardedRequest{id, request, 4});
    // Replies to other requests are skipped, and each read gets a new 30 seconds. An empty result
    // means that no reply came or that its payload was empty.
    for (;;) {
        auto reply = read_peer<wire::peer_message::ForwardedResponse>(peer, std::chrono::seconds(30));
        if (!reply) return {};
        if (reply->request_id == id) return reply->payload;
    }
}

TestCluster::TestCluster() : TestCluster(Options{}) {}

TestCluster::TestCluster(Options options) : options_(std::move(options)) {
    if (options_.same_ports) client_port_ = free_loopback_port();
    for (int i = 0; i < options_.nodes; ++i) {
        auto node = std::make_unique<Node>();
        node->peer_host = "127.0.0." + std::to_string(i + 2);
        if (options_.same_ports && i > 0) node->peer_port = nodes_.front()->peer_port;
        if (options_.tls)
            node->cert = make_self_signed_cert("IP:" + node->peer_host + ",IP:127.0.0.1,DNS:localhost",
                                               "velk node " + std::to_string(i));
        nodes_.push_back(std::move(node));
    }
}

TestCluster::~TestCluster() {
    // Outside a running test, as in a suite's teardown, there is no current test to ask, so a
    // failure anywhere in the program so far makes the logs print.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const bool failed =
        test ? ::testing::Test::HasFailure() : ::testing::UnitTest::GetInstance()->failed_test_count() > 0;
    if (failed) std::fprintf(stderr, "%s", logs().c_str());
    // All replacements are told to end before the first is waited for, so they shut down side by
    // side.
    for (auto& n : nodes_) n->replacement.signal(SIGTERM);
    for (auto& n : nodes_) {
        n->replacement.stop();
        if (n->process && n->process->running()) n->process->stop();
    }
}

// The order of the text matters: in TOML, keys after the [cluster] header belong to that table, so
// the token and the extra settings come before it and advertise_addresses after it.
std::string TestCluster::config_of(int i) const {
    const Node& n = *nodes_.at(i);
    std::string config = "token = \"" + options_.token + "\"\n" + options_.extra_config + "\n";
    if (i < static_cast<int>(options_.node_config.size())) config += options_.node_config[i] + "\n";
    if (!options_.clustered) return config;
    std::vector<std::string> peers;
    // An entry in peers_of replaces the full list. Without one a node names every other node: of
    // three, node 1 lists 0 and 2. Extra peers are added in either case, even when the nodes are
    // not linked.
    if (options_.linked && i < static_cast<int>(options_.peers_of.size()))
        for (int j : options_.peers_of[i]) peers.push_back(nodes_.at(j)->peer_address());
    else if (options_.linked)
        for (int j = 0; j < static_cast<int>(nodes_.size()); ++j)
            if (j != i) peers.push_back(nodes_[j]->peer_address());
    peers.insert(peers.end(), options_.extra_peers.begin(), options_.extra_peers.end());
    std::string list;
    for (const auto& p : peers) list += std::string(list.empty() ? "" : ", ") + "\"" + p + "\"";
    std::string advertised;
    if (options_.advertise_own_address) advertised = "advertise_addresses = [\"" + n.peer_address() + "\"]\n";
    // An empty entry in cluster_token_of stands for the shared token, so a test can give a token
    // of its own to one node in the middle.
    const bool own_token =
        i < static_cast<int>(options_.cluster_token_of.size()) && !options_.cluster_token_of[i].empty();
    return config + "[cluster]\nnode_id = \"" + n.id.to_string() + "\"\npeer_port = " + std::to_string(n.peer_port) +
           "\ncluster_token = \"" + (own_token ? options_.cluster_token_of[i] : options_.cluster_token) +
           "\"\npeers = [" + list + "]\n" + advertised;
}

void TestCluster::start(int i, const std::map<std::string, std::string>& env) {
    Node& n = node(i);
    // A replacement held is one that has ended: the installation runs again as this test's child.
    n.replacement = HeldProcess();
    // config_of is called at the first start only. Later starts run the same installation again,
    // with just the environment given to this call passed along.
    if (n.process) {
        n.process = VelkdProcess::same_installation(*n.process, env);
    } else {
        const fs::path installation = n.dir->path() / options_.installation;
        fs::create_directories(installation);
        VelkdProcess::Options o;
        o.extra_config = config_of(i);
        o.env = options_.env;
        // Applied after options_.env, so a variable given to this call wins over the one set for
        // the whole cluster.
        for (const auto& [k, v] : env) o.env[k] = v;
        o.unset_env = options_.unset_env;
        o.binary = options_.binary;
        if (options_.bind_own_address) o.bind = n.peer_host;
        o.port = client_port_;
        if (n.cert) {
            o.tls_cert_pem = n.cert->cert_pem;
            o.tls_key_pem = n.cert->key_pem;
        }
        n.process = std::make_unique<VelkdProcess>(installation, o);
    }
    n.process->start();
}

std::optional<int> TestCluster::stop(int i) {
    Node& n = node(i);
    if (!n.replacement) return process(i).stop();
    // For a replacement, 0 only says that it ended within 60 seconds; it is not an exit status
    // read from the process.
    const bool stopped = n.replacement.stop(std::chrono::seconds(60));
    return stopped ? std::optional<int>(0) : std::nullopt;
}

bool TestCluster::follow_replacement(int i, std::chrono::milliseconds deadline) {
    Node& n = node(i);
    // healthy() asks at the port and host of the first process, so the new one has to serve at the
    // same address to count.
    const bool ok = await_replacement(
        *n.process, n.process->pid(), n.replacement, [&] { return healthy(i); }, deadline);
    EXPECT_TRUE(ok) << "node " << i << " was not replaced by a process that serves\n" << log_text(i);
    return ok;
}

// False means that there was no process to send to: the node was never started or has ended.
bool TestCluster::signal(int i, int sig) {
    Node& n = node(i);
    if (n.replacement) return n.replacement.signal(sig);
    if (!n.process || !n.process->running()) return false;
    n.process->signal(sig);
    return true;
}

bool TestCluster::running(int i) const {
    const Node& n = *nodes_.at(i);
    if (n.replacement) return n.replacement.running();
    return n.process && n.process->running();
}

bool TestCluster::wait_exit(int i, std::chrono::milliseconds deadline) {
    Node& n = node(i);
    if (n.replacement) return n.replacement.wait_exit(deadline);
    // A node that never ran or has already ended counts as exited, so the call returns true at
    // once.
    return !n.process || !n.process->running() || n.process->wait_exit(deadline).has_value();
}

std::string TestCluster::log_text(int i) const {
    const Node& n = *nodes_.at(i);
    if (!n.process) return {};
    // The first process is read through its captured stderr; once a replacement is held, the text
    // comes from velkd.log in the data directory instead.
    if (!n.replacement) return n.process->stderr_text();
    std::ifstream in(n.process->data_dir() / "velkd.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool TestCluster::healthy(int i) const {
    const Node& n = *nodes_.at(i);
    if (!n.process) return false;
    try {
        if (!n.cert) {
            auto r = http_request(n.process->port(), "GET", "/health", {}, n.process->host());
            return r.status == 200 && r.body == "ok";
        }
        // The certificate is self-signed, so the client is given it as a root. Failures to connect
        // or verify end up as false, which lets the wait functions poll this.
        auto https = http::build_http_client().timeout(std::chrono::seconds(10)).add_root_pem(n.cert->cert_pem).build();
        auto r = https.get("https://" + n.process->host() + ":" + std::to_string(n.process->port()) + "/health");
        return r.status == 200 && r.body == "ok";
    } catch (const std::exception&) {
        return false;
    }
}

bool TestCluster::wait_healthy(int i, std::chrono::milliseconds deadline) {
    const bool ok =
        node(i).replacement ? wait_until([&] { return healthy(i); }, deadline) : process(i).wait_healthy(deadline);
    EXPECT_TRUE(ok) << "node " << i << " is not healthy\n" << log_text(i);
    return ok;
}

bool TestCluster::start_all(std::chrono::milliseconds deadline) {
    // All nodes are started before any is waited for, with node 0 last. The deadline passed in
    // covers only the linking; the health waits use their own.
    for (int i = size() - 1; i >= 0; --i) start(i);
    for (int i = 0; i < size(); ++i)
        if (!wait_healthy(i)) return false;
    return !options_.linked || !options_.clustered || wait_linked(deadline);
}

bool TestCluster::restart(int i, const std::map<std::string, std::string>& env) {
    stop(i);
    start(i, env);
    // Linking is checked for the whole cluster, so the other nodes must have noticed the return
    // too.
    return wait_healthy(i) && (!options_.linked || !options_.clustered || wait_linked());
}

int TestCluster::peers_connected(int i) const {
    const Node& n = *nodes_.at(i);
    // Qualified because the member of the same name hides the free function. The node must have
    // been started, as its process is used without a check.
    if (!n.cert) return test::peers_connected(*n.process, options_.token);
    try {
        auto https = http::build_http_client().timeout(std::chrono::seconds(10)).add_root_pem(n.cert->cert_pem).build();
        auto reply = https.get("https://" + n.process->host() + ":" + std::to_string(n.process->port()) + "/metrics",
                               {{"Authorization", "Bearer " + options_.token}});
        return peers_connected_in(reply.body);
    } catch (const std::exception&) {
    }
    return -1;
}

bool TestCluster::wait_peers(int i, int count, std::chrono::milliseconds deadline) const {
    return wait_until([&] { return peers_connected(i) == count; }, deadline);
}

// Expects a full mesh among the nodes that run: with three nodes and one stopped, each of the
// other two must report exactly 1. The count has to be equal, so a fake peer still counted as
// connected would make this fail. The deadline applies to each node in turn, not to the whole
// call.
bool TestCluster::wait_linked(std::chrono::milliseconds deadline) {
    int running = 0;
    // The local count hides the method, hence `this->`.
    for (int i = 0; i < size(); ++i) running += this->running(i);
    for (int i = 0; i < size(); ++i) {
        if (!this->running(i)) continue;
        if (!wait_peers(i, running - 1, deadline)) {
            ADD_FAILURE() << "node " << i << " sees " << peers_connected(i) << " of " << running - 1 << " peers\n"
                          << log_text(i);
            return false;
        }
    }
    return true;
}

std::unique_ptr<WsTestClient> TestCluster::client(int i, const std::string& name) {
    const Node& n = node(i);
    if (!n.cert) return std::make_unique<WsTestClient>(process(i).port(), options_.token, name, 0, process(i).host());
    auto c = std::make_unique<WsTestClient>(process(i).port(), Unauthenticated{0, process(i).host(), n.cert->cert_pem});
    // The name is put into the JSON as it is, so it must not contain quotes or backslashes.
    c->auth(options_.token, R"(,"client_name":")" + name + "\"");
    return c;
}

std::unique_ptr<TypedClient> TestCluster::typed_client(int i, const std::string& name) {
    const Node& n = node(i);
    if (!n.cert) return std::make_unique<TypedClient>(process(i).port(), options_.token, name, 0, process(i).host());
    return std::make_unique<TypedClient>(process(i).port(), options_.token, name,
                                         Unauthenticated{0, process(i).host(), n.cert->cert_pem});
}

std::string TestCluster::logs() const {
    std::string out;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i]->process)
            out += "velkd node " + std::to_string(i) + " (" + nodes_[i]->id.to_string() + ") " +
                   (nodes_[i]->replacement ? "log" : "stderr") + ":\n" + log_text(static_cast<int>(i)) + "\n";
    return out;
}

// `ss -K` closes matching sockets from outside the daemons, whichever end holds the port. It needs
// privileges and kernel support, and its result is ignored, so a test has to confirm by other
// means that the links dropped.
void reset_peer_connections(int port_a, int port_b) {
    const std::string a = std::to_string(port_a), b = std::to_string(port_b);
    const std::string cmd = "ss -K -H -t state established '( sport = :" + a + " or dport = :" + a +
                            " or sport = :" + b + " or dport = :" + b + " )' > /dev/null 2>&1";
    (void)std::system(cmd.c_str());
}

// The clock shim maps this file once, when the daemon loads it, so the file must exist by then;
// later calls change the clock of the running daemon. Two seconds behind is written as
// -2000000000.
void set_clock_offset(const std::filesystem::path& file, std::chrono::seconds offset) {
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(offset).count();
    // Append mode creates a missing file without emptying an existing one. Emptying it would take
    // the page away from under a daemon that has it mapped.
    std::fstream(file, std::ios::binary | std::ios::in | std::ios::out | std::ios::app).close();
    // Opened again without append, since that mode would put the new value after the old one; here
    // the 8 bytes at the start are overwritten in place.
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    f.write(reinterpret_cast<const char*>(&ns), sizeof ns);
}

}  // namespace velk::test
