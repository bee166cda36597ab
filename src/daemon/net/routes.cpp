/*
 * Wires the client port's built-in routes to their handlers and builds the JSON answer of
 * /identify from the configured name or the machine's own.
 */
#include "daemon/net/routes.hpp"

#include <unistd.h>

#include "daemon/config/shared_config.hpp"
#include "daemon/net/router.hpp"
#include "util/version.hpp"
#include "wire/json/writer.hpp"

namespace velk::net {

std::string identify_json(const std::string& name, const std::string& version) {
    std::string out = "{\"name\":";
    json::write_string(out, name);
    out.append(",\"version\":");
    json::write_string(out, version);
    out.push_back('}');
    return out;
}

std::string host_name_or_empty() {
    char buf[256] = {};
    // The call is offered one byte less than the zeroed buffer holds, so the text stays terminated
    // even if a long name is cut.
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::shared_ptr<Router> build_client_router(ServeClient serve, std::shared_ptr<const std::atomic<bool>> draining,
                                            std::shared_ptr<const SharedConfig> config) {
    auto router = std::make_shared<Router>();
    router->upgrade("/ws", make_ws_handler(std::move(serve), std::move(draining)));
    // Answers 200 while draining too: only /ws is given that flag.
    router->get("/health",
                [](HttpRequest) -> boost::asio::awaitable<HttpResponse> { co_return HttpResponse::text(200, "ok"); });
    router->get("/identify", [config](HttpRequest) -> boost::asio::awaitable<HttpResponse> {
        // The configuration is read per request. A display name that is set but empty is answered
        // as it is; only an unset one falls back to the host name.
        auto snapshot = config->get();
        std::string name = snapshot->display_name ? *snapshot->display_name : host_name_or_empty();
        co_return HttpResponse::json(200, identify_json(name, std::string(daemon_version())));
    });
    return router;
}

}  // namespace velk::net
