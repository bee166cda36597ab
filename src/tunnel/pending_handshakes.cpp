#include "tunnel/pending_handshakes.hpp"

#include <algorithm>

#include "tunnel/quic_connection.hpp"

namespace velk::tunnel {

namespace asio = boost::asio;

asio::ip::address source_prefix(const asio::ip::address& address) {
    if (address.is_v4()) return address;
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes);
}

void PendingHandshakes::prune() {
    std::erase_if(entries_, [](const Entry& e) {
        auto c = e.connection.lock();
        return !c || c->ended() || c->handshake_done();
    });
}

std::vector<std::shared_ptr<QuicConnection>> PendingHandshakes::make_room(const asio::ip::address& source) {
    prune();
    const auto from = source_prefix(source);
    std::vector<std::shared_ptr<QuicConnection>> out;
    auto shed = [&](auto it) {
        if (auto c = it->connection.lock()) out.push_back(std::move(c));
        return entries_.erase(it);
    };
    const auto same = [&](const Entry& e) { return e.source == from; };
    if (static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), same)) >= limits_.per_source)
        shed(std::find_if(entries_.begin(), entries_.end(), same));
    if (entries_.size() >= limits_.total) shed(entries_.begin());
    return out;
}

void PendingHandshakes::add(const asio::ip::address& source, const std::shared_ptr<QuicConnection>& connection) {
    entries_.push_back(Entry{source_prefix(source), connection});
}

std::size_t PendingHandshakes::count() {
    prune();
    return entries_.size();
}

}  // namespace velk::tunnel
