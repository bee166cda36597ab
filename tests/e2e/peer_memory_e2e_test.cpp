// What a node holds for its peers stays within their budgets whatever shape a peer's load takes.
// A peer that knows the cluster's secret asks for large answers in a burst, over one link or many,
// and never reads them or reads them at a trickle; or it sends large requests. Meanwhile the
// node's peak memory stays within the peers' bound and a fixed base, a request of the operator's
// is answered within 2 s, every change the node says it made is made, and once the links are cut
// what was held for them is given back within seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "support/cluster_fixture.hpp"
#include "support/peer_frames.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_support.hpp"
#include "support/throttled_proxy.hpp"
#include "support/typed_client.hpp"
#include "util/random.hpp"
#include "wire/messages.hpp"

namespace velk::test::peer_memory {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace pm = wire::peer_message;
namespace sm = wire::server_message;
using Clock = std::chrono::steady_clock;

// What the node may hold for all its peers (the README's bound); one answer larger than that goes
// through alone, so the bound is whichever of the two is larger.
constexpr long kAllPeersKb = 64 * 1024;
// What passes through the node on the way apart from what it holds: an answer being built (the
// file, its encoding, the frame it goes in, at most a few at a time), a frame being read.
constexpr long kBaseKb = 192 * 1024;
// What the node may still hold a while after the links were cut, over what it held before.
constexpr long kAfterCutKb = 48 * 1024;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator keeps what is freed aside a while, and runs slower: its figures and
// times are its own.
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif

enum class Ask { binary_read, export_session, history, upload };
enum class Reads { never, trickle };

struct Shape {
    const char* name;
    int links;  // links that ask
    int asks;   // requests on each
    Ask ask;
    std::size_t bytes;  // of the file read or each upload; of random bytes the session prints
    Reads reads = Reads::never;
};

std::string random_bytes(std::size_t n) {
    std::string data(n, '\0');
    fill_random(std::span(reinterpret_cast<std::uint8_t*>(data.data()), data.size()));
    return data;
}

pm::ForwardedRequest forwarded(const wire::ClientMessage& request) {
    return pm::ForwardedRequest{Uuid::new_v4(), wire::serialize_client_message(request), 4};
}

// The request as another program may write it, spaced as a script's JSON library spaces it: the
// same message to the node's decoder.
std::string as_spaced(std::string json) {
    const std::string head = "{\"type\":";
    if (json.starts_with(head)) json.replace(0, head.size(), "{\"type\": ");
    return json;
}

void restart_peak(int pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
}

// What an answer holds: what was asked, an error that there was no room for it, or else.
enum class Answer { data, no_room, other };
Answer answer_of(const pm::ForwardedResponse& response) {
    const auto replies = decode_array_strictly(response.payload);
    if (replies.empty()) return Answer::other;
    const auto& first = replies.front();
    const auto no_room = [](const std::string& m) { return m.find("no room") != std::string::npos; };
    if (const auto* e = first.get_if<sm::Error>()) return no_room(e->message) ? Answer::no_room : Answer::other;
    if (const auto* e = first.get_if<sm::FsError>()) return no_room(e->message) ? Answer::no_room : Answer::other;
    if (const auto* e = first.get_if<sm::FsActionError>()) return no_room(e->message) ? Answer::no_room : Answer::other;
    if (const auto* c = first.get_if<sm::FsBinaryContent>()) return c->data.empty() ? Answer::other : Answer::data;
    if (const auto* x = first.get_if<sm::SessionExport>()) return x->content.empty() ? Answer::other : Answer::data;
    if (first.get_if<sm::SessionHistory>() || first.get_if<sm::FsActionResult>() || first.get_if<sm::FsSaved>())
        return Answer::data;
    return Answer::other;
}

class PeerMemoryE2e : public ScriptedPeerE2e, public ::testing::WithParamInterface<Shape> {
protected:
    // A request of the operator's, on the client port with the full token: how long its answer took.
    Clock::duration operator_asks() {
        if (!operator_) operator_ = cluster_.typed_client(0, "operator");
        const auto asked = Clock::now();
        operator_->send(kListSessions);
        const bool answered = operator_->next<sm::SessionList>({}, 60s).has_value();
        const auto took = Clock::now() - asked;
        EXPECT_TRUE(answered) << "the operator's request was never answered";
        slowest_ = std::max(slowest_, took);
        return took;
    }
    // A session on the node whose output is `bytes` random bytes in base64, lines of 2,900: its id
    // once its last line is in its history.
    Uuid printing_session(std::size_t bytes) {
        auto c = cluster_.typed_client(0, "printer");
        cm::NewSession m;
        m.working_dir = dir_.path().string();
        m.mode = wire::SessionMode::Pty;
        m.name = "printer";
        m.command = "/bin/sh";
        m.arguments = {
            "-c", "head -c " + std::to_string(bytes) + " /dev/urandom | base64 -w 2900; echo printed-all; sleep 3600"};
        c->send(wire::ClientMessage(m));
        auto created =
            c->next<sm::SessionCreated>([](const sm::SessionCreated& s) { return s.session.name == "printer"; }, 60s);
        EXPECT_TRUE(created) << "no session";
        if (!created) return Uuid{};
        const Uuid id = created->session.id;
        cm::GetSessionHistory tail;
        tail.session_id = id;
        tail.limit = 3;
        EXPECT_TRUE(wait_until(
            [&] {
                const auto replies = forwarded_replies(*peer_, wire::ClientMessage(tail));
                for (const auto& r : replies)
                    if (const auto* h = r.get_if<sm::SessionHistory>())
                        for (const auto& line : h->lines)
                            if (line.find("printed-all") != std::string::npos) return true;
                return false;
            },
            180s))
            << "the session never printed all of its output";
        return id;
    }

    // The request of the shape's kind; `i` tells uploads apart.
    wire::ClientMessage request(const Shape& shape, int i) {
        switch (shape.ask) {
            case Ask::binary_read: {
                cm::FsReadBinary read;
                read.path = (dir_.path() / "large.bin").string();
                return wire::ClientMessage(read);
            }
            case Ask::export_session: {
                cm::ExportSession x;
                x.session_id = session_;
                return wire::ClientMessage(x);
            }
            case Ask::history: {
                cm::GetSessionHistory h;
                h.session_id = session_;
                return wire::ClientMessage(h);
            }
            case Ask::upload: {
                cm::FsUpload up;
                up.path = (dir_.path() / ("upload-" + std::to_string(i) + ".bin")).string();
                up.data = wire::Bytes(upload_.begin(), upload_.end());
                up.request_id = "upload-" + std::to_string(i);
                return wire::ClientMessage(up);
            }
        }
        return wire::ClientMessage(wire::ClientMessage::Kind::ListSessions);
    }

    void prepare(const Shape& shape) {
        switch (shape.ask) {
            case Ask::binary_read: write_file(dir_.path() / "large.bin", random_bytes(shape.bytes)); break;
            case Ask::export_session:
            case Ask::history: session_ = printing_session(shape.bytes); break;
            case Ask::upload: upload_ = random_bytes(shape.bytes); break;
        }
    }

    TempDir dir_;
    Uuid session_;
    std::string upload_;
    std::unique_ptr<TypedClient> operator_;
    Clock::duration slowest_{};
    // The links that ask. Each sends its burst on a thread of its own: a link that is not read
    // any more holds its sender's writes. They are cut however the test ends.
    struct Flood {
        std::vector<std::unique_ptr<WsTestClient>> links;
        std::vector<std::vector<Uuid>> asked;
        std::vector<std::thread> senders;
        std::atomic<bool> cut{false};
        void send(int i, std::vector<std::string> texts) {
            senders.emplace_back([this, i, texts = std::move(texts)] {
                for (const auto& text : texts) {
                    if (cut) return;
                    try {
                        links[i]->send_text(text);
                    } catch (const std::exception&) {
                        return;
                    }
                }
            });
        }
        void end() {
            if (cut.exchange(true)) return;
            for (auto& link : links) link->close();
            for (auto& sender : senders) sender.join();
        }
        ~Flood() { end(); }
    } flood_;
};

TEST_P(PeerMemoryE2e, WhatTheNodeHoldsForItsPeersStaysWithinTheirBound) {
    const Shape shape = GetParam();
    // The link that reads beats as a member's does whatever the test is busy with (taking apart
    // an answer of tens of MB, waiting on the operator's): one silent for a few seconds is dead.
    KeepAlive talking(*peer_, KeepAlive::Reads::test);
    prepare(shape);
    ASSERT_FALSE(HasFailure());
    const int pid = cluster_.process(0).pid();
    const int port = cluster_.node(0).peer_port;

    // What the first answer of the kind takes once (its code, its first buffers, a session's
    // rendered history kept for paging) is taken before the count.
    {
        const auto warm = forwarded(request(shape, -1));
        send_peer(*peer_, warm);
        auto answer = forwarded_response(*peer_, warm.request_id, 120s);
        ASSERT_TRUE(answer) << log();
        ASSERT_EQ(answer_of(*answer), Answer::data) << answer->payload.substr(0, 300);
    }
    operator_asks();
    const long base_kb = process_status_kb(pid, "VmRSS");
    restart_peak(pid);

    std::unique_ptr<ThrottledProxy> trickle;
    if (shape.reads == Reads::trickle) trickle = std::make_unique<ThrottledProxy>(port, 1024 / shape.links);
    for (int i = 0; i < shape.links; ++i) {
        const auto id = Uuid::parse("fffffff0-ffff-4fff-bfff-ffffffffff" + std::to_string(10 + i));
        flood_.links.push_back(fake_peer(trickle ? trickle->port() : port, cluster_.options().cluster_token, id));
        // One that reads takes what comes as it comes, at the trickle's pace.
        if (trickle) flood_.links.back()->pause_reading(false);
    }
    // Each burst is made first and then sent back to back, as another program's JSON is spaced.
    for (int i = 0; i < shape.links; ++i) {
        std::vector<std::string> texts;
        auto& asked = flood_.asked.emplace_back();
        for (int r = 0; r < shape.asks; ++r) {
            pm::ForwardedRequest one{Uuid::new_v4(),
                                     as_spaced(wire::serialize_client_message(request(shape, i * 1000 + r))), 4};
            asked.push_back(one.request_id);
            texts.push_back(wire::serialize_peer_message(wire::PeerMessage(std::move(one))));
        }
        flood_.send(i, std::move(texts));
    }

    // A peer that reads gets an answer to everything it asks meanwhile, and what it is told it
    // changed is changed.
    const int reader_asks = shape.ask == Ask::upload ? 0 : std::min(shape.asks, 16);
    std::set<Uuid> asked;
    for (int r = 0; r < reader_asks; ++r) {
        auto one = forwarded(request(shape, -1));
        asked.insert(one.request_id);
        send_peer(*peer_, one);
    }
    std::map<Uuid, std::filesystem::path> changes;
    for (int c = 0; c < 8; ++c) {
        cm::FsWriteText write;
        write.path = (dir_.path() / ("change-" + std::to_string(c) + ".txt")).string();
        write.content = "change " + std::to_string(c);
        auto one = forwarded(wire::ClientMessage(write));
        changes[one.request_id] = write.path;
        asked.insert(one.request_id);
        send_peer(*peer_, one);
    }
    std::map<Answer, int> read_by_reader;
    for (const auto until = Clock::now() + 240s; !asked.empty();) {
        ASSERT_LT(Clock::now(), until) << asked.size() << " answers never came\n" << log();
        auto answer = read_peer<pm::ForwardedResponse>(*peer_, 1s);
        operator_asks();
        if (!answer) {
            ASSERT_FALSE(peer_->wait_ended(0ms)) << "the link that reads ended\n" << log();
            continue;
        }
        ASSERT_EQ(asked.erase(answer->request_id), 1u) << "an answer to no request of the link";
        const auto kind = answer_of(*answer);
        ++read_by_reader[kind];
        if (const auto change = changes.find(answer->request_id); change != changes.end()) {
            EXPECT_NE(kind, Answer::other) << answer->payload;
            EXPECT_EQ(std::filesystem::exists(change->second), kind == Answer::data)
                << change->second << ": " << answer->payload;
        }
    }
    EXPECT_GT(read_by_reader[Answer::data], 0);
    EXPECT_EQ(read_by_reader[Answer::other], 0);

    // The peak is reached once the node has taken in what it will of the burst: it stops rising.
    long peak_kb = process_status_kb(pid, "VmHWM");
    for (auto steady_since = Clock::now(), until = Clock::now() + 90s;
         Clock::now() - steady_since < 5s && Clock::now() < until;) {
        std::this_thread::sleep_for(500ms);
        operator_asks();
        if (const long now = process_status_kb(pid, "VmHWM"); now > peak_kb) {
            peak_kb = now;
            steady_since = Clock::now();
        }
    }
    const long bound_kb = kAllPeersKb;
    std::cerr << shape.name << ": RSS " << base_kb / 1024 << " MiB before, peak " << peak_kb / 1024 << " MiB (+"
              << (peak_kb - base_kb) / 1024 << "), bound " << bound_kb / 1024 << " MiB + " << kBaseKb / 1024
              << " MiB; the operator's slowest answer "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest_).count() << " ms\n";
    if (kOwnAllocator) {
        EXPECT_LT(peak_kb - base_kb, bound_kb + kBaseKb) << "peak " << peak_kb << " kB, base " << base_kb << " kB";
        EXPECT_LT(slowest_, 2s);
    }
    ASSERT_TRUE(cluster_.process(0).running());

    // Uploads are changes: each one answered as done was done, each refused was not. Read at
    // last, the link has an answer for every upload.
    if (shape.ask == Ask::upload) {
        for (int i = 0; i < shape.links; ++i)
            for (int r = 0; r < shape.asks; ++r) {
                auto answer = forwarded_response(*flood_.links[i], flood_.asked[i][r], 120s);
                ASSERT_TRUE(answer) << "upload " << r << " never answered\n" << log();
                const auto kind = answer_of(*answer);
                EXPECT_NE(kind, Answer::other) << answer->payload;
                const auto path = dir_.path() / ("upload-" + std::to_string(i * 1000 + r) + ".bin");
                EXPECT_EQ(std::filesystem::exists(path), kind == Answer::data) << path;
                if (kind == Answer::data) EXPECT_EQ(std::filesystem::file_size(path), shape.bytes);
            }
    }

    // Cut: what was held for the links is given back within seconds.
    const auto cut_at = Clock::now();
    flood_.end();
    if (trickle) trickle->cut();
    long after_kb = 0;
    const bool given_back = wait_until(
        [&] {
            after_kb = process_status_kb(pid, "VmRSS");
            return after_kb < base_kb + kAfterCutKb;
        },
        20s);
    std::cerr << shape.name << ": RSS " << after_kb / 1024 << " MiB "
              << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - cut_at).count()
              << " s after the cut\n";
    if (kOwnAllocator) EXPECT_TRUE(given_back) << after_kb << " kB, " << base_kb << " kB before";
    operator_asks();
    ASSERT_TRUE(cluster_.process(0).running());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PeerMemoryE2e,
    ::testing::Values(Shape{"one_link_64_reads_of_16mib", 1, 64, Ask::binary_read, 16u << 20},
                      Shape{"eight_links_64_reads_of_2mib", 8, 64, Ask::binary_read, 2u << 20},
                      Shape{"four_links_reading_1kb_a_second", 4, 64, Ask::binary_read, 2u << 20, Reads::trickle},
                      Shape{"sixteen_exports_of_a_large_session", 1, 16, Ask::export_session, 20u << 20},
                      Shape{"sixteen_histories_of_a_large_session", 1, 16, Ask::history, 20u << 20},
                      Shape{"sixteen_uploads_of_16mib", 1, 16, Ask::upload, 16u << 20},
                      Shape{"forty_eight_uploads_of_4mib", 1, 48, Ask::upload, 4u << 20}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::test::peer_memory
