#pragma once
// The client steps the cluster tests share, through the codec: start a shell on a node, claim it,
// type into it, follow its output, kill it. On a cluster member the first session_created a
// client sees need not answer its request (a session that changes on another node is pushed as
// one too), so a new session is known by its name.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/cluster_fixture.hpp"
#include "support/typed_client.hpp"
#include "support/ws_test_client.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/client_message.hpp"
#include "wire/messages.hpp"
#include "wire/server_message.hpp"

namespace velk::test {

// A request that carries nothing but its kind (list_sessions, cluster_status, ...).
inline wire::ClientMessage request(wire::ClientMessage::Kind kind) { return wire::ClientMessage(kind); }

// The reply of type T to `request` on a fresh client of node i of `cluster` (nothing, and a test
// failure, when none comes).
template <typename T>
std::optional<T> ask_node(TestCluster& cluster, int i, const wire::ClientMessage& request,
                          std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    auto c = cluster.typed_client(i);
    c->send(request);
    auto reply = c->template next<T>({}, deadline);
    EXPECT_TRUE(reply) << "node " << i << " did not answer " << wire::serialize_client_message(request);
    return reply;
}

// A shell task named `name` that runs `command` in `dir` on a schedule that never comes round
// during a test.
inline wire::client_message::CreateTask never_due_task(const std::string& name, const std::string& command,
                                                       const std::filesystem::path& dir) {
    wire::client_message::CreateTask m;
    m.name = name;
    m.executor = wire::task_executor::Shell{command};
    m.working_dir = dir.string();
    m.schedule = wire::task_schedule::Cron{"0 0 0 1 1 *"};
    return m;
}

// Whether node i of `cluster` lists the project, or the session, `id`.
inline bool project_listed(TestCluster& cluster, int i, const Uuid& id,
                           std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    auto list = ask_node<wire::server_message::ProjectList>(
        cluster, i, wire::ClientMessage(wire::ClientMessage::Kind::ListProjects), deadline);
    return list && std::any_of(list->projects.begin(), list->projects.end(),
                               [&](const wire::Project& p) { return p.id == id; });
}
inline bool session_listed(TestCluster& cluster, int i, const Uuid& id,
                           std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    auto list = ask_node<wire::server_message::SessionList>(
        cluster, i, wire::ClientMessage(wire::ClientMessage::Kind::ListSessions), deadline);
    return list && std::any_of(list->sessions.begin(), list->sessions.end(),
                               [&](const wire::SessionInfo& s) { return s.id == id; });
}

// An SSH connection named `name` to 127.0.0.1:`port` as nobody, through the agent, stamped by its
// client long ago.
inline wire::SshConnection ssh_connection(const std::string& name, int port = 22) {
    wire::SshConnection c;
    c.id = Uuid::new_v4();
    c.name = name;
    c.host = "127.0.0.1";
    c.port = static_cast<std::uint16_t>(port);
    c.username = "nobody";
    c.auth = wire::ssh_auth_method::Agent{};
    c.created_at = c.updated_at = parse_rfc3339("2026-01-02T03:04:05Z");
    return c;
}

// Notes settings that sync nowhere (the endpoint refuses), synced every two minutes.
inline wire::client_message::SetNotesSettings notes_settings(const std::string& bucket, const std::string& region) {
    wire::client_message::SetNotesSettings notes;
    notes.enabled = false;
    notes.bucket = bucket;
    notes.endpoint = "http://127.0.0.1:9";
    notes.region = region;
    notes.access_key = "AK";
    notes.secret_key = "SK";
    notes.sync_interval_secs = 120;
    return notes;
}

// A new_session of a shell named `name` in `dir`.
inline wire::client_message::NewSession shell_request(const std::filesystem::path& dir, const std::string& name) {
    wire::client_message::NewSession m;
    m.working_dir = dir.string();
    m.mode = wire::SessionMode::Pty;
    m.name = name;
    m.command = "/bin/sh";
    return m;
}

// The session_created push of the session named `name`.
inline std::optional<wire::server_message::SessionCreated> created_session(
    TypedClient& c, const std::string& name, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    return c.next<wire::server_message::SessionCreated>(
        [&](const wire::server_message::SessionCreated& m) { return m.session.name == name; }, deadline);
}

// A shell named `name` in `dir`, started through `c` (on node `node_id` when given); its id, or
// nil with a test failure.
inline Uuid new_shell(TypedClient& c, const std::filesystem::path& dir, const std::string& name,
                      const std::optional<Uuid>& node_id = std::nullopt) {
    auto m = shell_request(dir, name);
    m.node_id = node_id;
    c.send(m);
    auto created = created_session(c, name);
    EXPECT_TRUE(created) << "no session_created for " << name;
    return created ? created->session.id : Uuid::nil();
}

// Claims the session through `c` and waits for the record that answers.
inline bool claim(TypedClient& c, const Uuid& id) {
    wire::client_message::ClaimSession m;
    m.session_id = id;
    c.send(m);
    const bool answered = c.next<wire::server_message::SessionUpdated>({}, std::chrono::seconds(30)).has_value();
    EXPECT_TRUE(answered) << "no session_updated for the claim of " << id.to_string();
    return answered;
}

inline bool subscribe(TypedClient& c, const Uuid& id, std::optional<std::uint64_t> from_seq = std::nullopt) {
    c.send(wire::client_message::SubscribeOutput{id, from_seq});
    const bool attached = c.next<wire::server_message::Attached>({}, std::chrono::seconds(30)).has_value();
    EXPECT_TRUE(attached) << "not attached to " << id.to_string();
    return attached;
}

inline void type_into(TypedClient& c, const Uuid& id, const std::string& text) {
    wire::client_message::SendPtyInput m;
    m.session_id = id;
    m.data = text;
    c.send(m);
}

inline void kill_session(TypedClient& c, const Uuid& id) { c.send(wire::client_message::KillSession{id}); }

// Whether the output of session `id` that `c` receives comes to hold `needle`; what came is in `seen`.
inline bool output_contains(TypedClient& c, const Uuid& id, const std::string& needle, std::string& seen,
                            std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (seen.find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= until) return false;
        auto f = c.frames().next([](const WsFrame& f) { return f.binary; }, std::chrono::seconds(1));
        if (auto out = f ? parse_output_frame(*f) : std::nullopt; out && out->session_id == id.to_string())
            seen += out->bytes;
    }
    return true;
}

}  // namespace velk::test
