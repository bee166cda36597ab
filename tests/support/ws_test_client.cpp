#include "support/ws_test_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <stdexcept>

namespace velk::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;

struct WsTestClient::Impl {
    asio::io_context io;
    ws::stream<asio::ip::tcp::socket> stream{io};
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<WsFrame> frames;
    std::atomic<bool> paused{false};
    std::atomic<bool> done{false};
    std::thread reader;
    std::mutex write_mutex;
};

WsTestClient::WsTestClient(int port, const std::string& token, const std::string& client_name, int receive_buffer,
                           const std::string& host)
    : impl_(std::make_unique<Impl>()) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address(host), static_cast<unsigned short>(port));
    auto& socket = impl_->stream.next_layer();
    socket.open(asio::ip::tcp::v4());
    if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    socket.connect(ep);
    impl_->stream.read_message_max(0);  // the daemon sends up to its own message limit, above Beast's 16 MiB default
    impl_->stream.handshake(host + ":" + std::to_string(port), "/ws");
    impl_->reader = std::thread([impl = impl_.get()] {
        for (;;) {
            while (impl->paused && !impl->done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            beast::flat_buffer buffer;
            beast::error_code ec;
            impl->stream.read(buffer, ec);
            if (ec) break;
            WsFrame f{!impl->stream.got_text(), beast::buffers_to_string(buffer.data())};
            {
                std::lock_guard lock(impl->mutex);
                impl->frames.push_back(std::move(f));
            }
            impl->cv.notify_all();
        }
        impl->done = true;
        impl->cv.notify_all();
    });
    send_text(R"({"type":"auth","token":")" + token + R"(","client_name":")" + client_name + R"("})");
    if (!next_of_type("auth_result")) throw std::runtime_error("no auth_result");
}

WsTestClient::~WsTestClient() { close(); }

void WsTestClient::close() {
    if (!impl_ || !impl_->reader.joinable()) return;
    impl_->paused = false;
    beast::error_code ec;
    impl_->stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    impl_->stream.next_layer().close(ec);
    impl_->reader.join();
}

void WsTestClient::send_text(const std::string& json) {
    std::lock_guard lock(impl_->write_mutex);
    impl_->stream.text(true);
    impl_->stream.write(asio::buffer(json));
}

std::optional<WsFrame> WsTestClient::next(const std::function<bool(const WsFrame&)>& pred,
                                          std::chrono::milliseconds deadline) {
    std::unique_lock lock(impl_->mutex);
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        for (auto it = impl_->frames.begin(); it != impl_->frames.end(); ++it) {
            if (pred(*it)) {
                WsFrame f = std::move(*it);
                impl_->frames.erase(it);
                return f;
            }
        }
        if (impl_->done) return std::nullopt;
        if (impl_->cv.wait_until(lock, until) == std::cv_status::timeout) return std::nullopt;
    }
}

std::optional<std::string> WsTestClient::next_of_type(const std::string& type, std::chrono::milliseconds deadline) {
    auto f = next([&](const WsFrame& f) { return !f.binary && json_field(f.data, "type") == type; }, deadline);
    if (!f) return std::nullopt;
    return f->data;
}

std::size_t WsTestClient::count_of_type(const std::string& type) {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    for (const auto& f : impl_->frames) n += !f.binary && json_field(f.data, "type") == type;
    return n;
}

void WsTestClient::pause_reading(bool paused) { impl_->paused = paused; }

std::optional<OutputFrame> parse_output_frame(const WsFrame& frame) {
    if (!frame.binary || frame.data.size() < 25 || frame.data[0] != 0x01) return std::nullopt;
    static const char* hex = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        auto b = static_cast<unsigned char>(frame.data[1 + i]);
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    std::uint64_t seq = 0;
    for (int i = 0; i < 8; ++i) seq = (seq << 8) | static_cast<unsigned char>(frame.data[17 + i]);
    return OutputFrame{id, seq, frame.data.substr(25)};
}

std::optional<std::string> json_field(const std::string& json, const std::string& key) {
    const std::string needle = "\"" + key + "\":";
    auto pos = json.find(needle);
    if (pos == std::string::npos) return std::nullopt;
    pos += needle.size();
    while (pos < json.size() && json[pos] == ' ') ++pos;
    if (pos >= json.size()) return std::nullopt;
    if (json[pos] == '"') {
        std::string out;
        for (++pos; pos < json.size() && json[pos] != '"'; ++pos) {
            if (json[pos] == '\\' && pos + 1 < json.size()) ++pos;
            out += json[pos];
        }
        return out;
    }
    auto end = json.find_first_of(",}]", pos);
    return json.substr(pos, end - pos);
}

}  // namespace velk::test
