#include "daemon/net/routes.hpp"

#include <unistd.h>

#include "daemon/core/daemon_state.hpp"
#include "daemon/net/metrics_route.hpp"
#include "daemon/net/notifications_route.hpp"
#include "daemon/net/router.hpp"
#include "daemon/update/artifact_route.hpp"
#include "util/version.hpp"
#include "wire/json/writer.hpp"
#include "daemon/net/ws_endpoint.hpp"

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
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::shared_ptr<Router> build_client_router(std::shared_ptr<DaemonState> state) {
    auto router = std::make_shared<Router>();
    // Table order: /ws, /health, /identify, /notifications, /metrics, /clients/{kind}/{platform}.
    // The routes of subsystems not built yet are added here by them.
    router->upgrade("/ws", make_ws_handler(state));
    router->get("/health", [](const HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
        co_return HttpResponse::text(200, "ok");
    });
    router->get("/identify", [state](const HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
        auto config = state->config->get();
        std::string name = config->display_name ? *config->display_name : host_name_or_empty();
        co_return HttpResponse::json(200, identify_json(name, std::string(daemon_version())));
    });
    router->get("/notifications", make_notifications_handler(state));
    router->get("/metrics", make_metrics_handler(state));
    router->get("/clients/{kind}/{platform}", update::make_client_artifact_handler(state));
    return router;
}

}  // namespace velk::net
