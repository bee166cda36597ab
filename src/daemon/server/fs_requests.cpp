#include "daemon/daemon_state.hpp"
#include "daemon/runtime.hpp"
#include "daemon/server/forwarding.hpp"
#include "daemon/server/fs_handlers.hpp"
#include "daemon/server/host_paths.hpp"
#include "daemon/server/node_routing.hpp"
#include "daemon/server/routed_requests.hpp"
#include "daemon/server/session_lane_handlers.hpp"

namespace velk::server {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

namespace {

// The error reply of each family, naming the target node and the request's identifying field.
FamilyError path_family(std::string path, const Uuid& target) {
    return [path = std::move(path), node = target.to_string()](std::string message) {
        return wire::ServerMessage(sm::FsError{node, path, std::move(message)});
    };
}
FamilyError chunk_family(std::string request_id, const Uuid& target) {
    return [request_id = std::move(request_id), node = target.to_string()](std::string message) {
        return wire::ServerMessage(sm::FsChunkError{request_id, node, std::move(message)});
    };
}
FamilyError action_family(std::string request_id, const Uuid& target) {
    return [request_id = std::move(request_id), node = target.to_string()](std::string message) {
        return wire::ServerMessage(sm::FsActionError{node, request_id, std::move(message)});
    };
}

FamilyError family_error(const cm::FsList& r, const Uuid& t) { return path_family(r.path.value_or(""), t); }
FamilyError family_error(const cm::FsTree& r, const Uuid& t) { return path_family(r.path, t); }
FamilyError family_error(const cm::FsReadText& r, const Uuid& t) { return path_family(r.path, t); }
FamilyError family_error(const cm::FsReadBinary& r, const Uuid& t) { return path_family(r.path, t); }
FamilyError family_error(const cm::FsWriteText& r, const Uuid& t) { return path_family(r.path, t); }
FamilyError family_error(const cm::FsReadChunk& r, const Uuid& t) { return chunk_family(r.request_id, t); }
template <typename T>
FamilyError family_error(const T& r, const Uuid& t) {
    return action_family(r.request_id, t);
}

// FsList: a missing, empty or "." path lists the users' root; "~" stands for the home directory.
asio::awaitable<wire::ServerMessage> serve_here(std::shared_ptr<DaemonState> state, std::string label,
                                                const cm::FsList& request) {
    auto config = state->config->get();
    std::string path = request.path.value_or("");
    auto job = [config, path, label]() -> wire::ServerMessage {
        std::string dir = path.empty() || path == "." ? users_root_dir(*config)
                                                      : expand_user_path(path, resolve_user_path(*config));
        return fs_list(label, dir);
    };
    auto reply = co_await run_blocking(std::move(job));
    co_return reply;
}

template <typename T>
asio::awaitable<wire::ServerMessage> serve_here(std::shared_ptr<DaemonState>, std::string, const T&) {
    co_return not_available(T::kind_v);
}

template <typename T>
asio::awaitable<Replies> route(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message) {
    const T& request = *message.get_if<T>();
    auto target = resolve_host_target(*state->cluster, request.node_id);
    if (target.remote) {
        T forwarded = request;
        forwarded.node_id.reset();
        auto reply = co_await forward_host_request(*state->cluster, *target.remote,
                                                   wire::ClientMessage(std::move(forwarded)),
                                                   family_error(request, *target.remote));
        co_return Replies{std::move(reply)};
    }
    auto reply = co_await serve_here(state, std::move(target.label), request);
    co_return Replies{std::move(reply)};
}

}  // namespace

asio::awaitable<Replies> handle_fs_request(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message) {
    switch (message.kind()) {
        case K::FsList: co_return co_await route<cm::FsList>(state, message);
        case K::FsTree: co_return co_await route<cm::FsTree>(state, message);
        case K::FsReadText: co_return co_await route<cm::FsReadText>(state, message);
        case K::FsReadBinary: co_return co_await route<cm::FsReadBinary>(state, message);
        case K::FsReadChunk: co_return co_await route<cm::FsReadChunk>(state, message);
        case K::FsWriteText: co_return co_await route<cm::FsWriteText>(state, message);
        case K::FsCreateFile: co_return co_await route<cm::FsCreateFile>(state, message);
        case K::FsCreateDir: co_return co_await route<cm::FsCreateDir>(state, message);
        case K::FsMove: co_return co_await route<cm::FsMove>(state, message);
        case K::FsCopy: co_return co_await route<cm::FsCopy>(state, message);
        case K::FsDelete: co_return co_await route<cm::FsDelete>(state, message);
        case K::FsUpload: co_return co_await route<cm::FsUpload>(state, message);
        default: co_return Replies{not_available(message)};
    }
}

}  // namespace velk::server
