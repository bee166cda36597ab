/*
 * Connects the host file requests to the functions that carry them out. A registered handler takes
 * this node's label, unpacks the message and awaits serve_here, which runs the file work through
 * run_blocking, so the coroutine is suspended while the disk is busy. Listing has its own
 * serve_here because its path may need the config; the other requests share a template that picks
 * a serve_host overload by message type.
 */
#include "daemon/host/host_requests.hpp"

#include "daemon/config/shared_config.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/host/fs_handlers.hpp"
#include "daemon/host/host_files.hpp"
#include "daemon/host/host_paths.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/node_routing.hpp"

namespace velk::host {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

namespace {

// FsList: a missing, empty or "." path lists the users' root; "~" stands for the home directory.
asio::awaitable<wire::AnswerTo<cm::FsList>> serve_here(HostNeeds state, std::string label, cm::FsList request) {
    // Taken before the job starts, and the job keeps its own copy: the root and the expansion of
    // "~" come from this one value, whatever happens to the state meanwhile.
    auto config = state.config->get();
    std::string path = request.path.value_or("");
    auto job = [config, path, label] {
        // Chosen inside the job, so this work too stays off the awaiting thread. The result still
        // goes through the path checks of fs_list.
        std::string dir =
            path.empty() || path == "." ? users_root_dir(*config) : expand_user_path(path, resolve_user_path(*config));
        return fs_list(label, dir);
    };
    auto reply = co_await run_blocking(std::move(job));
    co_return reply;
}

// The other host operations: file work on the blocking pool.
wire::AnswerTo<cm::FsTree> serve_host(const std::string& l, const cm::FsTree& r) { return fs_tree(l, r.path); }
// These overloads give differently named functions one call shape. Some take only the path, others
// the whole request, because they need its request_id or further fields.
wire::AnswerTo<cm::FsReadText> serve_host(const std::string& l, const cm::FsReadText& r) {
    return fs_read_text(l, r.path);
}
wire::AnswerTo<cm::FsReadBinary> serve_host(const std::string& l, const cm::FsReadBinary& r) {
    return fs_read_binary(l, r.path);
}
wire::AnswerTo<cm::FsReadChunk> serve_host(const std::string& l, const cm::FsReadChunk& r) {
    return fs_read_chunk(l, r);
}
wire::AnswerTo<cm::FsWriteText> serve_host(const std::string& l, const cm::FsWriteText& r) {
    return fs_write_text(l, r);
}
wire::AnswerTo<cm::FsCreateFile> serve_host(const std::string& l, const cm::FsCreateFile& r) {
    return fs_create_file(l, r);
}
wire::AnswerTo<cm::FsCreateDir> serve_host(const std::string& l, const cm::FsCreateDir& r) {
    return fs_create_dir(l, r);
}
wire::AnswerTo<cm::FsMove> serve_host(const std::string& l, const cm::FsMove& r) { return fs_move(l, r); }
wire::AnswerTo<cm::FsCopy> serve_host(const std::string& l, const cm::FsCopy& r) { return fs_copy(l, r); }
wire::AnswerTo<cm::FsDelete> serve_host(const std::string& l, const cm::FsDelete& r) { return fs_delete(l, r); }
wire::AnswerTo<cm::FsUpload> serve_host(const std::string& l, const cm::FsUpload& r) { return fs_upload(l, r); }

// A new serve_host overload must stand above this template: the call inside finds overloads
// declared before it, and argument lookup searches the message's namespace, not this one. For
// FsList the plain function above wins over the template, being an equal match.
template <typename T>
asio::awaitable<wire::AnswerTo<T>> serve_here(HostNeeds, std::string label, T request) {
    // The request is not copied (an upload may be 25 MiB): the message outlives the awaited job.
    auto job = [label, &request]() { return serve_host(label, request); };
    // The job refers to a parameter kept in this coroutine's frame, so it has to be awaited here;
    // started and left to itself, it could outlive the request.
    auto reply = co_await run_blocking(std::move(job));
    co_return reply;
}

// The handler of request `T`, served here under this node's label (the router sent a request
// naming another node there).
template <typename T>
asio::awaitable<wire::AnswerTo<T>> served(HostNeeds daemon, rpc::Request req) {
    // A local in the frame, so it lives through the await below.
    const std::string label = rpc::node_label(*daemon.cluster);
    co_return co_await serve_here(daemon, label, req.as<T>());
}

}  // namespace

// Ties each kind to the handler of the same message type. A further operation needs a line here
// and a serve_host overload, or its own serve_here.
void register_fs_handlers(rpc::HandlerTable& table, NeedsOf<HostNeeds> needs) {
    auto handlers = table.of(needs);
    handlers.add<K::FsList>(served<cm::FsList>);
    handlers.add<K::FsTree>(served<cm::FsTree>);
    handlers.add<K::FsReadText>(served<cm::FsReadText>);
    handlers.add<K::FsReadBinary>(served<cm::FsReadBinary>);
    handlers.add<K::FsReadChunk>(served<cm::FsReadChunk>);
    handlers.add<K::FsWriteText>(served<cm::FsWriteText>);
    handlers.add<K::FsCreateFile>(served<cm::FsCreateFile>);
    handlers.add<K::FsCreateDir>(served<cm::FsCreateDir>);
    handlers.add<K::FsMove>(served<cm::FsMove>);
    handlers.add<K::FsCopy>(served<cm::FsCopy>);
    handlers.add<K::FsDelete>(served<cm::FsDelete>);
    handlers.add<K::FsUpload>(served<cm::FsUpload>);
}

}  // namespace velk::host
