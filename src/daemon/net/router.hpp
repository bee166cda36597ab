#pragma once
// The client port's route table with its cross-origin policy, independent of the transport.
// GET routes also answer HEAD (without body); OPTIONS is answered by the cross-origin policy;
// other methods on a known path get 405, unknown paths 404.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/net/http_types.hpp"
#include "util/awaitable.hpp"

namespace velk::net {

// The connection behind an upgrade request; defined in upgrade_stream.hpp (transport files only).
class UpgradeStream;

using Handler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;
// May take the connection over (moving `stream` out) and return nothing, or answer normally.
using UpgradeHandler = std::function<boost::asio::awaitable<std::optional<HttpResponse>>(
    HttpRequest, Lasting<std::unique_ptr<UpgradeStream>> stream)>;

class Router {
public:
    // `pattern` segments like "{kind}" match exactly one path segment.
    void get(std::string pattern, Handler handler);
    void upgrade(std::string pattern, UpgradeHandler handler);

    struct Route {
        std::vector<std::string> segments;
        Handler handler;
        UpgradeHandler upgrade;
    };

    // What to do with a request: an immediate answer, or the route to run (params filled in).
    struct Decision {
        std::optional<HttpResponse> immediate;
        const Route* route = nullptr;
    };
    Decision decide(HttpRequest& request) const;

    // Adds the cross-origin headers, and drops the body of an answer to HEAD.
    static void finish(const HttpRequest& request, HttpResponse& response);

    // Decide, run, finish, without a connection (upgrade routes answer 426).
    boost::asio::awaitable<HttpResponse> handle(HttpRequest request) const;

private:
    std::vector<Route> routes_;
};

}  // namespace velk::net
