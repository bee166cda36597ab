#pragma once
// One peer connection as the cluster code sees it: a WebSocket on the peer port (over TLS when
// the node has a certificate), read by one task and written by another. Only the peer_socket
// files of the cluster know Beast.
#include <boost/asio/any_io_executor.hpp>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/cluster/transport/frame_room.hpp"
#include "daemon/cluster/transport/member_certificates.hpp"
#include "daemon/net/login_gate.hpp"
#include "util/awaitable.hpp"
#include "util/error.hpp"

namespace velk::cluster {

// How a queued frame ended: written; dropped before any of it was written (its queue closed, or
// it was discarded); or handed to a write that failed, so that the far end may have it or not.
enum class FrameFate { written, dropped, uncertain };

// Told once how a queued frame ended.
class FrameReceipt {
public:
    explicit FrameReceipt(std::function<void(FrameFate)> done) : done_(std::move(done)) {}
    ~FrameReceipt() { settle(handed_ ? FrameFate::uncertain : FrameFate::dropped); }
    FrameReceipt(const FrameReceipt&) = delete;
    FrameReceipt& operator=(const FrameReceipt&) = delete;
    // The frame goes to the connection now: from here on the far end may get it.
    void handed() { handed_ = true; }
    void settle(FrameFate fate) {
        if (!done_) return;
        auto done = std::move(done_);
        done_ = nullptr;
        done(fate);
    }

private:
    std::function<void(FrameFate)> done_;
    bool handed_ = false;
};

struct PeerFrame {
    bool binary = false;
    std::string data;
    // Set when the sender waits until the frame has left.
    std::shared_ptr<FrameReceipt> receipt = nullptr;
    // Queued for the writer: a heartbeat. Its data is empty.
    bool control = false;
    // A heartbeat's: the period it tells.
    std::chrono::seconds beat_period{1};
    // A frame read: the room its bytes take of its peer's budget (reserve_reads_from).
    std::shared_ptr<MemoryHold> room = nullptr;
    // Its text when it is the same for many links (a snapshot of the state): shared, `data` empty.
    std::shared_ptr<const std::string> shared = nullptr;
    std::string_view text() const { return shared ? std::string_view(*shared) : std::string_view(data); }
};

// The certificate the far end of a TLS connection presented: its SHA-256, and whether a trust
// store vouched for it (the host-name check of a dial's, the chain of a dialler's) rather than the
// members' record.
struct FarCertificate {
    std::string sha256;
    bool vouched = false;
};

class PeerSocket {
public:
    virtual ~PeerSocket() = default;
    // The next text or binary message; nothing once the connection has ended. Throws on a
    // read error.
    virtual boost::asio::awaitable<std::optional<PeerFrame>> read() = 0;
    virtual boost::asio::awaitable<void> write(PeerFrame frame) = 0;
    // A sign of life for the far end, sent by the connection's writer between its frames. It asks
    // for no answer: a far end whose own write waits for room would hold its read until it could
    // answer, and hear nothing meanwhile. Nothing on a connection that keeps itself alive. It tells
    // the far end `period`, the time until the next one.
    virtual boost::asio::awaitable<void> heartbeat(std::chrono::seconds period) {
        (void)period;
        co_return;
    }
    // The period the far end's last heartbeat told; nothing while it told none (an earlier
    // daemon's heartbeats, or none yet).
    virtual std::optional<std::chrono::seconds> far_beat_period() const { return std::nullopt; }
    // How long a read has been waiting on the far end without a byte (or a ping or pong) from
    // it; nothing while no read waits, while the far end has not shown that it beats (a peer that
    // sends no heartbeats is judged by its messages alone), or where the connection cannot tell.
    virtual std::optional<std::chrono::steady_clock::duration> silent_for() const { return std::nullopt; }
    // Since when a read has waited on the far end's next message without a break of this node's
    // own: from the read's start, the end of its wait for room here, or the last piece of a
    // message that came. Nothing while no read waits on the far end: between reads (what came is
    // at work here) or while a frame waits for room, its peer's silence meanwhile is this node's
    // doing. One that cannot tell waits from the start.
    virtual std::optional<std::chrono::steady_clock::time_point> waiting_since() const {
        return std::chrono::steady_clock::time_point{};
    }
    // Whether the far end has shown that it beats on this connection; one of a peer that beats on
    // another connection is taken to beat too (nobody may write on it at all).
    virtual bool beats() const { return false; }
    virtual void take_as_beating() {}
    // Ends the connection. What was written still reaches the far end: the write side is shut
    // (once the write under way, if any, has ended) and the connection read on until the far end
    // closes it too, or for a few seconds at most. A close at once would reset the connection
    // while the far end's bytes lay unread here, and the reset throws away what it had not read yet.
    virtual void close() = 0;
    // Ends the connection at once; pending reads and writes fail (a far end that is gone).
    virtual void abort() { close(); }
    // The remote end as host:port (an IPv6 host in brackets).
    virtual const std::string& remote_text() const = 0;
    virtual std::string remote_ip() const = 0;
    // For a connection that came in from this host, the account that owns its far end.
    virtual std::optional<std::uint32_t> remote_account() const { return std::nullopt; }
    // The TCP socket underneath; nothing for a stream of the relay tunnel.
    virtual std::optional<int> tcp_descriptor() const { return std::nullopt; }
    // Where the transport counts the failed hellos of an accepted connection itself (the relay
    // tunnel's, whose sources an IP address does not tell apart); nothing: the peer door does.
    virtual std::shared_ptr<net::LoginGate> login_gate() const { return nullptr; }
    // The strand the connection's reader and writer run on.
    virtual boost::asio::any_io_executor executor() const = 0;
    // The largest message read from here on (kPreHelloMessageLimit until the hello passed).
    virtual void set_read_limit(std::size_t bytes) = 0;
    // Each frame read from here on takes room of `budget` as it comes (frame_room.hpp), which the
    // frame carries; `give_way` and `cut` as FrameRoom's.
    void reserve_reads_from(std::shared_ptr<MemoryBudget> budget, std::function<bool(std::size_t)> give_way = {},
                            std::function<void()> cut = {}) {
        frame_room_ = std::make_shared<FrameRoom>(std::move(budget), std::move(give_way), std::move(cut));
    }

    // A connection accepted on the peer port counts against its limits until its hello passes;
    // `passed` runs (on the connection's executor) when it does.
    void on_hello_passed(std::function<void()> passed) { hello_passed_ = std::move(passed); }
    void hello_passed() {
        if (auto passed = std::exchange(hello_passed_, nullptr)) passed();
    }

    // Set by the TLS handshake, before the connection is handed on; nothing over plain or the
    // relay tunnel, and for a dialler that presented none.
    const std::optional<FarCertificate>& far_certificate() const { return far_certificate_; }
    void set_far_certificate(FarCertificate far) { far_certificate_ = std::move(far); }

protected:
    // Null until reserve_reads_from.
    const std::shared_ptr<FrameRoom>& frame_room() const { return frame_room_; }

private:
    std::function<void()> hello_passed_;
    std::shared_ptr<FrameRoom> frame_room_;
    std::optional<FarCertificate> far_certificate_;
};

// This node's TLS for peer links: the certificate it serves (when it has one) and the trust it
// puts in the certificates peers serve.
class PeerTls;
// Loads the certificate chain and key when both paths are given (throws "failed to load TLS
// certificate/key" when they are unusable). Peers are trusted by the system's trust store (and,
// in the test build, test_hooks::trust_roots_file).
std::shared_ptr<PeerTls> make_peer_tls(const std::optional<std::string>& cert_path,
                                       const std::optional<std::string>& key_path);
bool serves_tls(const PeerTls& tls);

// Which peer addresses speak TLS: those that did on a dial, and those whose member said so in an
// authenticated hello or acknowledgement (until it says otherwise). `known` is what earlier runs
// learnt; every change is handed to `save` (on the blocking pool, the newest set last).
void keep_peer_tls_knowledge(PeerTls& tls, std::set<std::string> known,
                             std::function<void(const std::vector<std::string>&)> save);
void learn_peer_tls(const PeerTls& tls, const std::string& addr, bool speaks_tls);

// The certificates peer ports must present, by address: the SHA-256 (64 lower-case hex) of the
// one the operator confirmed when the member there was adopted. Such an address is dialled over
// TLS only and trusted by that certificate alone. `known` is what earlier runs kept; every change
// is handed to `save` as learn_peer_tls's are.
using PeerCertificatePins = std::map<std::string, std::string>;
void keep_peer_certificate_pins(PeerTls& tls, PeerCertificatePins known,
                                std::function<void(const PeerCertificatePins&)> save);
// Pins `sha256` for `addr`; nothing: the address is trusted by the system's store again.
void pin_peer_certificate(const PeerTls& tls, const std::string& addr, const std::optional<std::string>& sha256);

// The certificates of the cluster's members (member_certificates.hpp): a member's address is
// dialled trusting its own alone (beside the system's trust store), an address of no known
// member any member's. `known` is what earlier runs kept; every change is handed to `save` as
// learn_peer_tls's are.
void keep_member_certificates(PeerTls& tls, MemberRecord known, std::function<void(const MemberRecord&)> save);
MemberRecord member_record(const PeerTls& tls);
// Changes the record (`change` says whether it did, and what, for the log); the pins of a
// member's certificate follow it. Whether anything changed.
bool change_member_record(const PeerTls& tls,
                          const std::function<bool(MemberRecord&, std::vector<CertificateNews>&)>& change);
// The SHA-256 of the certificate this node serves; nothing when it serves none.
std::optional<std::string> own_certificate_sha256(const PeerTls& tls);
// The same of the first certificate of a PEM file; nothing when it does not read as one.
std::optional<std::string> certificate_file_sha256(const std::string& cert_path);

// A dial that reached something at the address and would not go on with it before any hello:
// `reason` says why in an operator's words (a certificate other than the adopted one, a port held
// by another account, a TLS handshake cut or failed), `detail` what the dial saw.
struct PeerDialRefused : Error {
    PeerDialRefused(std::string reason, std::string detail, std::string message)
        : Error(std::move(message)), reason(std::move(reason)), detail(std::move(detail)) {}
    std::string reason;
    std::string detail;
};

// A dial whose connection was never made within its limit: nothing on the path answered (a cut
// network, a host gone from it), which says nothing of the peer itself.
struct PeerNotReached : Error {
    using Error::Error;
};
// A dial the far host refused: nothing listens on the peer port there. A frozen process still
// listens (its kernel takes the connection); one that ended, killed or shut down, no longer does.
struct PeerNotListening : Error {
    using Error::Error;
};

// Dials <addr>/peer ("host:port"). TLS is tried first, presenting this node's certificate, and the
// token then only goes to a peer whose certificate verifies (the pinned one, where the address has
// a pin; never a revoked one): a refused
// certificate fails the dial. A peer port that plainly does not speak TLS (it closes on the TLS
// hello or answers it with something that is not TLS) is dialled plain only by a node that
// serves no certificate itself or whose operator chose plain peer links (`plain_links`), and
// never when the address is known to speak TLS, is pinned, or is a member's that said it does
// (`member_tls`). Every other failed or cut handshake fails the dial (PeerDialRefused). A far end
// on this host must be listened on by root or by the daemon's own account
// (platform::require_trusted_listener): the socket is handed back only then, before anything of
// the hello is sent. Each connect and upgrade is given `limit`: a far end that takes the
// connection and says nothing (a stopped process, whose kernel still accepts) is "no answer within
// N s", whether or not it would have spoken TLS. Throws with "connecting to peer at
// ws[s]://<addr>/peer". The caller logs the failure: a peer away is dialled again and again.
// `expected`: the member known at `addr`, whose recorded certificate alone (and one a trust store
// issued for the host) is trusted there; without one, any member's.
boost::asio::awaitable<std::shared_ptr<PeerSocket>> dial_peer(boost::asio::any_io_executor executor, std::string addr,
                                                              Lasting<const PeerTls> tls,
                                                              std::chrono::seconds limit = std::chrono::seconds(20),
                                                              bool member_tls = false, bool plain_links = false,
                                                              std::optional<Uuid> expected = std::nullopt);

// The peer port's accept loop: every upgraded connection is handed to `serve` on a strand of
// its own; with a certificate in `tls` only TLS is spoken. Binds `host:port` (throws when it
// cannot) and returns the bound port; the loop runs until `stop_peer_listener` closes it (the
// port is free once that returns, unless it ran on the listener's own thread or a copy is held
// for the daemon that replaces this one). With a `door`,
// connections are admitted by it until their hello passes.
class PeerListener;
class PeerDoor;
using PeerServe = std::function<boost::asio::awaitable<void>(std::shared_ptr<PeerSocket>)>;
// Each accepted connection runs on `connection_executor()` (the listener's own executor when
// that is empty). With `claim`, a listener at `host:port` that the daemon this process replaces
// handed over is used in place of binding anew (it yields that listener's descriptor, which is the
// listener's from then on, or -1 when there is none).
using ListenerClaim = std::function<int(const sockaddr* address, std::size_t length)>;
// The port is taken: another program listens on it.
struct PeerPortTaken : Error {
    using Error::Error;
};
std::shared_ptr<PeerListener> start_peer_listener(
    boost::asio::any_io_executor executor, const std::string& host, std::uint16_t port, PeerServe serve,
    std::shared_ptr<PeerTls> tls, std::shared_ptr<PeerDoor> door = nullptr,
    std::function<boost::asio::any_io_executor()> connection_executor = {}, const ListenerClaim& claim = {});
std::uint16_t peer_listener_port(const PeerListener& listener);
int peer_listener_descriptor(const PeerListener& listener);
void stop_peer_listener(std::shared_ptr<PeerListener> listener);

}  // namespace velk::cluster
