#include "daemon/core/daemon_state.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/rpc/forwarding.hpp"
#include "daemon/host/fs_handlers.hpp"
#include "daemon/host/host_paths.hpp"
#include "daemon/rpc/node_routing.hpp"
#include "daemon/rpc/routed_requests.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/host/host_files.hpp"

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
asio::awaitable<wire::ServerMessage> serve_here(std::shared_ptr<DaemonState> state, const std::string& label,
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

// The other host operations: file work on the blocking pool.
wire::ServerMessage serve_host(const std::string& l, const cm::FsTree& r) { return host::fs_tree(l, r.path); }
wire::ServerMessage serve_host(const std::string& l, const cm::FsReadText& r) { return host::fs_read_text(l, r.path); }
wire::ServerMessage serve_host(const std::string& l, const cm::FsReadBinary& r) { return host::fs_read_binary(l, r.path); }
wire::ServerMessage serve_host(const std::string& l, const cm::FsReadChunk& r) { return host::fs_read_chunk(l, r); }
wire::ServerMessage serve_host(const std::string& l, const cm::FsWriteText& r) { return host::fs_write_text(l, r); }
wire::ServerMessage serve_host(const std::string& l, const cm::FsCreateFile& r) { return host::fs_create_file(l, r); }
wire::ServerMessage serve_host(const std::string& l, const cm::FsCreateDir& r) { return host::fs_create_dir(l, r); }
wire::ServerMessage serve_host(const std::string& l, const cm::FsMove& r) { return host::fs_move(l, r); }
wire::ServerMessage serve_host(const std::string& l, const cm::FsCopy& r) { return host::fs_copy(l, r); }
wire::ServerMessage serve_host(const std::string& l, const cm::FsDelete& r) { return host::fs_delete(l, r); }
wire::ServerMessage serve_host(const std::string& l, const cm::FsUpload& r) { return host::fs_upload(l, r); }

template <typename T>
asio::awaitable<wire::ServerMessage> serve_here(std::shared_ptr<DaemonState>, const std::string& label, const T& request) {
    auto job = [label, request]() { return serve_host(label, request); };
    auto reply = co_await run_blocking(std::move(job));
    co_return reply;
}

template <typename T>
asio::awaitable<Replies> route(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message) {
    const T& request = *message.get_if<T>();
    auto target = resolve_host_target(*state->cluster, request.node_id);
    wire::ServerMessage reply;
    if (target.remote) {
        T copy = request;
        copy.node_id.reset();
        wire::ClientMessage forwarded(std::move(copy));
        FamilyError on_failure = family_error(request, *target.remote);
        reply = co_await forward_host_request(*state->cluster, *target.remote, forwarded, on_failure);
    } else {
        reply = co_await serve_here(state, target.label, request);
    }
    co_return Replies{std::move(reply)};
}


}  // namespace

// A plain function: g++ 12 mishandles switches inside coroutines.
asio::awaitable<Replies> handle_fs_request(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message) {
    switch (message.kind()) {
        case K::FsList: return route<cm::FsList>(state, message);
        case K::FsTree: return route<cm::FsTree>(state, message);
        case K::FsReadText: return route<cm::FsReadText>(state, message);
        case K::FsReadBinary: return route<cm::FsReadBinary>(state, message);
        case K::FsReadChunk: return route<cm::FsReadChunk>(state, message);
        case K::FsWriteText: return route<cm::FsWriteText>(state, message);
        case K::FsCreateFile: return route<cm::FsCreateFile>(state, message);
        case K::FsCreateDir: return route<cm::FsCreateDir>(state, message);
        case K::FsMove: return route<cm::FsMove>(state, message);
        case K::FsCopy: return route<cm::FsCopy>(state, message);
        case K::FsDelete: return route<cm::FsDelete>(state, message);
        case K::FsUpload: return route<cm::FsUpload>(state, message);
        default: return refuse(message);
    }
}

}  // namespace velk::server
