// Who is linked: the node's start and stop, and the links table as the rest of the daemon sees it.
#include <algorithm>

#include "daemon/cluster/node/forwarded_asks.hpp"
#include "daemon/cluster/node/forwarded_serving.hpp"
#include "daemon/cluster/node/link_admission.hpp"
#include "daemon/cluster/node/link_lifecycle.hpp"
#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/link_watches.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/node/node_messages.hpp"
#include "daemon/cluster/node/peer_dials.hpp"
#include "daemon/cluster/node/peer_port.hpp"
#include "daemon/cluster/node/peer_sends.hpp"
#include "daemon/cluster/node/remote_output.hpp"
#include "daemon/cluster/parts/answer_room.hpp"
#include "daemon/cluster/parts/cluster_tokens.hpp"
#include "daemon/cluster/parts/dial_wake.hpp"
#include "daemon/cluster/parts/dialler.hpp"
#include "daemon/cluster/parts/forward_window.hpp"
#include "daemon/cluster/parts/hello_exchange.hpp"
#include "daemon/cluster/parts/link_sender.hpp"
#include "daemon/cluster/parts/peer_budgets.hpp"
#include "daemon/cluster/parts/recent_answers.hpp"
#include "daemon/cluster/parts/reconnect_backoff.hpp"
#include "daemon/cluster/parts/relayed_output.hpp"
#include "daemon/cluster/parts/wedge_detector.hpp"
#include "daemon/cluster/transport/peer_door.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/cluster/transport/send_class.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/peer_servers.hpp"
#include "util/error.hpp"
#include "util/test_hooks.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {
// How long a stopped node's links are given to end by their far ends' close.
constexpr std::chrono::seconds kLinksAtStop{1};

// The shared pointer is a parameter, so it lives in the coroutine's frame until the work ends. The
// work runs on parts the node owns (watches_, serving_, sender_), and they would be destroyed
// under a suspended coroutine if the last outside reference went first. The other side of it: a
// loop wrapped in this holds its node for as long as it runs, so the node has to be stopped, not
// just let go.
asio::awaitable<void> kept_alive(std::shared_ptr<ClusterNode> node, asio::awaitable<void> work) {
    co_await std::move(work);
}

// The fallback for settings that bring no servers: the node then answers with what
// register_node_servers adds and nothing else.
std::shared_ptr<const PeerServers> node_servers_alone() {
    auto servers = std::make_shared<PeerServers>();
    register_node_servers(*servers);
    return servers;
}
}  // namespace

// One keep-alive for every part: what it holds while work it started runs.
std::function<std::shared_ptr<const void>()> ClusterNode::keep_alive() {
    // Captures the bare pointer and takes the shared one only when called. The parts are made in
    // the constructor, where no shared pointer owns the node yet and shared_from_this() would
    // throw. A shared pointer stored in a part would also make a cycle, node to part to node, and
    // the node would not be freed.
    return [this] { return std::shared_ptr<const void>(shared_from_this()); };
}

// Members are initialised in the order the class declares them, not in the order written here, and
// some need others already made: table_ binds *relay_ and *waiting_, sends_ binds *table_,
// *sender_ and *state_. Keep those declared first. The lambdas may name later parts, such as
// lifecycle_ in the sender's cut, because they look the member up when called. The exchanges move
// the token and the member changes out of settings_, so that tokens_ and changes_ are the one
// place to read them.
ClusterNode::ClusterNode(asio::any_io_executor executor, NodeSettings settings, std::shared_ptr<NodeHost> host)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      peer_servers_(settings_.peer_servers ? settings_.peer_servers : node_servers_alone()),
      host_(std::move(host)),
      state_(std::make_shared<replication::ClusterState>(settings_.node_id)),
      tokens_(std::make_unique<ClusterTokens>(std::exchange(settings_.cluster_token, {}))),
      changes_(std::make_unique<MemberChanges>(std::exchange(settings_.member_changes, {}))),
      relay_(std::make_unique<RelayedOutput>(settings_.node_id)),
      dials_(std::make_unique<Dialler>()),
      waiting_(std::make_unique<WaitingRequests>()),
      table_(std::make_unique<LinkTable>(settings_.node_id, stopped_, *relay_, *waiting_)),
      wedge_(std::make_unique<WedgeDetector>()),
      trust_(std::make_unique<MemberTrust>(
          MemberTrust::Parts{settings_.node_id, settings_.tls, *table_, settings_.plain_links,
                             [this](const Uuid& peer) { return is_known_member(peer); }})),
      hello_(std::make_unique<HelloExchange>(
          HelloExchange::Own{
              settings_.node_id, [this] { return cluster_token(); }, [this] { return listening_port(); },
              [this](const Uuid& peer) { return was_removed(peer); }, [this] { return host_->hello_metadata(); },
              [this](const std::string& token) { return token_retired(token); },
              [this](const Uuid& peer, const std::optional<FarCertificate>& far, bool current, bool direct) {
                  return trust_->refusal_of_dialler(peer, far, current, direct);
              },
              [this](const std::string& addr, const Uuid& peer, const std::optional<FarCertificate>& far) {
                  return trust_->refusal_of_dialled(addr, peer, far);
              }},
          settings_.hello_timeout, settings_.door, settings_.tls)),
      sender_(std::make_unique<LinkSender>(
          LinkSender::Hooks{[this](const Uuid& peer) { lifecycle_->cut(peer); }, [this] { return host_stall(); },
                            [this](const std::shared_ptr<Link>& link, asio::awaitable<void> send) {
                                // The node lives while a send waits for room, as the cut at its end may need it.
                                link->tasks->spawn(executor_, kept_alive(shared_from_this(), std::move(send)));
                            }})),
      sends_(std::make_unique<PeerSends>(PeerSends::Parts{*table_, *sender_, *state_}, kPeerMessageLimit)) {
    // Done before start() opens the port, so that the first hello to come in can already be told
    // that its token is a retired one.
    tokens_->keep(std::exchange(settings_.retired_tokens, {}), std::move(settings_.keep_retired_tokens));
    make_parts();
}

// The parts over the links, each made after the parts it calls: the requests forwarded and
// served and the output followed, over the sends; then each link's life, which ends what they
// hold of a link; the node's own servers and the peer port last. Four calls reach a part made
// later, each one of a pair of parts that call each other: the sender cuts a link through its
// life, the dials offer a socket to the admission, and a link's life tells the watches of a link
// that came and hands its messages to the node's own servers.
void ClusterNode::make_parts() {
    make_request_parts();
    make_link_parts();
    // Dereferences lifecycle_, serving_ and output_ on the spot, unlike the hooks, so it has to
    // follow both calls above.
    messages_ = std::make_unique<const NodeMessageReach>(NodeMessageReach{
        *state_, snapshot_order_, *table_, *relay_, *waiting_, *host_, *lifecycle_, *serving_, *output_});
    port_ = std::make_unique<PeerPort>(PeerPort::Parts{settings_, tasks_, stopped_, executor_},
                                       PeerPort::Hooks{keep_alive(), [this](std::shared_ptr<PeerSocket> socket) {
                                                           // Where an accepted socket enters: admission_ holds
                                                           // the hello on it and passes what came of it to
                                                           // lifecycle_.
                                                           return admission_->accept(std::move(socket));
                                                       }});
}

// The requests this node forwards and serves, and the output it follows, over the sends.
void ClusterNode::make_request_parts() {
    // The limit on requests on their way to one peer. The serving side's kLinkRequests is defined
    // from the same constant, so a link is read for as many requests as a peer sends at once;
    // changing one apart from the other would leave requests unread on the link. A test may set
    // its own number here.
    asks_ = std::make_unique<ForwardedAsks>(
        test_hooks::forwards_in_flight().value_or(kForwardsInFlight),
        ForwardedAsks::Parts{*waiting_, *table_, *sender_, tasks_, stopped_, executor_},
        ForwardedAsks::Hooks{keep_alive(),
                             [this](Uuid peer, wire::PeerMessage message, std::shared_ptr<FrameReceipt> receipt) {
                                 return send_critical(peer, std::move(message), std::move(receipt));
                             }});
    serving_ = std::make_unique<ForwardedServing>(
        ForwardedServing::Parts{settings_.node_id, *table_, tasks_, stopped_, executor_, settings_.forward_budget,
                                settings_.memory},
        ForwardedServing::Hooks{keep_alive(),
                                [this](Uuid peer, wire::PeerMessage message, std::shared_ptr<FrameReceipt> receipt) {
                                    return send_critical(peer, std::move(message), std::move(receipt));
                                },
                                [this](std::string payload) {
                                    // The host makes the work first and on_host then runs it: on a
                                    // strand of the host's executor, or in place when the settings
                                    // name none. The two hooks below that call the host do the
                                    // same.
                                    auto sizing = host_->answer_bytes(std::move(payload));
                                    return on_host(std::move(sizing));
                                },
                                [this](Uuid from, std::string payload) {
                                    auto serving = host_->serve_forwarded_request(from, std::move(payload));
                                    return on_host(std::move(serving));
                                }});
    output_ = std::make_unique<RemoteOutput>(
        settings_.node_id, RemoteOutput::Parts{*relay_, *table_, *state_, tasks_, stopped_, executor_},
        RemoteOutput::Hooks{
            keep_alive(), [this](const Uuid& peer, const wire::PeerMessage& message) { return send_to(peer, message); },
            [this](const wire::PeerMessage& message) { broadcast(message); },
            [this](Uuid peer, wire::PeerMessage message) { return send_critical(peer, std::move(message)); },
            [this](Uuid peer, pm::SessionOutput output) { return send_output(peer, std::move(output)); },
            [this](Uuid target, std::string payload, std::chrono::milliseconds timeout) {
                // OnLinkEnd::fail lets the request be given up once a dial finds nobody at the
                // peer. One marked wait would be kept for its answer, the grace or its own
                // time-out.
                return forward_request(target, std::move(payload), timeout, OnLinkEnd::fail);
            },
            [this](Uuid session_id, std::optional<std::uint64_t> from_seq, OutputRelay sink) {
                auto streaming = host_->stream_session_output(session_id, from_seq, std::move(sink));
                return on_host(std::move(streaming));
            }});
}

// Each link from its dial or its accept to its end, and the watches over the links.
void ClusterNode::make_link_parts() {
    dialling_ = std::make_unique<PeerDials>(
        settings_.node_id, PeerDials::Parts{*dials_, *table_, tasks_, stopped_, executor_, settings_.tls},
        PeerDials::Hooks{keep_alive(),
                         [this](std::shared_ptr<PeerSocket> socket, std::string addr) {
                             // Where a dialled socket enters. The admission is made further down,
                             // which is fine as no loop dials before start().
                             return admission_->offer(std::move(socket), std::move(addr));
                         },
                         [this] { return host_->metadata(); }, [this] { host_->all_peers_rejected_token(); },
                         settings_.link_executor, settings_.plain_links});
    // Works on the host's executor when there is one, and otherwise on the node's own.
    lifecycle_ = std::make_unique<LinkLifecycle>(
        LinkLifecycle::Parts{*table_, *sender_, *wedge_, snapshot_order_, links_, stopped_,
                             settings_.host_executor ? settings_.host_executor : executor_},
        LinkLifecycle::Hooks{
            keep_alive(), [this](const std::shared_ptr<Link>& link) { sends_->snapshot(link, nullptr); },
            [this] { host_->membership_changed(); },
            [this](const PeerView& view) {
                // The order for a link that came: the watches, then the output followed from that
                // peer, and the host last. When the host hears of the peer, the output has already
                // been asked to resume.
                watches_->link_came();
                output_->resume(view.node_id);
                host_->peer_connected(view.node_id, view.metadata, view.dial_addr);
            },
            [this](const std::shared_ptr<Link>& link) { serving_->equip(link); },
            [this](std::shared_ptr<Link> link, wire::PeerMessage message, std::shared_ptr<MemoryHold> room) {
                return handle_peer_message(std::move(link), std::move(message), std::move(room));
            },
            [this](const std::shared_ptr<Link>& link, const PeerFrame& frame) {
                serve_request_of_retired(link, frame);
            },
            [this](const Link& link) { serving_->offer_again(link); },
            [this](const Uuid& peer) { return dialling_->dialling(peer); },
            [this](LinkLifecycle::Bounced waiters) { asks_->after_grace(std::move(waiters)); }});
    // The two ways in meet here: sockets accepted by port_ and sockets dialled by dialling_ both
    // become links through lifecycle_->admit.
    admission_ = std::make_unique<LinkAdmission>(
        *hello_, LinkAdmission::Hooks{
                     [this](std::shared_ptr<PeerSocket> socket, LinkLifecycle::Hello hello) {
                         lifecycle_->admit(std::move(socket), std::move(hello));
                     },
                     [this](const Uuid& peer, const wire::NodeMetadata& metadata, const std::string& link_addr) {
                         dialling_->tunnel_announced(peer, metadata, link_addr);
                     }});
    // Given the same cut and the same reading of the host's stall as the sender, so a link ends
    // the same way whichever of them gives it up.
    watches_ =
        std::make_unique<LinkWatches>(settings_.node_id, LinkWatches::Parts{*table_, *wedge_, stopped_, executor_},
                                      LinkWatches::Hooks{[this](const Uuid& peer) { lifecycle_->cut(peer); },
                                                         [this] { return host_stall(); }, settings_.read_host_stall});
}

// Defined here, where the headers of the parts are included: a unique_ptr needs the complete type
// to delete what it owns.
ClusterNode::~ClusterNode() = default;

// Needs a shared pointer to own the node already, as the tasks below take one through
// shared_from_this(); that is why the constructor does not do this itself.
void ClusterNode::start() {
    // A node given no TLS settings gets its own before the port opens and before the first dial.
    if (!settings_.tls) settings_.tls = make_peer_tls(std::nullopt, std::nullopt);
    port_->open();
    // Configured peers are dialled at once; a tunnel address only after the back-off.
    for (const auto& peer : settings_.peers)
        dialling_->start_loop(peer.addr, peer.node_id, is_tunnel_address(peer.addr));
    // These three run beside the links for the node's life, and each holds the node while it runs.
    // They are in tasks_, so join() waits for them after a stop.
    tasks_.spawn(executor_, kept_alive(shared_from_this(), watches_->watch_inbound_silence()));
    tasks_.spawn(executor_, kept_alive(shared_from_this(), watches_->judge_links()));
    tasks_.spawn(executor_, kept_alive(shared_from_this(), serving_->expire_answers()));
}

// Ends things in order: first what brings in new links, then the links and the requests waiting on
// them, then the loops that would dial again. It waits for none of them; join() does that.
void ClusterNode::stop() {
    // The first call does the work and a later one returns at once, perhaps before the first is
    // through. The flag is set ahead of the rest because the parts were given this same stopped_
    // and look at it while they are being taken down.
    if (stopped_.exchange(true)) return;
    port_->close();
    const auto links = table_->close_all();
    // Taken out of waiting_ as a whole, then failed below once the links are closed. Each asker
    // gets connection_aborted now instead of sitting out its time-out.
    const auto waiters = waiting_->take_all();
    relay_->stop();
    for (const auto& link : links) link->close();
    for (auto& [_, w] : waiters) w->fail(asio::error::connection_aborted);
    // Each loop ends at once instead of after its wait.
    dialling_->stop();
    watches_->stop();
    // Last, after the dial loops and the watches have been told to end.
    tasks_.close();
}

// Meant to follow stop(), which is what makes the tasks end. Both waits share one limit: with 10 s
// the links get 1 s at most, and if they use it all the tasks get the other 9 s. With 500 ms the
// links may use all of it, and the tasks are then only looked at, not waited for. The answer tells
// whether tasks_ ended in time; links that did not end show in the log.
asio::awaitable<bool> ClusterNode::join(std::chrono::steady_clock::duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // A closed link is read on until its far end closes too, so that what was written reaches
    // it; the drain has waited for what had to be written, and a far end that is asleep never
    // closes: after a moment for those that answer, every link's work is cancelled.
    const bool links_ended =
        co_await links_.join_for(std::min<std::chrono::steady_clock::duration>(limit, kLinksAtStop));
    if (!links_ended) {
        log::info(kTransportTarget, "peer links still open at the stop - ending them", {{"tasks", links_.running()}});
        links_.cancel();
    }
    // Held at zero or above, as the first wait may run slightly past the limit and leave a
    // negative rest.
    const auto left = std::max<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(), {});
    co_return co_await tasks_.join_for(left);
}

// Counted apart from running_tasks(): links_ is the group join() cancels after its short wait,
// tasks_ the one it gives the rest of its time.
std::size_t ClusterNode::link_tasks() const { return links_.running(); }

std::size_t ClusterNode::running_tasks() const { return tasks_.running(); }

std::vector<Uuid> ClusterNode::connected_peers() const { return table_->peers(); }

std::vector<Uuid> ClusterNode::answering_peers() const { return table_->answering_peers(); }

// The time a peer was last heard comes from wedge_, as the table's views do not bring it. The two
// are read one after the other, so a peer may depart in between, and wedge_ forgets a departed
// peer. departed_peer_views() hands out the table's views as they are.
std::vector<PeerView> ClusterNode::peer_views() const {
    auto views = table_->views();
    for (auto& view : views) view.last_heartbeat = wedge_->last_heard(view.node_id);
    return views;
}

std::vector<PeerView> ClusterNode::departed_peer_views() const { return table_->departed_views(); }

std::vector<Uuid> ClusterNode::known_members() const { return table_->known_members(); }

Uuid ClusterNode::leader_id() const { return table_->leader(); }

// Lists the peers linked at this moment, which is why connected is set without a test; departed
// members are not in it. The peers and this node's own metadata are read by separate calls, so a
// change between them may show in one and not the other.
wire::ClusterInfo ClusterNode::cluster_view() const {
    wire::ClusterInfo info;
    for (auto& peer : peer_views()) {
        wire::NodeInfo node;
        node.id = peer.node_id;
        // The same for each linked peer. Who leads is answered by leader_id(), from the table.
        node.role = wire::NodeRole::Leader;
        // The address the link itself has. The one below prefers what the peer advertises, and
        // falls back to this when it advertises none.
        node.peer_address = peer.addr;
        // Said once, as the link registered (LinkLifecycle::admit).
        node.address = peer.metadata.advertise_address.value_or(peer.addr);
        node.connected = true;
        auto& m = peer.metadata;
        node.display_name = m.display_name;
        node.version = m.version;
        node.platform = m.platform;
        node.addresses = m.addresses;
        node.default_pty_shell = m.default_pty_shell;
        node.default_session_user = m.default_session_user;
        node.daemon_hash = m.daemon_hash;
        node.commands = m.commands;
        node.build_date = m.build_date;
        node.client_artifact_count = m.client_artifact_count;
        node.daemon_platforms = m.daemon_platforms;
        node.cli_version = m.cli_version;
        node.tls_enabled = m.tls_enabled;
        node.tunnel_endpoint_id = m.tunnel_endpoint_id;
        node.tunnel_relay_url = m.tunnel_relay_url;
        node.metrics = peer.metrics;
        node.last_heartbeat = peer.last_heartbeat;
        info.peers.push_back(std::move(node));
    }
    auto own = host_->metadata();
    info.node_id = settings_.node_id;
    info.display_name = own.display_name;
    info.version = own.version;
    info.addresses = own.addresses;
    info.default_pty_shell = own.default_pty_shell;
    info.default_session_user = own.default_session_user;
    info.commands = own.commands;
    info.client_artifact_count = own.client_artifact_count;
    info.daemon_platforms = own.daemon_platforms;
    return info;
}

// The trust checks ask this. A removal outweighs the rest, so it is looked at first: a peer still
// named in the settings but marked removed is not a member. After that one source is enough: the
// table, the configured peers, or a held member change that is not itself a removal.
bool ClusterNode::is_known_member(const Uuid& peer) const {
    if (table_->was_removed(peer)) return false;
    const auto linked = table_->known_members();
    if (std::find(linked.begin(), linked.end(), peer) != linked.end()) return true;
    if (std::any_of(settings_.peers.begin(), settings_.peers.end(),
                    [&](const ConfiguredPeer& p) { return p.node_id == peer; }))
        return true;
    // Kept in a local so that find and end are asked of the same map.
    const auto held = changes_->held();
    const auto it = held.find(peer);
    return it != held.end() && !it->second.removed;
}

// True from the first reconnect loop on, even if nobody has answered it yet, and also for a node
// that dials nobody but was dialled by a peer.
bool ClusterNode::has_members() const { return dials_->any_loop() || !table_->empty(); }

bool ClusterNode::is_connected(const Uuid& node) const { return table_->is_linked(node); }

// Zero when the settings bring no counter, so a node without one reads as having a host that keeps
// up.
std::chrono::milliseconds ClusterNode::host_stall() const {
    return std::chrono::milliseconds(settings_.host_stall_ms ? settings_.host_stall_ms->load() : 0);
}

// May come after start(): until it is set, a dial of a tunnel address ends in an error.
void ClusterNode::set_tunnel_dialer(TunnelDial dial) { dials_->set_tunnel_dialer(std::move(dial)); }

}  // namespace velk::cluster
