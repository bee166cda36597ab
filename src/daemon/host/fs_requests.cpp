#include "daemon/host/host_requests.hpp"

#include "daemon/config/shared_config.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/host/fs_handlers.hpp"
#include "daemon/host/host_files.hpp"
#include "daemon/host/host_paths.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/node_routing.hpp"

namespace velk::host {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

namespace {


// FsList: a missing, empty or "." path lists the users' root; "~" stands for the home directory.
asio::awaitable<wire::ServerMessage> serve_here(std::shared_ptr<DaemonContext> state, const std::string& label,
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
wire::ServerMessage serve_host(const std::string& l, const cm::FsTree& r) { return fs_tree(l, r.path); }
wire::ServerMessage serve_host(const std::string& l, const cm::FsReadText& r) { return fs_read_text(l, r.path); }
wire::ServerMessage serve_host(const std::string& l, const cm::FsReadBinary& r) { return fs_read_binary(l, r.path); }
wire::ServerMessage serve_host(const std::string& l, const cm::FsReadChunk& r) { return fs_read_chunk(l, r); }
wire::ServerMessage serve_host(const std::string& l, const cm::FsWriteText& r) { return fs_write_text(l, r); }
wire::ServerMessage serve_host(const std::string& l, const cm::FsCreateFile& r) { return fs_create_file(l, r); }
wire::ServerMessage serve_host(const std::string& l, const cm::FsCreateDir& r) { return fs_create_dir(l, r); }
wire::ServerMessage serve_host(const std::string& l, const cm::FsMove& r) { return fs_move(l, r); }
wire::ServerMessage serve_host(const std::string& l, const cm::FsCopy& r) { return fs_copy(l, r); }
wire::ServerMessage serve_host(const std::string& l, const cm::FsDelete& r) { return fs_delete(l, r); }
wire::ServerMessage serve_host(const std::string& l, const cm::FsUpload& r) { return fs_upload(l, r); }

template <typename T>
asio::awaitable<wire::ServerMessage> serve_here(std::shared_ptr<DaemonContext>, const std::string& label, const T& request) {
    // The request is not copied (an upload may be 25 MiB): the message outlives the awaited job.
    auto job = [label, &request]() { return serve_host(label, request); };
    auto reply = co_await run_blocking(std::move(job));
    co_return reply;
}

// Served here under this node's label (the router sent a request naming another node there).
template <typename T>
asio::awaitable<rpc::Replies> served(std::shared_ptr<DaemonContext> state, const wire::ClientMessage& message) {
    const std::string label = rpc::node_label(*state->cluster);
    auto reply = co_await serve_here(state, label, *message.get_if<T>());
    co_return rpc::Replies{std::move(reply)};
}

}  // namespace

// A plain function: g++ 12 mishandles switches inside coroutines.
asio::awaitable<rpc::Replies> handle_fs_request(std::shared_ptr<DaemonContext> state, const wire::ClientMessage& message) {
    switch (message.kind()) {
        case K::FsList: return served<cm::FsList>(state, message);
        case K::FsTree: return served<cm::FsTree>(state, message);
        case K::FsReadText: return served<cm::FsReadText>(state, message);
        case K::FsReadBinary: return served<cm::FsReadBinary>(state, message);
        case K::FsReadChunk: return served<cm::FsReadChunk>(state, message);
        case K::FsWriteText: return served<cm::FsWriteText>(state, message);
        case K::FsCreateFile: return served<cm::FsCreateFile>(state, message);
        case K::FsCreateDir: return served<cm::FsCreateDir>(state, message);
        case K::FsMove: return served<cm::FsMove>(state, message);
        case K::FsCopy: return served<cm::FsCopy>(state, message);
        case K::FsDelete: return served<cm::FsDelete>(state, message);
        case K::FsUpload: return served<cm::FsUpload>(state, message);
        default: return rpc::refuse(message);
    }
}

}  // namespace velk::host
