#pragma once
// One QUIC connection of a tunnel endpoint with its single bidirectional stream. Everything but
// close() runs on the endpoint's strand; packets go out through the endpoint's socket.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/quic_tls.hpp"
#include "tunnel/tunnel_stream.hpp"

namespace velk::tunnel {

class QuicConnection;

// What a connection needs of the endpoint that owns the socket.
class QuicSocketSide {
public:
    virtual ~QuicSocketSide() = default;
    // False when `to` cannot be reached from here at all (no route); a packet merely lost is
    // QUIC's to send again.
    virtual bool send_datagram(const boost::asio::ip::udp::endpoint& to, std::string_view header,
                               const std::uint8_t* packet, std::size_t size) = 0;
    virtual void add_connection_id(const std::string& cid, std::shared_ptr<QuicConnection> connection) = 0;
    virtual void remove_connection_id(const std::string& cid) = 0;
};

struct QuicPath {
    boost::asio::any_io_executor strand;
    std::weak_ptr<QuicSocketSide> side;
    std::shared_ptr<const QuicTlsIdentity> tls;
    boost::asio::ip::udp::endpoint local;    // this endpoint's socket
    boost::asio::ip::udp::endpoint remote;   // the other end as the connection's path knows it
    boost::asio::ip::udp::endpoint send_to;  // where packets go: the relay, or the other end itself
    std::string header;                      // what precedes every packet sent; none on a direct path
    std::size_t max_packet = 1200;           // the largest QUIC packet the way to the relay takes whole
    // Where packets are written before they are sent, shared by the connections of one strand
    // (each packet is sent as soon as it is written); none: the connection has its own.
    std::shared_ptr<std::vector<std::uint8_t>> scratch = nullptr;
};

inline constexpr std::size_t kQuicCidSize = 18;

class QuicConnection final : public TunnelStream,
                             public QuicPeerKeyCheck,
                             public std::enable_shared_from_this<QuicConnection> {
public:
    // A client connection to `expected`, offering `alpn`; sends its first packet. Throws velk::Error.
    static std::shared_ptr<QuicConnection> dial(QuicPath path, const EndpointId& expected, std::string_view alpn);
    // The server side of a client's Initial (one that ngtcp2_accept took) that brought back the
    // token of a Retry: `original_dcid` is the id its first Initial was sent to.
    static std::shared_ptr<QuicConnection> accept(QuicPath path, const ngtcp2_pkt_hd& initial,
                                                  const ngtcp2_cid& original_dcid);
    ~QuicConnection() override;

    void receive(const std::uint8_t* packet, std::size_t size);
    // Ends it without telling the other end, which cannot be reached.
    void fail(const std::string& error);
    // Until the handshake is done (and, for a client, its stream is open). A server takes the
    // first stream the client opens, when its first bytes come. Throws velk::Error.
    boost::asio::awaitable<void> wait_established();
    const std::string& alpn() const { return alpn_; }
    const EndpointId& remote() const { return remote_; }
    bool is_client() const { return client_; }
    bool ended() const { return closed_; }
    bool handshake_done() const { return handshake_done_; }
    // Where the other end's packets come from: the address the relay sees it at, or its own on a
    // direct path.
    const boost::asio::ip::udp::endpoint& remote_address() const { return path_.remote; }
    // Handshake done and, for a client, its stream open.
    bool established() const { return !closed_ && handshake_done_ && (stream_ >= 0 || !client_); }
    const std::string& error() const { return error_; }
    // Packets go straight to the other end rather than through a relay.
    bool direct() const { return path_.header.empty(); }
    // `timer` is cancelled whenever the connection comes up or ends, to wake whoever waits on it.
    void notify(std::shared_ptr<boost::asio::steady_timer> timer) { watcher_ = std::move(timer); }
    void close_now(std::uint64_t code, const std::string& reason);

    boost::asio::any_io_executor executor() const override { return path_.strand; }
    boost::asio::awaitable<StreamRead> read_some(char* data, std::size_t size) override;
    boost::asio::awaitable<bool> write(std::string_view a, std::string_view b) override;
    void finish() override;
    void close(std::uint64_t code, std::string reason) override;
    void close_when_idle(std::string reason) override;

    bool accept_peer_key(const EndpointId& key) override;

private:
    explicit QuicConnection(QuicPath path, bool client);
    void init_session(std::string_view alpn);
    void flush();
    void arm_timer();
    void on_timer();
    void on_error(int rv);
    void send_close(std::uint64_t code, const std::string& reason, bool application, int liberr);
    void end(std::string error);
    // What only a live connection needs, given back as it ends: whoever still holds it (a
    // reader, a task that closes it later) holds little.
    void release();
    void wake();
    void register_cid(const std::string& cid);

    static int on_handshake_completed(ngtcp2_conn*, void* user);
    static int on_stream_open(ngtcp2_conn*, int64_t stream, void* user);
    static int on_stream_data(ngtcp2_conn*, uint32_t flags, int64_t stream, uint64_t offset, const uint8_t* data,
                              size_t size, void* user, void*);
    static int on_acked(ngtcp2_conn*, int64_t stream, uint64_t offset, uint64_t size, void* user, void*);
    static int on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t stream, uint64_t code, void* user, void*);
    static int on_stream_reset(ngtcp2_conn*, int64_t stream, uint64_t size, uint64_t code, void* user, void*);
    static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t size, void* user);
    static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
    static ngtcp2_callbacks callbacks(bool client);

    QuicPath path_;
    bool client_;
    ngtcp2_path_storage path_storage_{};
    ngtcp2_crypto_conn_ref ref_{};
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t session_ = nullptr;
    boost::asio::steady_timer timer_;
    boost::asio::steady_timer read_wake_, write_wake_, ready_wake_;
    std::weak_ptr<boost::asio::steady_timer> watcher_;
    std::vector<std::string> cids_;
    std::shared_ptr<std::vector<std::uint8_t>> out_;

    EndpointId expected_{};
    EndpointId remote_{};
    bool key_refused_ = false;
    std::string alpn_;
    bool handshake_done_ = false;
    bool closed_ = false;
    std::string error_;
    std::string idle_reason_;
    int64_t stream_ = -1;
    bool stream_ended_ = false;

    // Received, not yet read.
    std::string rx_;
    std::size_t rx_pos_ = 0;
    bool rx_fin_ = false;
    std::string rx_error_;

    // Sent bytes stay until acknowledged: chunks from stream offset tx_base_; the next byte to
    // hand to QUIC is at (send_idx_, send_off_).
    std::deque<std::string> tx_;
    std::uint64_t tx_base_ = 0, tx_end_ = 0, tx_sent_ = 0;
    std::size_t send_idx_ = 0, send_off_ = 0;
    bool fin_wanted_ = false, fin_sent_ = false;
};

}  // namespace velk::tunnel
