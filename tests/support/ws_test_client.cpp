/*
 * Runs a WebSocket client on a thread of its own and hands what it receives to test threads
 * through a queue. The client's thread reads frames and pushes them; callers of the queue's
 * methods sleep on its condition variable until a fitting frame, the end of the connection or
 * their deadline. Sends go the other way: they are posted to the client's thread and the caller
 * blocks for the result. A paused client reads on only when a waiting caller asks through
 * wanted(), which lets a test play a slow reader. Below the client stand helpers that pick fields
 * out of JSON messages and decode output frames.
 */
#include "support/ws_test_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/test_support.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/value.hpp"
#include "wire/json/writer.hpp"
#include "wire/messages.hpp"
#include "wire/output_frame.hpp"

namespace velk::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

void FrameQueue::push(WsFrame frame) {
    {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(frame));
    }
    // Wakes every waiter, since each may look for a different frame and one woken alone might not
    // want this one.
    cv_.notify_all();
}

void FrameQueue::end(Message how) {
    {
        std::lock_guard lock(mutex_);
        // The first ending wins: a close received from the server isn't overwritten when close()
        // later reports its own.
        if (!ended_) ended_ = std::move(how);
    }
    cv_.notify_all();
}

// Takes the first frame that `pred` accepts and leaves the others queued in order: from A, B, C a
// search for B leaves A, C. `pred` runs with the mutex held, so it must not call back into this
// queue.
std::optional<WsFrame> FrameQueue::next(const std::function<bool(const WsFrame&)>& pred,
                                        std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + deadline;
    // Each wake looks only at the frames that came since the last: with thousands queued, a
    // wait that looked at all of them on every arrival took quadratic time. Another caller
    // taking the front frame shifts what was looked at; taking one further in, it looks again.
    std::size_t checked = 0;
    std::size_t front_taken = front_taken_;
    std::uint64_t inside = taken_inside_;
    for (;;) {
        // With 5 frames checked and 2 since taken from the front, the first 3 need no second look.
        // A removal further in could lie on either side of the mark, so the scan restarts at 0.
        // The min() covers more frames taken than were checked.
        if (inside != taken_inside_)
            checked = 0;
        else
            checked -= std::min(checked, static_cast<std::size_t>(front_taken_ - front_taken));
        inside = taken_inside_;
        front_taken = front_taken_;
        for (auto it = frames_.begin() + static_cast<std::ptrdiff_t>(checked); it != frames_.end(); ++it) {
            if (pred(*it)) {
                WsFrame f = std::move(*it);
                if (it == frames_.begin())
                    ++front_taken_;
                else
                    ++taken_inside_;
                frames_.erase(it);
                return f;
            }
        }
        checked = frames_.size();
        // Tested after the scan, so frames that came before the end are still found.
        if (ended_) return std::nullopt;
        // Asked again on every round, because each frame read uses up the request. The mutex is
        // still held here, so the answer can't be pushed before wait_until() is listening.
        wanted();
        if (cv_.wait_until(lock, until) == std::cv_status::timeout) return std::nullopt;
    }
}

std::optional<std::string> FrameQueue::next_of_type(const std::string& type, std::chrono::milliseconds deadline) {
    auto f = next([&](const WsFrame& f) { return !f.binary && json_field(f.data, "type") == type; }, deadline);
    if (!f) return std::nullopt;
    return f->data;
}

std::optional<std::string> FrameQueue::created_session(const std::string& name, std::chrono::milliseconds deadline) {
    auto f = next(
        [&](const WsFrame& f) {
            // The name is looked up in the session object alone; json_field() would accept a
            // `name` at any depth of the message.
            if (f.binary || json_string(f.data, "type") != "session_created") return false;
            auto session = json_member(f.data, "session");
            return session && json_string(*session, "name") == name;
        },
        deadline);
    if (!f) return std::nullopt;
    return f->data;
}

// Counts the frames still queued; those already taken by a caller are not included.
std::size_t FrameQueue::count_of_type(const std::string& type) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& f : frames_) n += !f.binary && json_field(f.data, "type") == type;
    return n;
}

FrameQueue::Message FrameQueue::read(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (frames_.empty() && !ended_) {
        wanted();
        // On a timeout the queue is looked at once more below, so a frame that came at the last
        // moment is still returned.
        if (cv_.wait_until(lock, until) == std::cv_status::timeout) break;
    }
    // Queued frames come before the ending. The ending is copied and not cleared, so every later
    // call on the empty queue reports it again.
    if (frames_.empty()) return ended_.value_or(Message{});
    WsFrame f = std::move(frames_.front());
    frames_.pop_front();
    // Tells a next() waiting in another thread how far its checked frames have moved.
    ++front_taken_;
    return Message{f.binary ? Message::Kind::binary : Message::Kind::text, std::move(f.data)};
}

// Unlike next_of_type(), this removes the frames it passes over and puts them in `skipped`. That
// list is not covered by the mutex, so one thread at a time may call this.
std::optional<std::string> FrameQueue::read_type(const std::string& type, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = read(left);
        if (m.kind != Message::Kind::text && m.kind != Message::Kind::binary) return std::nullopt;
        if (m.is_text() && json_field(m.data, "type") == type) return m.data;
        skipped.push_back(std::move(m.data));
    }
}

bool FrameQueue::wait_ended(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!ended_) {
        // The end shows up as the result of a read, so a paused client has to be kept reading,
        // frame by frame, until it comes. The frames stay queued.
        wanted();
        if (cv_.wait_until(lock, until) == std::cv_status::timeout) break;
    }
    return ended_.has_value();
}

// Every operation on the stream runs on the client's own thread; callers wait for their result.
struct WsTestClient::Impl {
    explicit Impl(WsTestClient& owner) : owner(owner) {}

    WsTestClient& owner;
    asio::io_context io;
    // Keeps io.run() from returning while nothing is pending, as in a paused client between two
    // requests.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::ssl::context tls_context{asio::ssl::context::tls_client};
    // One of the two: plain, or over TLS.
    std::unique_ptr<ws::stream<tcp::socket>> plain;
    std::unique_ptr<ws::stream<beast::ssl_stream<tcp::socket>>> tls;
    beast::flat_buffer buffer;
    std::atomic<int> pings{0};
    std::atomic<int> pongs{0};
    // These three flags have no lock: apart from the constructor, which sets `paused` before the
    // thread starts, only the client's thread touches them.
    bool paused = false;
    bool asked = false;  // a caller waits for a frame
    bool reading = false;
    std::thread thread;
    std::mutex write_mutex;  // one write at a time

    // `f` of whichever stream the client has.
    template <typename F>
    decltype(auto) with(F&& f) {
        // Both branches are compiled, so `f` has to accept either stream type and give the same
        // kind of result for both.
        return tls ? f(*tls) : f(*plain);
    }
    tcp::socket& socket() { return tls ? beast::get_lowest_layer(*tls) : plain->next_layer(); }

    void read_next() {
        // At most one read is in flight. While paused, unread data stays in the socket, and once
        // its buffer is full TCP holds the daemon's sending back.
        if (reading || (paused && !asked)) return;
        reading = true;
        with([this](auto& stream) {
            stream.async_read(buffer, [this, &stream](beast::error_code ec, std::size_t) {
                reading = false;
                asked = false;  // a caller still waiting asks again when it wakes
                // Beast reports a finished closing handshake as this error, and the peer's code
                // and reason are then in reason(). Neither this nor another error starts a new
                // read.
                if (ec == ws::error::closed)
                    return owner.end({Message::Kind::closed, stream.reason().reason.c_str(),
                                      static_cast<std::uint16_t>(stream.reason().code)});
                if (ec) return owner.end({Message::Kind::error, ec.message()});
                // got_text() describes the message just read, so it is asked before read_next()
                // begins another.
                owner.push(WsFrame{!stream.got_text(), beast::buffers_to_string(buffer.data())});
                buffer.clear();
                read_next();
            });
        });
    }

    // Runs `start(done)` on the client's thread and waits until it calls `done`.
    template <typename Start>
    beast::error_code run(Start start) {
        // After close() nobody runs the io_context, and the wait below would never end. Calling
        // this from the client's own thread would block forever too.
        if (!thread.joinable()) throw std::runtime_error("the client is closed");
        std::promise<beast::error_code> result;
        // Capturing by reference works because this frame stays until the result is set. The extra
        // parameters swallow the byte count that a write also reports.
        asio::post(io, [&] { start([&](beast::error_code ec, auto&&...) { result.set_value(ec); }); });
        return result.get_future().get();
    }

    void write(bool text, const std::string& data) {
        // Held until the write has completed, since Beast forbids a second async_write on a stream
        // before the first is done.
        std::lock_guard lock(write_mutex);
        auto ec = run([&](auto done) {
            with([&](auto& stream) {
                stream.text(text);
                stream.async_write(asio::buffer(data), done);
            });
        });
        if (ec) throw beast::system_error(ec);
    }
};

WsTestClient::WsTestClient(int port, const std::string& host, const Scripted& how, int receive_buffer, bool eager,
                           const std::string& tls_root_pem)
    : impl_(std::make_unique<Impl>(*this)) {
    impl_->paused = !eager;
    if (tls_root_pem.empty()) {
        impl_->plain = std::make_unique<ws::stream<tcp::socket>>(impl_->io);
    } else {
        impl_->tls_context.add_certificate_authority(asio::buffer(tls_root_pem));
        impl_->tls_context.set_verify_mode(asio::ssl::verify_peer);
        impl_->tls = std::make_unique<ws::stream<beast::ssl_stream<tcp::socket>>>(impl_->io, impl_->tls_context);
    }
    auto& socket = impl_->socket();
    // Opened by hand so that the receive buffer is set before connecting: TCP settles its window
    // scaling during the connection handshake.
    socket.open(tcp::v4());
    if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    socket.connect(tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port)));
    // A client masks its frames and writes them a few KB at a time: with Nagle's rule each large
    // message waited for the daemon's delayed acknowledgement (40 ms) before its last piece left.
    socket.set_option(tcp::no_delay(true));
    // Connecting and both handshakes run on the calling thread, before the client's thread exists,
    // so a failure throws straight to the test with no thread to join.
    if (impl_->tls) impl_->tls->next_layer().handshake(asio::ssl::stream_base::client);
    impl_->with([&](auto& stream) {
        stream.read_message_max(0);  // the daemon sends up to its own message limit, above Beast's 16 MiB default
        // Beast calls this while a read is being processed, so a paused client with no read in
        // flight neither counts nor answers pings.
        stream.control_callback([impl = impl_.get()](ws::frame_type kind, beast::string_view) {
            if (kind == ws::frame_type::ping) ++impl->pings;
            if (kind == ws::frame_type::pong) ++impl->pongs;
        });
        if (!how.origin.empty())
            stream.set_option(ws::stream_base::decorator(
                [origin = how.origin](ws::request_type& req) { req.set(beast::http::field::origin, origin); }));
        stream.handshake(host + ":" + std::to_string(port), how.target);
    });
    // Posted rather than called, so the stream is handled by the client's thread from here on. It
    // does nothing when the client starts paused.
    asio::post(impl_->io, [impl = impl_.get()] { impl->read_next(); });
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Starts paused: a frame is read when a caller waits for one.
WsTestClient::WsTestClient(int port, Scripted how) : WsTestClient(port, "127.0.0.1", how, how.receive_buffer, false) {}
WsTestClient::WsTestClient(int port, Unauthenticated how)
    : WsTestClient(port, how.host, Scripted{}, how.receive_buffer, true, how.tls_root_pem) {}

WsTestClient::WsTestClient(int port, const std::string& token, const std::string& client_name, int receive_buffer,
                           const std::string& host)
    : WsTestClient(port, host, Scripted{}, receive_buffer, true) {
    // The delegated constructor has finished by now, so if auth() throws, the destructor still
    // runs and joins the thread.
    auth(token, R"(,"client_name":")" + client_name + "\"");
}

WsTestClient::~WsTestClient() { close(); }

std::string WsTestClient::auth(const std::string& token, const std::string& extra_fields) {
    send_text(R"({"type":"auth","token":")" + token + "\"" + extra_fields + "}");
    auto reply = read_type("auth_result");
    if (!reply) throw std::runtime_error("no auth_result");
    return *reply;
}

void WsTestClient::send_text(const std::string& text) { impl_->write(true, text); }
void WsTestClient::send_binary(const std::string& bytes) { impl_->write(false, bytes); }

void WsTestClient::send_ping() {
    auto ec = impl_->run([&](auto done) { impl_->with([&](auto& s) { s.async_ping({}, done); }); });
    if (ec) throw beast::system_error(ec);
}

void WsTestClient::send_pong() {
    auto ec = impl_->run([&](auto done) { impl_->with([&](auto& s) { s.async_pong({}, done); }); });
    if (ec) throw beast::system_error(ec);
}

void WsTestClient::send_pong(const std::string& payload) {
    auto ec = impl_->run([&](auto done) {
        // A control frame carries at most 125 bytes, so `payload` must not be longer.
        impl_->with([&](auto& s) { s.async_pong(ws::ping_data(payload.data(), payload.size()), done); });
    });
    if (ec) throw beast::system_error(ec);
}

void WsTestClient::send_close(std::uint16_t code, const std::string& reason) {
    // The error is dropped, so closing a connection that the server has already ended doesn't
    // throw. The code takes 2 of the 125 payload bytes, which leaves 123 for `reason`.
    impl_->run([&](auto done) {
        impl_->with([&](auto& s) { s.async_close(ws::close_reason(static_cast<ws::close_code>(code), reason), done); });
    });
}

int WsTestClient::pings_received() const { return impl_->pings.load(); }

int WsTestClient::pongs_received() const { return impl_->pongs.load(); }

void WsTestClient::pause_reading(bool paused) {
    // A read already in flight isn't cancelled, so one more frame may arrive after pausing. On
    // resuming, read_next() starts the reading again.
    asio::post(impl_->io, [impl = impl_.get(), paused] {
        impl->paused = paused;
        impl->read_next();
    });
}

void WsTestClient::wanted() {
    // Called with the queue's mutex held. post() never runs its handler inside the call, so the
    // read starts on the client's thread and can't wait here for that mutex.
    asio::post(impl_->io, [impl = impl_.get()] {
        impl->asked = true;
        impl->read_next();
    });
}

void WsTestClient::close() {
    // Makes a second call harmless, such as the destructor's after an explicit close().
    if (!impl_ || !impl_->thread.joinable()) return;
    // The socket is closed on the thread that uses it, which makes a pending read finish with an
    // error. With that done and the work guard released, run() returns and the join ends.
    asio::post(impl_->io, [impl = impl_.get()] {
        beast::error_code ec;
        impl->socket().shutdown(tcp::socket::shutdown_both, ec);
        impl->socket().close(ec);
    });
    impl_->work.reset();
    impl_->thread.join();
    // Comes after the join, so an ending the read reported is kept. This one counts when no read
    // was in flight, and it releases callers still waiting.
    end({Message::Kind::error, "closed by the test"});
}

int websocket_handshake_status(int port, const std::string& target) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws::stream<tcp::socket&> stream(socket);
    ws::response_type res;
    beast::error_code ec;
    stream.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    return static_cast<int>(res.result_int());
}

std::optional<OutputFrame> parse_output_frame(const WsFrame& frame) {
    if (!frame.binary) return std::nullopt;
    auto decoded = wire::decode_output_frame(frame.data);
    // Text frames, undecodable ones and binary frames of another type all give nullopt.
    if (!decoded || decoded->type != wire::client_output_frame_type) return std::nullopt;
    return OutputFrame{decoded->id.to_string(), decoded->seq, std::string(decoded->data)};
}

namespace {

std::optional<json::Value> parsed(const std::string& text) {
    try {
        return json::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Searches depth first, finishing one member's value before the next member: in
// `{"a":{"k":1},"k":2}` the key `k` gives 1. The pointer refers into `v` and is valid as long as
// `v` is. Both loops run on values of any kind and rely on the ranges being empty for other kinds.
const json::Value* find_anywhere(const json::Value& v, const std::string& key) {
    for (const auto& m : v.as_object()) {
        if (m.key == key) return &m.value;
        if (const auto* found = find_anywhere(m.value, key)) return found;
    }
    for (const auto& e : v.as_array()) {
        if (const auto* found = find_anywhere(e, key)) return found;
    }
    return nullptr;
}

std::string text_of(const json::Value& v) {
    std::string out;
    json::write_value(out, v);
    return out;
}

}  // namespace

std::optional<std::string> json_field(const std::string& json, const std::string& key) {
    auto v = parsed(json);
    const auto* m = v ? find_anywhere(*v, key) : nullptr;
    if (!m) return std::nullopt;
    // Strings come back without quotes and other kinds as JSON text, so the number 7 and the
    // string "7" look alike to the caller.
    return m->kind() == json::Kind::String ? m->as_string() : text_of(*m);
}

std::optional<std::string> json_string(const std::string& json, const std::string& key) {
    auto v = parsed(json);
    const auto* m = v ? v->find(key) : nullptr;
    if (!m || m->kind() != json::Kind::String) return std::nullopt;
    return m->as_string();
}

std::optional<std::string> json_member(const std::string& json, const std::string& key) {
    auto v = parsed(json);
    const auto* m = v ? v->find(key) : nullptr;
    if (!m) return std::nullopt;
    return text_of(*m);
}

std::vector<std::string> json_strings(const std::string& json, const std::string& key) {
    std::vector<std::string> out;
    auto v = parsed(json);
    const auto* m = v ? v->find(key) : nullptr;
    if (!m) return out;
    // Elements that aren't strings are left out: `["a",1,"b"]` gives a and b. A missing key and an
    // empty array both give an empty list.
    for (const auto& e : m->as_array())
        if (e.kind() == json::Kind::String) out.push_back(e.as_string());
    return out;
}

// Opens a newly authenticated connection for this one request; it closes when the function
// returns.
wire::ServerMessage ask_decoded(int port, const std::string& request, const std::string& type) {
    WsTestClient c(port, kTestToken, "ask");
    c.send_text(request);
    auto reply = c.next_of_type(type, std::chrono::seconds(60));
    EXPECT_TRUE(reply) << "no " << type << " for " << request;
    // EXPECT_TRUE records the failure and goes on, so without a reply a keepalive_ack is decoded,
    // which gives the caller a message instead of reading an empty optional.
    return wire::deserialize_server_message(reply.value_or(R"({"type":"keepalive_ack"})"));
}

}  // namespace velk::test
