#include "tunnel/quic_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gnutls/crypto.h>

#include <chrono>
#include <cstring>

#include "util/error.hpp"

namespace velk::tunnel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kStreamWindow = 8 * 1024 * 1024;
constexpr std::uint64_t kConnectionWindow = 16 * 1024 * 1024;
constexpr std::uint64_t kMaxUnacked = 4 * 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
constexpr auto kHandshakeTimeout = 15s;
constexpr auto kIdleTimeout = 30s;
constexpr auto kKeepAlive = 10s;

ngtcp2_tstamp now_ns() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::uint64_t ns(std::chrono::nanoseconds d) { return static_cast<std::uint64_t>(d.count()); }

void random_bytes(std::uint8_t* dest, std::size_t size) {
    use_tls_library();
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, size) != 0) throw Error("no randomness for QUIC");
}

void on_rand(uint8_t* dest, size_t size, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, size); }

QuicConnection* self_of(void* user) { return static_cast<QuicConnection*>(user); }

ngtcp2_cid random_cid() {
    ngtcp2_cid cid{};
    cid.datalen = kQuicCidSize;
    random_bytes(cid.data, cid.datalen);
    return cid;
}

std::string cid_key(const ngtcp2_cid& cid) { return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen); }

struct Params {
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    Params(bool client, std::size_t max_packet) {
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now_ns();
        settings.handshake_timeout = ns(kHandshakeTimeout);
        settings.max_tx_udp_payload_size = max_packet;
        settings.no_pmtud = 1;
        settings.cc_algo = NGTCP2_CC_ALGO_BBR;
        settings.no_tx_udp_payload_size_shaping = 1;
        settings.max_window = 2 * kConnectionWindow;
        settings.max_stream_window = 2 * kStreamWindow;
        ngtcp2_transport_params_default(&params);
        params.initial_max_stream_data_bidi_local = kStreamWindow;
        params.initial_max_stream_data_bidi_remote = kStreamWindow;
        params.initial_max_data = kConnectionWindow;
        // Only a client opens a stream, and only the first one counts.
        params.initial_max_streams_bidi = client ? 0 : 1;
        params.initial_max_streams_uni = 0;
        params.max_idle_timeout = ns(kIdleTimeout);
        // Both ends cap it at what their way to the relay takes, so every packet fits both hops.
        params.max_udp_payload_size = max_packet;
    }
};

}  // namespace

QuicConnection::QuicConnection(QuicPath path, bool client)
    : path_(std::move(path)),
      client_(client),
      timer_(path_.strand),
      read_wake_(path_.strand),
      write_wake_(path_.strand),
      ready_wake_(path_.strand),
      out_(path_.scratch ? path_.scratch : std::make_shared<std::vector<std::uint8_t>>(path_.max_packet)) {
    if (out_->size() < path_.max_packet) out_->resize(path_.max_packet);
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
        return static_cast<QuicConnection*>(static_cast<QuicPeerKeyCheck*>(ref->user_data))->conn_;
    };
    ref_.user_data = static_cast<QuicPeerKeyCheck*>(this);
    ngtcp2_path_storage_init(&path_storage_, reinterpret_cast<const ngtcp2_sockaddr*>(path_.local.data()),
                             static_cast<ngtcp2_socklen>(path_.local.size()),
                             reinterpret_cast<const ngtcp2_sockaddr*>(path_.remote.data()),
                             static_cast<ngtcp2_socklen>(path_.remote.size()), nullptr);
}

QuicConnection::~QuicConnection() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
}

ngtcp2_callbacks QuicConnection::callbacks(bool client) {
    ngtcp2_callbacks cb{};
    if (client) {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = on_rand;
    cb.get_new_connection_id = on_new_cid;
    cb.remove_connection_id = on_remove_cid;
    cb.handshake_completed = on_handshake_completed;
    cb.stream_open = on_stream_open;
    cb.recv_stream_data = on_stream_data;
    cb.acked_stream_data_offset = on_acked;
    cb.stream_close = on_stream_close;
    cb.stream_reset = on_stream_reset;
    return cb;
}

void QuicConnection::init_session(std::string_view alpn) {
    session_ = path_.tls->make_session(!client_, alpn, &ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    ngtcp2_conn_set_keep_alive_timeout(conn_, ns(kKeepAlive));
}

void QuicConnection::register_cid(const std::string& cid) {
    cids_.push_back(cid);
    if (auto side = path_.side.lock()) side->add_connection_id(cid, shared_from_this());
}

std::shared_ptr<QuicConnection> QuicConnection::dial(QuicPath path, const EndpointId& expected, std::string_view alpn) {
    std::shared_ptr<QuicConnection> c(new QuicConnection(std::move(path), true));
    c->expected_ = expected;
    const auto dcid = random_cid(), scid = random_cid();
    Params p(true, c->path_.max_packet);
    const auto cb = callbacks(true);
    if (int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &c->path_storage_.path, NGTCP2_PROTO_VER_V1, &cb,
                                        &p.settings, &p.params, nullptr, c.get());
        rv != 0)
        throw Error(std::string("cannot make a QUIC connection: ") + ngtcp2_strerror(rv));
    c->init_session(alpn);
    c->register_cid(cid_key(scid));
    c->flush();
    return c;
}

std::shared_ptr<QuicConnection> QuicConnection::accept(QuicPath path, const ngtcp2_pkt_hd& initial,
                                                       const ngtcp2_cid& original_dcid) {
    std::shared_ptr<QuicConnection> c(new QuicConnection(std::move(path), false));
    const auto scid = random_cid();
    Params p(false, c->path_.max_packet);
    p.params.original_dcid = original_dcid;
    p.params.retry_scid = initial.dcid;
    p.params.retry_scid_present = 1;
    // The token proved the address: no amplification limit while the handshake runs.
    p.settings.token = initial.token;
    const auto cb = callbacks(false);
    if (int rv = ngtcp2_conn_server_new(&c->conn_, &initial.scid, &scid, &c->path_storage_.path, initial.version, &cb,
                                        &p.settings, &p.params, nullptr, c.get());
        rv != 0)
        throw Error(std::string("cannot make a QUIC connection: ") + ngtcp2_strerror(rv));
    c->init_session({});
    // The client goes on using the id it picked until it learns ours.
    c->register_cid(cid_key(initial.dcid));
    c->register_cid(cid_key(scid));
    return c;
}

bool QuicConnection::accept_peer_key(const EndpointId& key) {
    remote_ = key;
    if (client_ && key != expected_) {
        key_refused_ = true;
        return false;
    }
    return true;
}

void QuicConnection::receive(const std::uint8_t* packet, std::size_t size) {
    if (closed_) return;
    ngtcp2_pkt_info pi{};
    if (int rv = ngtcp2_conn_read_pkt(conn_, &path_storage_.path, &pi, packet, size, now_ns()); rv != 0) {
        on_error(rv);
        return;
    }
    flush();
}

void QuicConnection::on_error(int rv) {
    if (closed_) return;
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
        ngtcp2_connection_close_error cc{};
        ngtcp2_conn_get_connection_close_error(conn_, &cc);
        std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
        end(reason.empty() ? "tunnel connection closed by the other end"
                           : "tunnel connection closed by the other end: " + reason);
        return;
    }
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        end("tunnel connection timed out");
        return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
        end("tunnel connection dropped");
        return;
    }
    std::string why = key_refused_                         ? "the endpoint reached is not the one dialled"
                      : rv == NGTCP2_ERR_CRYPTO            ? "TLS handshake failed"
                      : rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT ? "handshake timed out"
                                                           : std::string(ngtcp2_strerror(rv));
    send_close(0, {}, false, rv);
    end(std::move(why));
}

void QuicConnection::send_close(std::uint64_t code, const std::string& reason, bool application, int liberr) {
    if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
    ngtcp2_connection_close_error cc{};
    ngtcp2_connection_close_error_default(&cc);
    if (application) {
        ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                            reason.size());
    } else if (liberr == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
    }
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, out_->data(), path_.max_packet, &cc, now_ns());
    if (n > 0)
        if (auto side = path_.side.lock())
            side->send_datagram(path_.send_to, path_.header, out_->data(), static_cast<std::size_t>(n));
}

void QuicConnection::end(std::string error) {
    if (closed_) return;
    closed_ = true;
    error_ = std::move(error);
    timer_.cancel();
    if (auto side = path_.side.lock())
        for (const auto& cid : cids_) side->remove_connection_id(cid);
    cids_.clear();
    release();
    wake();
}

void QuicConnection::release() {
    if (conn_) ngtcp2_conn_del(conn_);
    conn_ = nullptr;
    if (session_) gnutls_deinit(session_);
    session_ = nullptr;
    tx_.clear();
    tx_.shrink_to_fit();
    tx_base_ = tx_end_ = tx_sent_ = 0;
    send_idx_ = send_off_ = 0;
    out_.reset();
}

void QuicConnection::fail(const std::string& error) { end(error); }

void QuicConnection::close_now(std::uint64_t code, const std::string& reason) {
    if (closed_) return;
    send_close(code, reason, true, 0);
    end("tunnel connection closed");
}

void QuicConnection::close(std::uint64_t code, std::string reason) {
    asio::post(path_.strand,
               [self = shared_from_this(), code, reason = std::move(reason)] { self->close_now(code, reason); });
}

void QuicConnection::close_when_idle(std::string reason) {
    asio::post(path_.strand, [self = shared_from_this(), reason = std::move(reason)] {
        self->idle_reason_ = reason;
        if (self->stream_ended_) self->close_now(0, reason);
    });
}

void QuicConnection::wake() {
    read_wake_.cancel();
    write_wake_.cancel();
    ready_wake_.cancel();
    if (auto w = watcher_.lock()) w->cancel();
}

void QuicConnection::flush() {
    if (closed_) return;
    std::uint8_t* buf = out_->data();
    bool blocked = false;
    for (;;) {
        ngtcp2_vec vec{};
        std::size_t count = 0;
        int64_t sid = -1;
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        if (stream_ >= 0 && !blocked) {
            if (tx_sent_ < tx_end_) {
                auto& chunk = tx_[send_idx_];
                vec.base = reinterpret_cast<uint8_t*>(chunk.data()) + send_off_;
                vec.len = chunk.size() - send_off_;
                count = 1;
                sid = stream_;
                if (fin_wanted_ && tx_sent_ + vec.len == tx_end_) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            } else if (fin_wanted_ && !fin_sent_) {
                sid = stream_;
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
        }
        ngtcp2_ssize consumed = -1;
        ngtcp2_pkt_info pi{};
        // Until the other end's limit is known, packets stay at the size every path takes.
        const std::size_t room = handshake_done_ ? path_.max_packet : std::min<std::size_t>(path_.max_packet, 1200);
        auto n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, buf, room, &consumed, flags, sid,
                                           count ? &vec : nullptr, count, now_ns());
        if (n < 0) {
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                blocked = true;
                continue;
            }
            on_error(static_cast<int>(n));
            return;
        }
        if (consumed >= 0 && sid >= 0) {
            tx_sent_ += static_cast<std::uint64_t>(consumed);
            send_off_ += static_cast<std::size_t>(consumed);
            if (send_idx_ < tx_.size() && send_off_ == tx_[send_idx_].size()) {
                ++send_idx_;
                send_off_ = 0;
            }
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && tx_sent_ == tx_end_) fin_sent_ = true;
        }
        if (n == 0) break;
        auto side = path_.side.lock();
        const bool sent = side && side->send_datagram(path_.send_to, path_.header, buf, static_cast<std::size_t>(n));
        // A direct attempt with no route gives way to the relay at once.
        if (!sent && direct() && !handshake_done_) {
            end("no route to the endpoint's direct address");
            return;
        }
    }
    arm_timer();
}

void QuicConnection::arm_timer() {
    const auto expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == UINT64_MAX) return;
    const auto now = now_ns();
    timer_.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->on_timer();
    });
}

void QuicConnection::on_timer() {
    if (closed_) return;
    if (int rv = ngtcp2_conn_handle_expiry(conn_, now_ns()); rv != 0) {
        on_error(rv);
        return;
    }
    flush();
}

int QuicConnection::on_handshake_completed(ngtcp2_conn* conn, void* user) {
    auto* self = self_of(user);
    self->handshake_done_ = true;
    self->alpn_ = negotiated_alpn(self->session_);
    if (self->client_ && ngtcp2_conn_open_bidi_stream(conn, &self->stream_, nullptr) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    self->wake();
    return 0;
}

int QuicConnection::on_stream_open(ngtcp2_conn* conn, int64_t stream, void* user) {
    auto* self = self_of(user);
    if (self->stream_ < 0 && !ngtcp2_conn_is_local_stream(conn, stream) && (stream & 0x2) == 0) {
        self->stream_ = stream;
        self->wake();
    }
    return 0;
}

int QuicConnection::on_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t stream, uint64_t, const uint8_t* data,
                                   size_t size, void* user, void*) {
    auto* self = self_of(user);
    if (stream != self->stream_) {
        // Later streams are never read; their bytes still free flow-control room.
        ngtcp2_conn_extend_max_offset(conn, size);
        return 0;
    }
    if (self->rx_pos_ > kChunk && self->rx_pos_ * 2 > self->rx_.size()) {
        self->rx_.erase(0, self->rx_pos_);
        self->rx_pos_ = 0;
    }
    self->rx_.append(reinterpret_cast<const char*>(data), size);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) self->rx_fin_ = true;
    self->read_wake_.cancel();
    return 0;
}

int QuicConnection::on_acked(ngtcp2_conn*, int64_t stream, uint64_t offset, uint64_t size, void* user, void*) {
    auto* self = self_of(user);
    if (stream != self->stream_) return 0;
    const auto acked = offset + size;
    while (!self->tx_.empty() && self->tx_base_ + self->tx_.front().size() <= acked && self->send_idx_ > 0) {
        self->tx_base_ += self->tx_.front().size();
        self->tx_.pop_front();
        --self->send_idx_;
    }
    self->write_wake_.cancel();
    return 0;
}

int QuicConnection::on_stream_close(ngtcp2_conn*, uint32_t, int64_t stream, uint64_t, void* user, void*) {
    auto* self = self_of(user);
    if (stream != self->stream_) return 0;
    self->stream_ended_ = true;
    if (!self->rx_fin_ && self->rx_error_.empty()) self->rx_error_ = "tunnel stream reset";
    self->wake();
    // The connection lives as long as its stream.
    asio::post(self->path_.strand, [weak = self->weak_from_this()] {
        if (auto s = weak.lock()) s->close_now(0, s->idle_reason_);
    });
    return 0;
}

int QuicConnection::on_stream_reset(ngtcp2_conn*, int64_t stream, uint64_t, uint64_t, void* user, void*) {
    auto* self = self_of(user);
    if (stream == self->stream_ && !self->rx_fin_) self->rx_error_ = "tunnel stream reset by the other end";
    self->wake();
    return 0;
}

int QuicConnection::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t size, void* user) {
    auto* self = self_of(user);
    cid->datalen = size;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, size) != 0 ||
        gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    self->register_cid(cid_key(*cid));
    return 0;
}

int QuicConnection::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto* self = self_of(user);
    const auto key = cid_key(*cid);
    std::erase(self->cids_, key);
    if (auto side = self->path_.side.lock()) side->remove_connection_id(key);
    return 0;
}

asio::awaitable<void> QuicConnection::wait_established() {
    const auto deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
    for (;;) {
        if (closed_) throw Error(error_);
        // A server learns of the stream with its first bytes; reading waits for them.
        if (handshake_done_ && (stream_ >= 0 || !client_)) co_return;
        if (std::chrono::steady_clock::now() >= deadline) {
            close_now(0, {});
            throw Error("handshake timed out");
        }
        ready_wake_.expires_at(deadline);
        co_await ready_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<StreamRead> QuicConnection::read_some(char* data, std::size_t size) {
    for (;;) {
        if (rx_pos_ < rx_.size()) {
            const std::size_t n = std::min(size, rx_.size() - rx_pos_);
            std::memcpy(data, rx_.data() + rx_pos_, n);
            rx_pos_ += n;
            if (rx_pos_ == rx_.size()) {
                rx_.clear();
                rx_pos_ = 0;
            }
            if (!closed_) {
                ngtcp2_conn_extend_max_stream_offset(conn_, stream_, n);
                ngtcp2_conn_extend_max_offset(conn_, n);
                flush();
            }
            co_return StreamRead{n, {}};
        }
        if (rx_fin_) co_return StreamRead{};
        if (!rx_error_.empty()) co_return StreamRead{0, rx_error_};
        if (closed_) co_return StreamRead{0, error_};
        read_wake_.expires_at(asio::steady_timer::time_point::max());
        co_await read_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<bool> QuicConnection::write(std::string_view a, std::string_view b) {
    for (std::string_view part : {a, b}) {
        while (!part.empty()) {
            if (closed_ || stream_ended_ || fin_wanted_) co_return false;
            if (tx_end_ - tx_base_ >= kMaxUnacked) {
                flush();
                write_wake_.expires_at(asio::steady_timer::time_point::max());
                co_await write_wake_.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            const std::size_t take = std::min(part.size(), kChunk);
            // Bytes already handed to QUIC must not move: only a chunk none of which was sent grows.
            const std::size_t last = tx_.empty() ? 0 : tx_.size() - 1;
            const bool untouched = !tx_.empty() && (last > send_idx_ || (last == send_idx_ && send_off_ == 0));
            if (untouched && tx_.back().size() + take <= kChunk)
                tx_.back().append(part.substr(0, take));
            else
                tx_.emplace_back(part.substr(0, take));
            tx_end_ += take;
            part.remove_prefix(take);
        }
    }
    flush();
    co_return true;
}

void QuicConnection::finish() {
    fin_wanted_ = true;
    flush();
}

}  // namespace velk::tunnel
