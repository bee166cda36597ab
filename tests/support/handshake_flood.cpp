#include "support/handshake_flood.hpp"

#include <boost/asio/io_context.hpp>

#include <array>
#include <unordered_map>

#include "tunnel/quic_connection.hpp"
#include "tunnel/relay_protocol.hpp"
#include "tunnel/tunnel_endpoint.hpp"
#include "util/random.hpp"

namespace velk::test {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

bool is_retry(const std::uint8_t* packet, std::size_t size) {
    // A long header of QUIC v1 whose type bits say Retry.
    return size > 0 && (packet[0] & 0x80) && ((packet[0] & 0x30) >> 4) == 3;
}

}  // namespace

struct HandshakeFlood::Impl : tunnel::QuicSocketSide, std::enable_shared_from_this<Impl> {
    asio::io_context io;
    udp::socket socket{io};
    udp::endpoint relay;
    tunnel::EndpointId id{};
    std::string header;
    std::shared_ptr<const tunnel::QuicTlsIdentity> tls;
    std::size_t sent = 0;
    // The half-open clients by the ids they are sent to, until they answered a Retry.
    std::unordered_map<std::string, std::shared_ptr<tunnel::QuicConnection>> waiting;
    std::vector<std::shared_ptr<tunnel::QuicConnection>> answered;

    bool send_datagram(const udp::endpoint& to, std::string_view head, const std::uint8_t* packet,
                       std::size_t size) override {
        std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(packet, size)};
        boost::system::error_code ec;
        socket.send_to(bufs, to, 0, ec);
        ++sent;
        return true;
    }
    void add_connection_id(const std::string& cid, std::shared_ptr<tunnel::QuicConnection> c) override {
        if (collecting) waiting.emplace(cid, std::move(c));
    }
    void remove_connection_id(const std::string&) override {}

    bool collecting = false;

    std::shared_ptr<tunnel::QuicConnection> dial() {
        tunnel::QuicPath path{
            io.get_executor(), weak_from_this(), tls, socket.local_endpoint(), relay, relay, header, 1200};
        return tunnel::QuicConnection::dial(std::move(path), id, tunnel::kTunnelClientAlpn);
    }

    // What came back: a Retry is handed to the client it is for, which sends its Initial again.
    void take_answers() {
        std::array<std::uint8_t, 65536> buf;
        for (;;) {
            udp::endpoint from;
            boost::system::error_code ec;
            const auto n = socket.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec) return;
            if (n <= 33 || buf[0] != static_cast<std::uint8_t>(tunnel::RelayKind::dial)) continue;
            const std::uint8_t* packet = buf.data() + 33;
            const std::size_t size = n - 33;
            if (!is_retry(packet, size) || size < 6) continue;
            const std::size_t dcid_len = packet[5];
            if (size < 6 + dcid_len) continue;
            const std::string dcid(reinterpret_cast<const char*>(packet + 6), dcid_len);
            auto it = waiting.find(dcid);
            if (it == waiting.end()) continue;
            auto conn = it->second;
            waiting.erase(it);
            const auto before = sent;
            conn->receive(packet, size);
            if (sent > before) answered.push_back(std::move(conn));
        }
    }
};

HandshakeFlood::HandshakeFlood(const udp::endpoint& relay, const std::string& endpoint_id,
                               const asio::ip::address& local)
    : impl_(std::make_shared<Impl>()) {
    impl_->relay = relay;
    impl_->id = tunnel::parse_endpoint_id(endpoint_id);
    impl_->header = tunnel::relay_datagram(
        tunnel::RelayKind::dial, std::string_view(reinterpret_cast<const char*>(impl_->id.data()), impl_->id.size()));
    tunnel::TunnelSecretKey key;
    fill_random(key);
    impl_->tls = std::make_shared<const tunnel::QuicTlsIdentity>(key);
    impl_->socket.open(relay.protocol());
    impl_->socket.bind(udp::endpoint(local, 0));
    impl_->socket.non_blocking(true);
}

HandshakeFlood::~HandshakeFlood() {
    impl_->waiting.clear();
    impl_->answered.clear();
}

void HandshakeFlood::initials(std::size_t count) {
    impl_->collecting = false;
    for (std::size_t i = 0; i < count; ++i) {
        impl_->dial();
        // The dropped clients' timers.
        if (i % 256 == 0) impl_->io.poll();
    }
    impl_->io.poll();
}

std::size_t HandshakeFlood::half_open(std::size_t count, std::chrono::milliseconds deadline) {
    impl_->collecting = true;
    const std::size_t before = impl_->answered.size();
    std::vector<std::shared_ptr<tunnel::QuicConnection>> clients;
    for (std::size_t i = 0; i < count; ++i) clients.push_back(impl_->dial());
    impl_->collecting = false;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (impl_->answered.size() - before < count && std::chrono::steady_clock::now() < until) {
        impl_->take_answers();
        impl_->io.run_for(5ms);
        impl_->io.restart();
    }
    return impl_->answered.size() - before;
}

}  // namespace velk::test
