#pragma once
// The client port's HTTP/1.1 server, plain or TLS, over a bound acceptor. Beast stays in the
// .cpp: this header only needs Asio's socket types.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/awaitable.hpp"

namespace velk::net {

class Router;

// A loaded TLS server identity (certificate chain + private key), offering ALPN http/1.1.
class TlsIdentity {
public:
    // Throws when the PEM texts hold no usable certificate chain or private key, or they differ.
    static std::shared_ptr<TlsIdentity> from_pem(const std::string& cert_chain_pem, const std::string& key_pem);
    ~TlsIdentity();
    struct Impl;
    Impl& impl() { return *impl_; }

private:
    explicit TlsIdentity(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class HttpServer {
public:
    // `tls` absent: plain HTTP.
    HttpServer(boost::asio::any_io_executor executor, std::shared_ptr<const Router> router,
               std::shared_ptr<TlsIdentity> tls);
    ~HttpServer();

    // Accepts on `acceptor` until shutdown(), then waits for the open connections to finish
    // (all of them, or until the grace period given to shutdown() has passed).
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor);

    // Stops accepting and lets open connections finish their exchange in progress; after
    // `grace` (when given) the remaining connections are closed. Thread-safe; once only.
    void shutdown(std::optional<std::chrono::milliseconds> grace);

    std::size_t open_connections() const;

    // After serve(): waits, at most `limit`, for every connection it took to end, the upgraded
    // ones included (which it does not wait for itself); whether they all did.
    boost::asio::awaitable<bool> join_connections(std::chrono::steady_clock::duration limit);

    // Caps on connections that have not authenticated yet, per peer address and in total
    // (defaults 64 and 1,024); over a cap the oldest is closed. Call before serve().
    void set_pre_auth_limits(std::size_t per_address, std::size_t total);
    // Where each accepted connection runs; by default on the server's own executor.
    void set_connection_executors(std::function<boost::asio::any_io_executor()> next);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velk::net
